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
#include <memory>
#include <string>

#include "core/expected.h"
#include "core/io_error.h"

namespace kv {

// The size of each read.
inline constexpr std::size_t kHashBlockSize = 128 * 1024;

// The hash text, or the io error of the open or of the first failing read.
Expected<std::string, IoError> hash_file_blake3(const std::filesystem::path& path);

// The same hash of bytes handed over piece by piece, for a copy that passes
// them through a buffer anyway. One thread at a time.
class Blake3Stream {
  public:
    Blake3Stream();
    ~Blake3Stream();
    Blake3Stream(const Blake3Stream&) = delete;
    Blake3Stream& operator=(const Blake3Stream&) = delete;
    void update(const void* data, std::size_t size);
    // The hash text of everything handed over.
    std::string finish() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kv
