// The file operations a transfer run finishes each file with, and its clock,
// as replaceable functions: the program uses the real ones (the codec's
// conversion and hash, the file-times layer, publishing without replacing),
// tests put fakes in to reach failures the real file system will not give a
// root process.
//
// Every operation is called with none of the run's locks held, on the run's
// worker or finishing threads: `convert_heic`, `hash` and `set_times` on
// several at once (each file's times once it has its name), the others on
// the one finishing thread (the real `sync_many` with helper threads of its
// own), `after_abandon_marked` on the thread that stops the run,
// `start_thread` on whichever thread needs one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/expected.h"
#include "core/io_error.h"
#include "error/app_error.h"
#include "platform/fs/publish.h"
#include "transfer/temp_folder.h"

namespace kv {

// How a run groups finished files. Files are made durable, placed and
// recorded a group at a time; the first groups are small and the walk waits
// for them, so that a destination that fails every file (full, read-only)
// is found at the first file; later groups grow and are finished while the
// device sends the next ones. `GroupClock` applies these.
struct PipelineLimits {
    std::size_t max_group_files = 512;
    std::uint64_t max_group_bytes = std::uint64_t{128} << 20;
    std::size_t max_group_events = 1024;  // files, skips, failures and ticks
    // A group is closed once this old, also while the walk still reads its
    // next file, so that on a slow device every file read is placed and
    // reported within about this long.
    std::chrono::milliseconds max_group_age{500};
    // Groups of 1, 2, 4, … files, the first this many answered before the
    // walk goes far (it reads ahead only to keep idle workers converting).
    std::size_t waited_groups = 2;
    // Threads that convert and hash; 0: one per CPU the program may run on.
    unsigned workers = 0;
    // How long a cancel waits for the file being moved to its name, so that
    // nothing is placed once it has returned. A move is one rename: this
    // bounds a destination that hangs in it.
    std::chrono::milliseconds cancel_wait{1000};
};

using ConvertHeicFn = std::function<Expected<std::uint64_t, std::string>(
    const std::filesystem::path& source, const std::filesystem::path& destination, float quality,
    const std::atomic<bool>& stop)>;

struct FinishOps {
    // "now" for the ledger's transferred_at.
    std::shared_ptr<Clock> clock;
    // HEIC/HEIF to JPEG at the quality; the JPEG's size, or the conversion
    // error's display text. Gives up at once when `stop` (the run's stop,
    // set by a cancel or by the run's end, which outlives the call) becomes
    // true.
    ConvertHeicFn convert_heic;
    // The BLAKE3 hex text of a file.
    std::function<Expected<std::string, IoError>(const std::filesystem::path&)> hash;
    // The device file's time as the placed file's times; an error only when
    // the file cannot be opened for it.
    std::function<Expected<void, AppError>(const std::filesystem::path&, std::int64_t created,
                                           std::optional<std::int64_t> modified)>
        set_times;
    // Moves a finished file to its name, never replacing an entry there; the
    // content appears under the name only when complete.
    std::function<Expected<void, fileops::PublishError>(const std::filesystem::path& from,
                                                        const std::filesystem::path& to)>
        publish;
    // Writes a file's data, or a folder's entries, through to the disk. A
    // file is flushed before it takes its name and its folder before its
    // ledger row is written, so that a crash or power loss never leaves the
    // ledger holding a file whose content or name was still only in memory:
    // such a file would never be copied again.
    std::function<Expected<void, IoError>(const std::filesystem::path&)> sync;
    // `sync` for many files or folders at once, one answer per path in
    // order, each that path's own: a flush that failed for one file never
    // fails another, and one that failed is never answered as done. The real
    // one starts the writeback of every path first and then fsyncs each on a
    // descriptor of its own, several at once (a syncfs(2) of the whole
    // filesystem would answer a file's writeback error to whichever caller
    // asks first, would wait for other programs' data, and on FUSE does not
    // reach the daemon at all). Absent while `sync` is given: `sync` for
    // each path.
    std::function<std::vector<Expected<void, IoError>>(const std::vector<std::filesystem::path>&)>
        sync_many;

    // Called once `abandon` has marked the run as stopped, before it waits
    // for the finishing thread; tests use it to hold a stop at that point.
    std::function<void()> after_abandon_marked;
    // Called once a cancel has marked the run as stopped, before it waits
    // for a file being moved to its name (on the cancelling thread).
    std::function<void()> after_cancel_marked;
    // Makes the run's private folder in a folder (the destination root, or
    // the system's temporary folder when the root cannot host it); called
    // once or twice by `new_transfer_run`, before the walk. Absent: the
    // real one (`RunTempFolder::create_in`).
    std::function<Expected<RunTempFolder, IoError>(const std::filesystem::path& parent)>
        make_private_folder;

    // Starts one of the run's threads (finishing, recording, converting and
    // hashing), throwing `std::system_error` as `std::thread` does when the
    // system refuses one; tests refuse it on purpose. Absent: `std::thread`.
    std::function<std::thread(std::function<void()>)> start_thread;

    PipelineLimits limits;
};

// `ops` with every absent member set to the real operation.
FinishOps with_real_ops(FinishOps ops);

// The real conversion, in a converter process of its own. Its log names the
// JPEG by `shown_for` of the path it is given (absent: that path itself).
ConvertHeicFn heic_conversion(
    std::function<std::filesystem::path(const std::filesystem::path&)> shown_for);

}  // namespace kv
