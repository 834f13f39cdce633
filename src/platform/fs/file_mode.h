// The mode a file the user owns is given: what an ordinary program would
// create it with (0666 less the process's umask).
//
// Thread safety: reads the umask without changing it (from the kernel's
// process status); only where that cannot be read does it fall back to the
// umask(2) pair, which briefly changes the mask for the whole process.
#pragma once

#include <sys/types.h>

namespace kv::fileops {

// The process's current umask.
mode_t current_umask();

// 0666 & ~current_umask().
mode_t ordinary_file_mode();

}  // namespace kv::fileops
