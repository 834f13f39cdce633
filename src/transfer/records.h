// The records a transfer run reports: the progress snapshot pushed to the page
// while the walk runs, the failed and finished files, and the final result.
// Plain values; the JSON forms (key order, null for absent values) are written
// by the command layer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

enum class FileOutcome { Copied = 0, Failed = 1, Skipped = 2 };

// "copied", "failed", "skipped".
constexpr std::string_view to_text(FileOutcome o) {
    switch (o) {
        case FileOutcome::Copied:
            return "copied";
        case FileOutcome::Failed:
            return "failed";
        case FileOutcome::Skipped:
            return "skipped";
    }
    return "failed";
}

// JSON keys in this order: assetId, filename, attempts, error.
struct FailedFile {
    std::int64_t asset_id = 0;   // always 0 from a streaming walk
    std::string filename;        // the device's file name
    std::uint32_t attempts = 1;  // always 1 from a streaming walk
    std::string error;           // a display text

    bool operator==(const FailedFile&) const = default;
};

// JSON keys: filename, outcome.
struct FinishedFile {
    std::string filename;
    FileOutcome outcome = FileOutcome::Copied;

    bool operator==(const FinishedFile&) const = default;
};

// One snapshot of a running transfer. JSON keys in this order: total,
// completed, failed, skipped, bytesTransferred, bytesSkipped,
// inFlightFilename, inFlightAssetId, attempt, lastFinished, enumerating
// (absent optionals are written as null, never left out).
struct TransferProgress {
    std::uint64_t total = 0;  // files considered so far
    std::uint64_t completed = 0;
    std::uint64_t failed = 0;
    std::uint64_t skipped = 0;
    std::int64_t bytes_transferred = 0;
    std::int64_t bytes_skipped = 0;
    std::optional<std::string> in_flight_filename;
    std::optional<std::int64_t> in_flight_asset_id;
    std::uint32_t attempt = 1;
    std::optional<FinishedFile> last_finished;
    bool enumerating = true;

    bool operator==(const TransferProgress&) const = default;
};

// JSON keys in this order: completed, skipped, failed, deleteFailures,
// bytesTransferred.
struct TransferResult {
    std::uint64_t completed = 0;
    std::uint64_t skipped = 0;
    std::vector<FailedFile> failed;           // in order of failure
    std::vector<FailedFile> delete_failures;  // always empty: nothing is deleted on a device
    std::uint64_t bytes_transferred = 0;

    bool operator==(const TransferResult&) const = default;
};

// Called with every snapshot, one at a time and in order, on the walk's
// thread or the run's finishing thread, with none of the run's counter or
// naming locks held. It must not fail the transfer: a callback that cannot
// deliver logs and returns.
using TransferProgressFn = std::function<void(const TransferProgress&)>;

}  // namespace kv
