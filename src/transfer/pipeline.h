// The finishing of a transfer run's downloaded files, overlapped with the
// walk. Not for other modules.
//
// What the walk hands over becomes an ordered list of events (a downloaded
// file, a skip, a device-side failure, a progress tick). Events are gathered
// into groups. As each file arrives its writeback to disk is started and its
// conversion and hash run on the worker threads; a closed group is then
// finished on the one finishing thread (steps 1-4) and the one recording
// thread (5 and 6), each taking the groups in order:
//   1. names in listing order, the identical-file check;
//   2. each file of the group flushed on a descriptor of its own (their
//      writeback started together, the fsyncs several at once), so that a
//      write error fails that file alone; a copy found already at its name
//      is flushed there;
//   3. each file moved to its name without replacing anything, its times set
//      (on the workers, in a large group); a cancel stops between two files;
//   4. each folder that received a file (or a folder this run made, or a
//      folder above a copy found already there) flushed once;
//   5. the ledger rows of the group in one transaction;
//   6. the group's events replayed in order into the counters, the failures
//      and the progress snapshots, exactly as a file-by-file run reports them.
// When the next group is already waiting, step 4 is held back and the next
// group's flush (step 2) carries this group's folders as well, so that a fast
// device costs one flush per group, not two.
// No file takes its final name before its data is on disk, and no ledger row
// is written before its file and folder are.
//
// The first groups are small and the walk waits for them (so a destination
// that fails every file ends the walk at its first file); later groups are
// finished while the walk fills the next one, and the walk waits when one
// group is being finished and another is full, which bounds the files and
// bytes in the private folder. `GroupClock` decides both; it also closes a
// group by its age on the finishing thread while the walk is still reading
// its next file, and lets the walk read ahead while a worker has no photo
// to convert. A group whose file is still converting a group's age after
// the files before it are ready is split there: those go on at once, the
// rest follows as the same group.
//
// A full destination found while finishing ends the run: the failed file is
// recorded, everything after it is dropped (its temporary files removed) and
// the walk's next `file_downloaded` answers the disk-full error; a walk that
// ends before that gets it from `drain`.
//
// An exception on the finishing or recording thread (a poisoned catalogue
// lock, a progress callback that throws) ends the run and is thrown again on
// the walk's thread by the next `downloaded` or by `drain`.
//
// A cancel (the user's, or a newer transfer's start) is the same stop as the
// run's own abandon, set from the cancelling thread: every wait here (a
// group's turn, the full queue, the drain) ends on it, each conversion's
// stop flag reads it, and it returns only once no file is being moved to its
// name, so that nothing is placed after it has returned. The walk's next
// `downloaded` and `drain` then answer it as Cancelled.
//
// Threads: `downloaded` and `event` are called on the walk's thread, one call
// at a time; `drain` and `abandon` by the run's owner; `cancel` on any
// thread, also while the others run. Snapshots are reported
// under the pipeline's replay lock, one at a time and in order, on the walk's
// thread (when nothing is pending) or on the recording thread; the progress
// callback must not call back into the run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/io_error.h"
#include "device/model/backend.h"
#include "transfer/group_clock.h"
#include "transfer/run_state.h"
#include "transfer/task_pool.h"

namespace kv {

// Why finishing a file stopped: the `AppError` the failed file carries and,
// for a full destination, the io error the run ends with.
struct FinishStop {
    AppError error;
    std::optional<IoError> disk_full;
};

// A downloaded file after its conversion and hash.
struct PreparedFile {
    std::filesystem::path current;  // what is ours in the temporary folder (may be empty)
    std::uint64_t size = 0;         // of the file to be placed
    // Of the file as the device delivered it, before any conversion: what
    // its ledger row records. It may differ from the listed size, which the
    // row's fingerprint keeps, so that the next run still finds the file.
    std::uint64_t delivered = 0;
    std::string hash;
    std::optional<FinishStop> stop;
};

struct RunEvent {
    enum class Kind { Downloaded, Skipped, Failed, Tick };
    Kind kind = Kind::Tick;
    RemoteAsset asset;
    std::string error_text;   // Failed
    std::uint64_t total = 0;  // files considered when it happened
    std::shared_future<PreparedFile> prepared;  // Downloaded
};

class RunPipeline {
  public:
    // Starts the finishing and recording threads; `AppError::Io` "could not
    // start a thread: {reason}" when the system refuses one (a limit on the
    // user's processes or address space): nothing is left running then.
    static Expected<std::unique_ptr<RunPipeline>, AppError> start(TransferRun::State& state);
    ~RunPipeline();  // abandons what is not finished
    RunPipeline(const RunPipeline&) = delete;
    RunPipeline& operator=(const RunPipeline&) = delete;

    // A downloaded file: false to go on, the disk-full error that ended
    // the run, or Cancelled once the run was cancelled (also when the cancel
    // ends a wait in here).
    // `hash`: what the backend computed while writing it, if anything.
    DeviceResult<bool> downloaded(const RemoteAsset& asset, const std::filesystem::path& temp,
                                  std::optional<std::string> hash = std::nullopt);
    // A skip, a device-side failure or a tick.
    void event(RunEvent e);
    // Finishes everything handed over (or stops at a cancel, see
    // `cancelled`); the disk-full error that ended the run.
    std::optional<IoError> drain();
    // Stops at once: files not yet placed are never placed and get no row.
    void abandon();
    // The user's stop: marks the run stopped as `abandon` does, without
    // waiting for its threads, and returns once the file being moved to its
    // name, if any, is there (waiting at most `PipelineLimits::cancel_wait`).
    // What was placed before still gets its row. Idempotent.
    void cancel();
    // Whether `cancel` was called before `drain` saw every file handed over
    // finished: a cancel that comes once all is placed and recorded stops
    // nothing, and the run's counts stand.
    bool cancelled();

