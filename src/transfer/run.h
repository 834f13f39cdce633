// The transfer run: the `TransferSink` a device's streaming walk reports to.
// It decides from the copy ledger which files to download, hands out
// temporary paths inside its private temporary folder, finishes each
// downloaded file (optional HEIC-to-JPEG conversion, hash, collision-free
// destination name, move without replacing, file times, ledger row), counts
// progress and at the end becomes the `TransferResult`.
//
// Use by the transfer job:
//   auto dest_key = normalize_dest_root(options.destination_root.string());  // before the run
//   auto dev_key = derive_device_key(id, name);
//   auto run = new_transfer_run(db, options, dest_key, dev_key, id, name,
//                               kTransferJpegQuality, progress);
//   if (!run) return fail(run.error());
//   auto walked = backend.stream_transfer(id, token, **run);
//   if (walked) return finish_transfer_run(std::move(*run));
//   return transfer_error_from_walk(walked.error());  // the run is dropped
//
// Threads: the walk calls the sink operations one after another, from one
// thread at a time. Downloaded files are finished in groups by the run's own
// threads while the walk goes on (transfer/pipeline.h): the counters,
// failures and snapshots are reported in the order the walk reported the
// files, under the run's replay lock, on the walk's thread or the run's
// finishing thread. The counters are atomics or under the progress lock, the
// reserved names under the naming lock; neither is held while the catalogue
// lock is taken or the progress callback runs.
//
// Cancellation: `stop_on` ties the run to the transfer's token. Firing it
// stops the whole run at once on the firing thread: the walk's waits, the
// conversions (their processes killed) and the finishing of what the walk
// handed over; it returns once no file is being moved to its name, so that
// nothing is placed after it. What was placed before keeps its file and gets
// its ledger row; nothing else is recorded, so the next run copies the rest.
// The walk ends with Cancelled, or `finish_transfer_run` answers it.
//
// Lifetime: the run owns its private temporary folder (and the lock on it)
// from construction until it is finished or destroyed; the folder is then
// removed with whatever is left in it. Ledger rows written stay.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "device/model/backend.h"
#include "device/model/device_error.h"
#include "error/app_error.h"
#include "transfer/keys.h"
#include "transfer/records.h"

namespace kv {

class Database;
struct FinishOps;

// `Config` "destination folder not found: \"{root}\"" unless the root is a
// directory (or a link to one). A transfer or a preview only makes folders
// under an existing root: a root whose disk is not mounted must not become a
// new folder on the computer's own disk. Touches nothing.
Expected<void, AppError> check_destination_folder(const std::filesystem::path& root);

// The settings of one transfer, built by `start_transfer` and kept unchanged.
struct TransferOptions {
    std::filesystem::path destination_root;  // as the request gave it
    // The system's temporary folder; the run's private folder goes there only
    // when the destination root cannot host it.
    std::filesystem::path temp_folder;
    bool date_folders = false;  // "dateFolders" layout: YYYY/MM/ folders
    bool convert_heic = false;
    bool smart_copy = true;  // always on: an existing destination file is compared by content
    bool keep_source_folder = false;
};

// True for a removable volume ("vol:…") or a portable device ("mtp:…"), whose
// files keep their first source folder; false for an Apple device.
bool keeps_source_folder(std::string_view device_id);

// The options as `start_transfer` builds them: the destination unchanged, the
// system's temporary folder, smart copy on, the source-folder level from the id.
TransferOptions make_transfer_options(std::string_view device_id,
                                      std::filesystem::path destination_root, bool date_folders,
                                      bool convert_heic);

inline constexpr float kTransferJpegQuality = 0.94f;

class TransferRun final : public TransferSink {
  public:
    struct State;  // defined in transfer/run_state.h

    explicit TransferRun(std::unique_ptr<State> state);
    ~TransferRun() override;
    TransferRun(const TransferRun&) = delete;
    TransferRun& operator=(const TransferRun&) = delete;

