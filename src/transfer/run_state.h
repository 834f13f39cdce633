// The inside of a `TransferRun`, shared by the sink operations (run.cpp) and
// the finishing of a downloaded file (stream.cpp). Not for other modules.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/expected.h"
#include "db/db_error.h"
#include "platform/fs/pinned_folder.h"
#include "transfer/finish_ops.h"
#include "transfer/paths.h"
#include "transfer/records.h"
#include "transfer/run.h"
#include "transfer/temp_folder.h"

namespace kv {

inline constexpr const char* kStreamTarget = "kestrovan_lib::transfer::stream";

// Under the progress lock.
struct RunProgress {
    std::vector<FailedFile> failures;
    std::optional<FinishedFile> last_finished;
    std::uint64_t completed = 0;
    std::uint64_t skipped = 0;
    std::uint64_t bytes_transferred = 0;
    std::uint64_t bytes_skipped = 0;
};

class RunPipeline;  // transfer/pipeline.h

struct TransferRun::State {
    State();
    ~State();  // stops the pipeline first

    std::shared_ptr<Database> db;
    TransferOptions options;
    // The destination root, held open from the start: every folder, file,
    // time and flush of the run is made below the folder it names now, never
    // below whatever the user's path names later (a mount point whose disk
    // went away). Declared before everything that holds a path made from it
    // (the private folder above all), so that it is closed after them.
    std::optional<fileops::PinnedFolder> pinned;
    // `pinned->path()`: the folder the root names, a link to it followed, as
    // a path that resolves through the descriptor. Files are placed below it
    // and it is flushed as itself: folder flushes open each folder without
    // following a link, so that none met below the root is ever followed.
    // Never shown: `shown()` maps it back to the user's path.
    std::filesystem::path root;
    // Set once the user's path no longer names the root the run started in:
    // nothing more is placed or recorded.
    std::atomic<bool> destination_gone{false};
    // Whether the root is still the folder the run started in; sets
    // `destination_gone` when it is not.
    bool destination_still_there();
    // The user's path in place of `root` in a path or an error text.
    std::string shown(std::string text) const {
        return pinned ? pinned->shown_text(std::move(text)) : text;
    }
    std::string destination_key;
    std::string device_key;
    std::optional<std::string> device_id;
    std::optional<std::string> device_name;
    TransferProgressFn progress;
    float jpeg_quality = kTransferJpegQuality;
    FinishOps ops;
    // The mode a placed file is given (0666 less the umask at the run's
    // start): the private folder's 0600 only guards files being written.
    mode_t placed_mode = 0644;

    std::optional<RunTempFolder> temp;  // always made (the run is not made without it)
    std::filesystem::path temp_dir;     // temp->path()
    std::filesystem::path temp_shown;   // temp_dir as the user would see it

    // The ledger's fingerprints for this destination and device as they were
    // when the run started; nothing when they could not be read (every file
    // is then downloaded, and an identical file already placed is found by
    // its content). Taken at the walk's first question (the walk's thread
    // only), before which the run writes no row: read then, unless
    // `start_reading_ledger` began reading it while the device lists its
    // files.
    std::future<Expected<std::unordered_set<std::string>, DbError>> reading_copied_before;
    std::optional<std::unordered_set<std::string>> copied_before;
    bool ledger_taken = false;
    Expected<std::unordered_set<std::string>, DbError> read_copied_before() const;
    void take_copied_before();

    std::atomic<std::uint64_t> files_considered{0};
    std::atomic<std::uint64_t> skips_since_snapshot{0};
    std::atomic<std::uint64_t> temp_counter{0};

    std::mutex naming_mutex;
    ReservedNames reserved;

    std::mutex progress_mutex;
    RunProgress counters;

    // Files the walk has told the run about (downloaded, skipped or failed);
    // the walk's thread only.
    std::uint64_t files_told = 0;
    // The `total` the next file the walk tells of reports: the files
    // considered up to and including it, as a walk that asks about one file
    // at a time reports them. A walk that copies several files at once asks
    // about a few ahead of the one it tells of; its figures stay the same.
    std::uint64_t total_for_next_file() {
        ++files_told;
        return std::min(files_told, files_considered.load());
    }

    // Device-side failures since the last downloaded or skipped file; the
    // walk's thread only.
    std::uint64_t failure_streak = 0;
    // The hash a backend computed while it wrote the next downloaded file
    // (the walk's thread only).
    std::optional<std::pair<std::filesystem::path, std::string>> told_hash;

    // Finishes the downloaded files in groups (made in new_transfer_run).
    std::unique_ptr<RunPipeline> pipeline;

    // The run's one stop: set when the run is dropped, when its token fires
    // (a cancel, a newer transfer) or when its finishing fails. Queued
    // conversions and hashes then do nothing, and a running conversion's
    // process is ended.
    std::atomic<bool> abandoned{false};

    // The next "kv-stream-{n}" path with the given extension.
    std::filesystem::path next_temp_name(const char* extension);
    // Reports the counters (and the last finished file, once) with `total`
    // as the files considered.
    void emit_snapshot(std::optional<std::string> in_flight_filename, std::uint64_t total);
    LayoutOptions layout() const {
        return {options.date_folders, options.convert_heic, options.smart_copy,
                options.keep_source_folder};
    }
};

}  // namespace kv
