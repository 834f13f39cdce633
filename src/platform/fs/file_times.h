// Setting a file's times. The times are set by the file's name relative to
// its opened folder, without following a final link and without opening the
// file (some network shares refuse to open an existing file for writing),
// and only on a regular file.
//
// Times are whole seconds since the Unix epoch; an absent time is left as it
// is. Linux keeps no settable creation time: the Linux implementation ignores
// `creation` (there is nothing to warn about). Access and write times are
// set as given, also on noatime mounts.
//
// Thread safety: implementations may be used from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/expected.h"
#include "core/io_error.h"

namespace kv::fileops {

struct FileTimeValues {
    std::optional<std::int64_t> creation;
    std::optional<std::int64_t> access;
    std::optional<std::int64_t> write;

    bool operator==(const FileTimeValues&) const = default;
};

struct FileTimesError {
    enum class Stage {
        Open,  // the file could not be reached, or is not a regular file; nothing changed
        Set,   // the file opened but the system refused the change
    };
    Stage stage = Stage::Open;
    IoError io;
};

class FileTimes {
  public:
    virtual ~FileTimes() = default;
    // Sets the given times of the existing regular file `path` (a final
    // symbolic link is not followed).
    virtual Expected<void, FileTimesError> set_times(const std::filesystem::path& path,
                                                     const FileTimeValues& times) = 0;
};

// utimensat relative to the file's folder, AT_SYMLINK_NOFOLLOW.
FileTimes& system_file_times();

}  // namespace kv::fileops
