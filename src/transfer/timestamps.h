// File times of a placed file: the device file's time becomes the file's
// creation, last-access and last-write time (on Linux only the last two can
// be set; the creation time is skipped silently).
//
// Log target "kestrovan_lib::transfer::timestamps". Safe to call from any
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/expected.h"
#include "error/app_error.h"
#include "platform/fs/file_times.h"

namespace kv {

inline constexpr char kTimestampsLogTarget[] = "kestrovan_lib::transfer::timestamps";

// Gives `path` the time `creation` as its creation time and `modification`
// (or, when absent, `creation`) as its access and write time, all in seconds
// since the Unix epoch. A time of 0 or less means 1970-01-01 00:00:00 UTC;
// a time too large to be represented leaves that time as it was.
//
// Fails with `AppError::Config` ("CreateFileW({path}): {error}") only when the
// file cannot be opened; a change the system refuses is logged as a warning
// and the call still succeeds.
Expected<void, AppError> set_file_times(const std::filesystem::path& path, std::int64_t creation,
                                        std::optional<std::int64_t> modification,
                                        fileops::FileTimes& layer = fileops::system_file_times());
// The same, with the error text and the warning naming the file `shown`
// (a path reached through a held folder is no name for the user).
Expected<void, AppError> set_file_times(const std::filesystem::path& path,
                                        const std::filesystem::path& shown, std::int64_t creation,
                                        std::optional<std::int64_t> modification,
                                        fileops::FileTimes& layer = fileops::system_file_times());

// The largest time that can be set: beyond it the time is left unchanged
// (the range of the 64-bit, 100-nanosecond file times of other systems,
// kept so every platform treats the same values alike).
inline constexpr std::int64_t kLatestSettableFileTime = 1'833'029'933'770;

// The seconds actually set for a requested time, or nothing when the time is
// left unchanged.
std::optional<std::int64_t> settable_file_time(std::int64_t t);

}  // namespace kv
