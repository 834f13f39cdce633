// The content hash of a whole file: BLAKE3 (256-bit, unkeyed) written as 64
// lower-case hexadecimal characters. The copy ledger keeps it, and it decides
// whether a file already at the destination is the same file.
//
// The file is read once from start to end in 128 KiB blocks through one
// buffer per call; its content is never held in memory as a whole. Safe to
// call from any thread; calls share nothing.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/expected.h"
#include "core/io_error.h"

namespace kv {

// The size of each read.
inline constexpr std::size_t kHashBlockSize = 128 * 1024;

// The hash text, or the io error of the open or of the first failing read.
Expected<std::string, IoError> hash_file_blake3(const std::filesystem::path& path);

}  // namespace kv