    // Begins reading the ledger's fingerprints on a thread of its own, so
    // that the device's listing need not wait for them; called just before
    // the walk (without it, the walk's first question reads them). The
    // thread ends before the run does.
    void start_reading_ledger();
    // A snapshot without a file name.
    void progress_tick() override;
    // False only when the ledger held the file for this destination and
    // device when the run started; a ledger that could not be read answers
    // true.
    bool should_copy(const RemoteAsset& asset) override;
    // "kv-stream-{n}.tmp" in the private temporary folder, n counted from 0
    // and shared with the converted pictures. Nothing is created: the backend
    // creates the file exclusively.
    std::filesystem::path temp_path() override;
    // Takes the file over; it is finished (converted, hashed, flushed,
    // placed, timed, recorded) with its group, and every failure becomes a
    // failed file of the run. The walk goes on (false), except when the
    // destination is full: then the failing file is recorded and the walk
    // ends with that disk-full error (at this call or the next one).
    DeviceResult<bool> file_downloaded(const RemoteAsset& asset,
                                       const std::filesystem::path& temp) override;
    // Counts the skip; a snapshot on every 64th.
    void file_skipped(const RemoteAsset& asset) override;
    // Kept for the file's file_downloaded, which then does not hash it again
    // (unless it is converted: the converted picture is hashed).
    void content_hashed(const std::filesystem::path& temp, const std::string& blake3_hex) override;
    // Records a failed file; true on the third device-side failure in a
    // row, or at once when the destination is found gone (asked of its
    // filesystem at every failure): such a failure is the destination's and
    // does not count toward the streak.
    bool file_failed(const RemoteAsset& asset, const std::string& error_text) override;
    // A failed item named by its device path; the streak is left alone.
    void listing_failed(const std::string& device_path, const std::string& error_text) override;

    // `text` (or every text of `e`) with the user's path of the destination
    // in place of the descriptor path the run's own paths are made from.
    std::string shown_text(std::string text) const override;
    DeviceError shown_error(DeviceError e) const;

    // Reports the counters (and the last finished file, once) to the callback.
    void emit_progress_snapshot(std::optional<std::string> in_flight_filename);

    const TransferOptions& options() const;
    const std::string& destination_key() const;
    const std::string& device_key() const;
    // The run's private temporary folder, as the user's path names it.
    const std::filesystem::path& temp_folder() const;
    // True once the destination root is gone or is no longer the folder the
    // run started in (checked now when not yet found).
    bool destination_gone();

    // From now on, `cancel` firing stops the run (see Cancellation above);
    // a token already fired stops it now. Called once, before the walk.
    void stop_on(std::stop_token cancel);

    State& state() { return *state_; }

  private:
    std::unique_ptr<State> state_;
    // Declared after the state: it goes first, and its destructor waits for
    // a stop that runs on another thread, so the stop never meets a run
    // being destroyed.
    std::optional<std::stop_callback<std::function<void()>>> stop_watch_;
};

// Builds the run: opens the destination root (never makes it: a root that is
// not there is refused as not found) and holds it open, removes the private temporary folders of crashed
// runs into the same destination, and makes its own. `ops` replaces file
// operations and the clock in tests; absent members take the real ones.
//
// Without a private temporary folder, neither in the destination root nor in
// the system's temporary folder, no file could be downloaded: the run is not
// made and the answer is `AppError::Io` naming both places and their errors,
// before anything is listed or downloaded. A run whose threads the system
// refuses to start is not made either: `AppError::Io` "could not start a
// thread: {reason}", its private folder removed.
using NewTransferRun = Expected<std::unique_ptr<TransferRun>, AppError>;
NewTransferRun new_transfer_run(std::shared_ptr<Database> db, TransferOptions options,
                                              std::string destination_key, std::string device_key,
                                              std::optional<std::string> device_id,
                                              std::optional<std::string> device_name,
                                              float jpeg_quality, TransferProgressFn progress);
NewTransferRun new_transfer_run(std::shared_ptr<Database> db, TransferOptions options,
                                              std::string destination_key, std::string device_key,
                                              std::optional<std::string> device_id,
                                              std::optional<std::string> device_name,
                                              float jpeg_quality, TransferProgressFn progress,
                                              const FinishOps& ops);

// Consumes the run after a walk: finishes every file handed over, then
// answers its failures and counters, the Device error Cancelled
// ("device: operation cancelled") when the run was stopped through its
// token before every file was finished, `AppError::DiskFull` when the
// destination filled up while files were finished, or
// `destination_gone_error` when the root went away. Removes the private
// temporary folder. A run dropped without it (a cancelled walk) places
// nothing that was not placed yet.
Expected<TransferResult, AppError> finish_transfer_run(std::unique_ptr<TransferRun> run);

// `Io` "the destination folder \"{root}\" is no longer there": the run's
// root went away (a disk unplugged, a share dropped, a lazy unmount) or its
// path now names another folder. The run placed and recorded nothing more.
AppError destination_gone_error(const std::filesystem::path& root);

// As below, but first: a walk that ended (other than by a cancel) while the
// run's destination is gone is answered `destination_gone_error`.
AppError transfer_error_from_walk(TransferRun& run, const DeviceError& e);

// The job's error for a walk that ended with `e`: a local disk-full (the
// destination has no room: ENOSPC, EDQUOT) is `AppError::DiskFull`
// ("disk full: …"); anything else, a cancellation included, `AppError::Device`.
AppError transfer_error_from_walk(const DeviceError& e);

}  // namespace kv