  private:
    explicit RunPipeline(TransferRun::State& state);

    struct Group {
        std::vector<RunEvent> events;
        std::size_t files = 0;
        std::uint64_t bytes = 0;
        std::chrono::steady_clock::time_point opened;
        std::uint64_t seq = 0;
        bool waited = false;
        // Split while it was finished: this part's files are answered ahead
        // of the rest (`continued`), or this is the rest (`continuation`).
        bool continued = false;
        bool continuation = false;
        GroupShape shape() const { return {files, bytes, events.size(), opened}; }
    };

    // A downloaded file not yet handed to the workers (under `mutex_`).
    struct Unprepared {
        std::promise<PreparedFile> promise;
        RemoteAsset asset;
        std::filesystem::path temp;
        std::filesystem::path jpg;
        std::optional<std::string> hash;
    };
    // Hands what is gathered to the workers (mutex_ held).
    void submit_unprepared_locked();
    // Prepares, here, the batches no worker could take (on the walk's or the
    // finishing thread, whichever needs them first, holding no lock).
    void prepare_refused();

    bool nothing_pending_locked() const;
    Backlog backlog_locked() const;
    // Opens the group if it is empty (mutex_ held).
    void opening_locked();
    // Moves the open group to the queue; answers its sequence number.
    std::uint64_t close_open_locked();
    struct Placed;
    void finish_loop();
    void finish_group(Group& g);
    // Puts the events of `g` from `from` on back in front of the closed
    // groups, to be finished after `g` (the finishing thread).
    void split_off(Group& g, std::size_t from);
    void finish_held();
    // To the recorder, in order; waits while two are queued.
    void hand_over(std::unique_ptr<Placed> placed, std::vector<std::filesystem::path> folders,
                   std::vector<Expected<void, IoError>> synced);
    void record_loop();
    void stop_on_exception_locked(std::exception_ptr thrown);
    // The folders that received the placed files of `p`, and above them the
    // folders that received a folder this run made; for a copy found already
    // there, every folder from its own up to the root (the finishing thread).
    std::vector<std::filesystem::path> folders_of(const Placed& p);
    // Folder results, rows and report of a placed group; `folders_synced`
    // answers the flush of `folders` (from folders_of), one per folder.
    void record(Placed& p, const std::vector<std::filesystem::path>& folders,
                const std::vector<Expected<void, IoError>>& folders_synced);
    void replay(const RunEvent& e, const std::optional<std::string>& failure, bool identical,
                std::uint64_t placed_size);
    void drop_events(std::vector<RunEvent>& events, std::size_t from);
    // Drops the open group and every closed one not yet taken (mutex_ held).
    void drop_pending_locked();
    // The root is gone: the walk is told at its next file, nothing pending
    // is finished (takes mutex_).
    void end_run_gone();

    TransferRun::State& s_;
    PipelineLimits limits_;
    GroupClock clock_;

    std::mutex mutex_;
    std::condition_variable changed_;
    Group open_;
    std::deque<Group> closed_;
    bool busy_ = false;  // the finishing thread holds a group
    std::uint64_t next_seq_ = 1;
    // The finishing thread's own: a placed group whose folders wait for the
    // next group's flush.
    std::unique_ptr<Placed> held_;
    // Placed groups for the recorder, with their folders' flush.
    struct ToRecord {
        std::unique_ptr<Placed> placed;
        std::vector<std::filesystem::path> folders;
        std::vector<Expected<void, IoError>> synced;
    };
    std::deque<ToRecord> to_record_;
    bool recording_ = false;       // the recorder holds a group
    bool finisher_done_ = false;   // nothing more will be handed over
    std::size_t file_groups_ = 0;  // groups with files closed so far
    std::optional<IoError> stopped_;
    std::exception_ptr thrown_;  // what ended the finishing or recording thread
    bool abandoning_ = false;
    bool cancelled_ = false;
    bool drained_whole_ = false;  // `drain` saw everything finished before any stop
    // The finishing thread is moving a file to its name (checked and set
    // under `mutex_` with the stop, so that a cancel waits for that one
    // move and no other begins).
    bool placing_ = false;
    std::condition_variable placing_ended_;

    std::vector<Unprepared> unprepared_;
    // Batches refused by every worker thread (under `mutex_`).
    std::vector<std::function<void()>> refused_;
    std::uint64_t unprepared_bytes_ = 0;

    // Under `mutex_`: what the walk handed over and what of it was answered,
    // for `clock_`'s judgement of when the walk waits.
    std::size_t handed_files_ = 0;
    std::uint64_t handed_bytes_ = 0;
    std::size_t answered_files_ = 0;
    std::uint64_t answered_bytes_ = 0;
    std::size_t answered_file_groups_ = 0;
    std::size_t converting_ = 0;
    std::uint64_t converting_bytes_ = 0;

    std::mutex replay_mutex_;
    // Folders known to exist (the finishing thread only).
    std::set<std::filesystem::path> made_folders_;
    // Folders this run made whose entry in their parent is not yet flushed.
    std::set<std::filesystem::path> new_folders_;
    // Folders whose flush failed in this run, and why: nothing below them
    // gets a row for the rest of the run (the recording thread only).
    std::map<std::filesystem::path, FinishStop> unflushed_folders_;

    TaskPool workers_;
    std::thread finisher_;
    std::thread recorder_;  // steps 5 and 6, group after group
};

}  // namespace kv
