// The destination folder the page names for a transfer, a preview or a copy
// count. Only an absolute path is taken: an empty, "." or relative one would
// resolve against the process's current folder, which for the desktop
// program is wherever it happened to be started.
#pragma once

#include <string_view>

#include "core/expected.h"
#include "error/app_error.h"

namespace kv {

// `Config` "destination root is not an absolute path: \"{root}\"" for a root
// that is not absolute. Pure; touches no file.
Expected<void, AppError> check_destination_root(std::string_view root);

// `check_destination_root`, then the root must be there as a folder
// (`check_destination_folder`): a transfer or a preview makes no root.
// Looks the root up; changes nothing.
Expected<void, AppError> check_destination_usable(std::string_view root);

}  // namespace kv
