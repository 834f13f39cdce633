/*
 * Turns the requested seconds into the values handed to the file-time layer: the short overload
 * forwards with the path as its own display name, and the long one limits each time to the
 * settable range, makes a single `set_times` call and sorts a failure by its stage.
 */
#include "transfer/timestamps.h"

#include <fmt/format.h>

#include "lib/log/log.h"

namespace kv {

std::optional<std::int64_t> settable_file_time(std::int64_t t) {
    // Negative times collapse to the epoch, so -5 gives 0. The limit itself still passes, and one
    // second more gives nothing.
    if (t <= 0) return 0;
    if (t > kLatestSettableFileTime) return std::nullopt;
    return t;
}

Expected<void, AppError> set_file_times(const std::filesystem::path& path, std::int64_t creation,
                                        std::optional<std::int64_t> modification,
                                        fileops::FileTimes& layer) {
    return set_file_times(path, path, creation, modification, layer);
}

Expected<void, AppError> set_file_times(const std::filesystem::path& path,
                                        const std::filesystem::path& shown, std::int64_t creation,
                                        std::optional<std::int64_t> modification,
                                        fileops::FileTimes& layer) {
    const std::int64_t modified = modification.value_or(creation);
    fileops::FileTimeValues times;
    // Each field is limited on its own: a creation time past the limit stays unset while a usable
    // modification time is still handed over.
    times.creation = settable_file_time(creation);
    times.access = settable_file_time(modified);
    times.write = settable_file_time(modified);

    auto r = layer.set_times(path, times);
    if (r) return {};
    if (r.error().stage == fileops::FileTimesError::Stage::Open)
        return fail(AppError::config(
            fmt::format("CreateFileW({}): {}", shown.string(), r.error().io.display())));
    log::warn(kTimestampsLogTarget, "SetFileTime failed; leaving timestamps as the OS default",
              {log::f("path", shown.string()), log::f("error", r.error().io.display())});
    return {};
}

}  // namespace kv
