#include "transfer/pipeline.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "db/database.h"
#include "db/ledger_store.h"
#include "lib/log/log.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

FinishStop stop_io(IoError io) {
    FinishStop s{app_error_from_io(io), std::nullopt};
    if (is_disk_full(io)) s.disk_full = std::move(io);
    return s;
}

// What a file not finished because the run was stopped carries: it is
// neither placed nor reported.
FinishStop stop_abandoned() {
    return FinishStop{AppError::from_io(io_error_custom("the transfer was stopped")), std::nullopt};
}

FinishStop stop_no_free_name(const std::string& relative_path) {
    return FinishStop{
        AppError::from_io(io_error_custom(fmt::format(
            "no free destination name for {} (tried _1 to _{})", relative_path, kMaxCollisionSuffix))),
        std::nullopt};
}

// The root went away or is no longer the folder the run started in.
FinishStop stop_gone(const TransferRun::State& s) {
    return FinishStop{destination_gone_error(s.options.destination_root), std::nullopt};
}

void remove_quietly(const fs::path& p) {
    if (p.empty()) return;
    std::error_code ec;
    fs::remove(p, ec);
}

std::int64_t unix_seconds(const Clock& clock) {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

constexpr std::size_t kPrepareBatchFiles = 16;
constexpr std::uint64_t kPrepareBatchBytes = std::uint64_t{4} << 20;
constexpr std::uint64_t kEarlyWritebackBytes = std::uint64_t{1} << 20;
constexpr std::size_t kTimesBatch = 64;  // placed files whose times one worker sets

std::uint64_t device_bytes(const RemoteAsset& a) {
    return a.bytes > 0 ? static_cast<std::uint64_t>(a.bytes) : 0;
}

// Asks the kernel to start writing the file out now, so that the group's
// flush later mostly waits for what is already under way.
void start_writeback(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) return;
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
}

// What a chmod answers on a filesystem that has no modes to change.
bool keeps_no_modes(int code) {
    return code == ENOSYS || code == EPERM || code == EOPNOTSUPP;
}

// Conversion and hash, on a worker thread.
PreparedFile prepare(TransferRun::State& s, const RemoteAsset& asset, const fs::path& downloaded,
                     const fs::path& jpg, std::optional<std::string> known_hash) {
    PreparedFile out;
    out.current = downloaded;
    if (s.abandoned.load()) {
        // Nothing is done to it: it must never look prepared, or it would be
        // placed unconverted and without its mode or hash.
        out.stop = stop_abandoned();
        return out;
    }
    std::error_code ec;
    out.size = fs::file_size(out.current, ec);
    if (ec) {
        out.stop = stop_io(io_error_from(ec));
        return out;
    }
    out.delivered = out.size;
    if (!jpg.empty()) {
        auto converted = s.ops.convert_heic(out.current, jpg, s.jpeg_quality, s.abandoned);
        if (!converted) {
            remove_quietly(jpg);
            out.stop = s.abandoned.load()
                           ? stop_abandoned()
                           : FinishStop{AppError::codec("HEIC convert: " + converted.error()),
                                        std::nullopt};
            return out;
        }
        remove_quietly(out.current);
        out.current = jpg;
        out.size = fs::file_size(out.current, ec);
        if (ec) {
            out.stop = stop_io(io_error_from(ec));
            return out;
        }
    }
    // The private folder is the user's alone: the file may take its final
    // mode now. Temporary files are created 0600 by whichever backend wrote
    // them. A filesystem that keeps no modes (FAT through fusefat, and
    // others behind FUSE) refuses the change; its files have the mode it
    // gives them all, and are placed so.
    if (::chmod(out.current.c_str(), s.placed_mode) != 0 && !keeps_no_modes(errno)) {
        out.stop = stop_io(last_io_error());
        return out;
    }
    // A small file is left to the group's flush: one write request each for
    // thousands of them costs more than the one flush that merges them.
    if (jpg.empty() && out.size >= kEarlyWritebackBytes) start_writeback(out.current);
    // Hashed on the way by the backend's copy: not read again.
    if (jpg.empty() && known_hash) {
        out.hash = std::move(*known_hash);
        return out;
    }
    // The bytes were just written, so this reads the page cache, not the disk.
    auto hashed = s.ops.hash(out.current);
    if (!hashed) {
        out.stop = FinishStop{AppError::codec("blake3: " + hashed.error().display()), std::nullopt};
        return out;
    }
    out.hash = std::move(*hashed);
    (void)asset;
    return out;
}

// One downloaded file of a group while it is finished.
struct Item {
    std::size_t event = 0;  // index into the group's events
    PreparedFile prepared;
    std::optional<FinishStop> stop;
    bool identical = false;  // the destination already holds this content
    bool placed = false;
    std::string relative;
    fs::path destination;
};

// The entry at `at` already is the prepared file: a regular file itself (a
// link may lead out of the destination to a file that can vanish, and a
// fifo or a folder is no photo at all) of the same size and content.
bool holds_same_file(const FinishOps& ops, const fs::path& at, const PreparedFile& p) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (static_cast<std::uint64_t>(st.st_size) != p.size) return false;
    auto there = ops.hash(at);
    return there && *there == p.hash;
}

// The name of a prepared file and whether it is already there, at its own
// name or at one of the collision names: a run that placed files and ended
// before their rows were written left some under collision names, and they
// are found there rather than placed a second time. False when no name is
// left (the item then carries its stop).
bool choose_name(TransferRun::State& s, const RemoteAsset& asset, Item& it) {
    const fs::path& root = s.root;
    const std::string wanted = destination_layout_path(asset.filename, asset.relative_path,
                                                       asset.modified_at, s.layout());
    std::optional<ChosenName> chosen;
    {
        std::lock_guard lock(s.naming_mutex);
        if (s.options.smart_copy) {
            chosen = choose_destination_name(wanted, root, s.reserved, [&](const fs::path& at) {
                return holds_same_file(s.ops, at, it.prepared);
            });
        } else if (auto built = build_destination_path(asset.filename, asset.relative_path,
                                                       asset.modified_at, s.layout(), root,
                                                       s.reserved)) {
            chosen = ChosenName{std::move(*built), false};
        }
    }
    if (!chosen) {
        it.stop = stop_no_free_name(wanted);
        return false;
    }
    it.relative = std::move(chosen->relative);
    it.identical = chosen->already_there;
    it.destination = root / relative_to_native_path(it.relative);
    return true;
}

}  // namespace

// A group whose files are placed; its folders' flush, its rows and its
// report remain.
struct RunPipeline::Placed {
    Group group;
    std::vector<Item> items;
    std::size_t end = 0;  // events from here on are dropped
    std::optional<IoError> disk_full;
};

TransferRun::State::State() = default;

TransferRun::State::~State() {
    // The pipeline's threads use the rest of the state: they go first; so
    // does the ledger's read, if one is still going.
    pipeline.reset();
    if (reading_copied_before.valid()) reading_copied_before.wait();
}

RunPipeline::RunPipeline(TransferRun::State& state)
    : s_(state),
      limits_(state.ops.limits),
      clock_(state.ops.limits, worker_count(state.ops.limits.workers), state.ops.clock),
      workers_(clock_.workers(), state.ops.start_thread) {}

Expected<std::unique_ptr<RunPipeline>, AppError> RunPipeline::start(TransferRun::State& state) {
    std::unique_ptr<RunPipeline> p(new RunPipeline(state));
    const auto start_thread = [&](void (RunPipeline::*loop)()) {
        auto body = [raw = p.get(), loop] { (raw->*loop)(); };
        return state.ops.start_thread ? state.ops.start_thread(body) : std::thread(body);
    };
    try {
        p->finisher_ = start_thread(&RunPipeline::finish_loop);
        p->recorder_ = start_thread(&RunPipeline::record_loop);
    } catch (const std::system_error& e) {
        // The destructor stops and joins whichever thread did start.
        log::warn(kStreamTarget, "stream: could not start a thread",
                  {log::f("error", e.code().message())});
        return fail(AppError::from_io(
            IoError{e.code().value(), fmt::format("could not start a thread: {}",
                                                  e.code().message())}));
    }
    return p;
}

RunPipeline::~RunPipeline() {
    abandon();
}

void RunPipeline::cancel() {
    std::unique_lock g(mutex_);
    cancelled_ = true;
    // The same marks as `abandon`, under the same lock: a conversion reads
    // the flag within its poll, a wait of the walk or the drain ends now.
    abandoning_ = true;
    s_.abandoned.store(true);
    drop_pending_locked();
    changed_.notify_all();
    if (s_.ops.after_cancel_marked) {
        g.unlock();
        s_.ops.after_cancel_marked();
        g.lock();
    }
    // A move under way ends first: the caller's answer then means nothing
    // more appears under a final name. The finishing thread looks at the
    // stop under this lock before each move, so no other one begins.
    (void)placing_ended_.wait_for(g, limits_.cancel_wait, [&] { return !placing_; });
}

bool RunPipeline::cancelled() {
    std::lock_guard g(mutex_);
    return cancelled_ && !drained_whole_;
}

void RunPipeline::abandon() {
    {
        // Both marks at once: whoever sees the one sees the other, so no file
        // is prepared as stopped and then placed by a group still going.
        std::lock_guard g(mutex_);
        abandoning_ = true;
        s_.abandoned.store(true);
        drop_pending_locked();
    }
    changed_.notify_all();
    if (s_.ops.after_abandon_marked) s_.ops.after_abandon_marked();
    if (finisher_.joinable()) finisher_.join();
    {
        std::lock_guard g(mutex_);
        finisher_done_ = true;  // what it placed is recorded, then the recorder ends
    }
    changed_.notify_all();
    if (recorder_.joinable()) recorder_.join();
}

bool RunPipeline::nothing_pending_locked() const {
    return open_.events.empty() && closed_.empty() && !busy_ && to_record_.empty() && !recording_;
}

Backlog RunPipeline::backlog_locked() const {
    Backlog b;
    // The rest of a group split while it is finished is still that group.
    const bool rest_waits = !closed_.empty() && closed_.front().continuation;
    b.queued_groups = closed_.size() + (busy_ ? 1 : 0) - (rest_waits ? 1 : 0);
    b.open_events = open_.events.size();
    b.file_groups_closed = file_groups_;
    b.file_groups_answered = answered_file_groups_;
    b.pending_files = handed_files_ - std::min(handed_files_, answered_files_);
    b.pending_bytes = handed_bytes_ - std::min(handed_bytes_, answered_bytes_);
    b.converting = converting_;
    b.converting_bytes = converting_bytes_;
    return b;
}

void RunPipeline::opening_locked() {
    if (!open_.events.empty()) return;
    open_.opened = clock_.now();
    // The finishing thread, idle, now times the group's age.
    changed_.notify_all();
}

void RunPipeline::submit_unprepared_locked() {
    if (unprepared_.empty()) return;
    TransferRun::State& s = s_;
    auto batch = std::make_shared<std::vector<Unprepared>>(std::move(unprepared_));
    unprepared_.clear();
    unprepared_bytes_ = 0;
    // The workers end before the pipeline's lock goes (they are its later
    // member), so a batch may tell the walk that a conversion ended.
    const auto prepare_batch = [this, &s, batch] {
        for (auto& u : *batch) {
            try {
                u.promise.set_value(prepare(s, u.asset, u.temp, u.jpg, std::move(u.hash)));
            } catch (...) {
                u.promise.set_exception(std::current_exception());
            }
            if (u.jpg.empty()) continue;
            {
                std::lock_guard g(mutex_);
                converting_ -= 1;
                converting_bytes_ -= std::min(converting_bytes_, device_bytes(u.asset));
            }
            changed_.notify_all();
        }
    };
    try {
        (void)workers_.submit(prepare_batch);
    } catch (const std::system_error& e) {
        // No worker runs and none can be started (a limit on the user's
        // threads): the files are prepared on the walk's thread, more slowly
        // but each with its own outcome, once it holds no lock
        // (`prepare_refused`): a conversion there must not hold a cancel up.
        log::warn(kStreamTarget, "stream: no worker thread; preparing on the walk's thread",
                  {log::f("error", e.code().message())});
        refused_.push_back(prepare_batch);
    }
}

void RunPipeline::prepare_refused() {
    std::vector<std::function<void()>> batches;
    {
        std::lock_guard g(mutex_);
        batches = std::exchange(refused_, {});
    }
    for (auto& prepare_batch : batches) prepare_batch();
}

std::uint64_t RunPipeline::close_open_locked() {
    // The finishing thread waits for every file of the group to be prepared.
    submit_unprepared_locked();
    Group g = std::move(open_);
    open_ = Group{};
    g.seq = next_seq_++;
    if (g.files > 0) {
        g.waited = file_groups_ < limits_.waited_groups;
        ++file_groups_;
    }
    const std::uint64_t seq = g.seq;
    closed_.push_back(std::move(g));
    changed_.notify_all();
    return seq;
}

DeviceResult<bool> RunPipeline::downloaded(const RemoteAsset& asset, const fs::path& temp,
                                           std::optional<std::string> hash) {
    {
        std::lock_guard g(mutex_);
        if (thrown_) std::rethrow_exception(thrown_);
        if (stopped_) {
            remove_quietly(temp);
            return fail(DeviceError::from_io(*stopped_));
        }
        if (cancelled_) {
            remove_quietly(temp);
            return fail(DeviceError::cancelled());
        }
    }
    // Named now, on the walk's thread, so that the numbers follow the walk.
    const fs::path jpg = converts_to_jpeg(asset.filename, s_.options.convert_heic)
                             ? s_.next_temp_name("jpg")
                             : fs::path();
    RunEvent e;
    e.kind = RunEvent::Kind::Downloaded;
    e.asset = asset;
    e.total = s_.total_for_next_file();

    std::unique_lock g(mutex_);
    {
        Unprepared u;
        u.asset = asset;
        u.temp = temp;
        u.jpg = jpg;
        u.hash = std::move(hash);
        e.prepared = u.promise.get_future().share();
        unprepared_.push_back(std::move(u));
        unprepared_bytes_ += device_bytes(asset);
    }
    handed_files_ += 1;
    handed_bytes_ += device_bytes(asset);
    if (!jpg.empty()) {
        converting_ += 1;
        converting_bytes_ += device_bytes(asset);
    }
    // Small files go to the workers a few at a time: one wake-up each would
    // cost more than their hash. A conversion costs far more than a wake-up:
    // it goes at once, so conversions never wait behind each other on one
    // worker while another is idle.
    if (!jpg.empty() || unprepared_.size() >= kPrepareBatchFiles ||
        unprepared_bytes_ >= kPrepareBatchBytes)
        submit_unprepared_locked();

    opening_locked();
    open_.events.push_back(std::move(e));
    open_.files += 1;
    open_.bytes += device_bytes(asset);
    if (clock_.due(open_.shape(), file_groups_)) close_open_locked();
    if (!refused_.empty()) {
        // Before the wait: the groups wait for these files.
        g.unlock();
        prepare_refused();
        g.lock();
    }
    // The first groups are answered before the walk goes far, and later
    // ones bound what waits in the private folder; a conversion that could
    // start on an idle worker never waits for them (`GroupClock`).
    changed_.wait(g, [&] {
        return thrown_ || stopped_ || abandoning_ || !clock_.walk_waits(backlog_locked());
    });
    if (thrown_) std::rethrow_exception(thrown_);
    if (stopped_) return fail(DeviceError::from_io(*stopped_));
    // Cancelled while it waited: the walk ends now, not at its next file.
    if (cancelled_) return fail(DeviceError::cancelled());
    return false;
}

void RunPipeline::event(RunEvent e) {
    std::unique_lock g(mutex_);
    if (stopped_ || abandoning_) return;  // the run has ended; nothing more is reported
    if (nothing_pending_locked()) {
        g.unlock();
        replay(e, std::nullopt, false, 0);
        return;
    }
    opening_locked();
    open_.events.push_back(std::move(e));
    if (clock_.due(open_.shape(), file_groups_)) close_open_locked();
    g.unlock();
    prepare_refused();
}

std::optional<IoError> RunPipeline::drain() {
    std::unique_lock g(mutex_);
    if (!open_.events.empty()) close_open_locked();
    if (!refused_.empty()) {
        g.unlock();
        prepare_refused();
        g.lock();
    }
    changed_.wait(g, [&] {
        return (closed_.empty() && !busy_ && to_record_.empty() && !recording_) || abandoning_;
    });
    drained_whole_ = drained_whole_ || !abandoning_;
    if (thrown_) std::rethrow_exception(thrown_);
    return stopped_;
}

void RunPipeline::drop_pending_locked() {
    drop_events(open_.events, 0);
    open_ = Group{};
    for (auto& group : closed_) drop_events(group.events, 0);
    closed_.clear();
}

void RunPipeline::end_run_gone() {
    std::lock_guard lock(mutex_);
    if (!stopped_) stopped_ = io_error_custom("the destination folder is no longer there");
    drop_pending_locked();
}

void RunPipeline::drop_events(std::vector<RunEvent>& events, std::size_t from) {
    for (std::size_t i = from; i < events.size(); ++i) {
        RunEvent& e = events[i];
        if (e.kind != RunEvent::Kind::Downloaded || !e.prepared.valid()) continue;
        // Its conversion may still run; its files go with the private folder
        // if they cannot be removed now.
        try {
            if (e.prepared.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
                remove_quietly(e.prepared.get().current);
        } catch (const std::future_error&) {
            // never prepared: the file goes with the private folder
        }
    }
    events.erase(events.begin() + static_cast<std::ptrdiff_t>(std::min(from, events.size())),
                 events.end());
}

void RunPipeline::finish_held() {
    auto folders = folders_of(*held_);
    auto synced = s_.ops.sync_many(folders);
    hand_over(std::move(held_), std::move(folders), std::move(synced));
}

void RunPipeline::hand_over(std::unique_ptr<Placed> placed, std::vector<fs::path> folders,
                            std::vector<Expected<void, IoError>> synced) {
    std::unique_lock lock(mutex_);
    // The recorder is far quicker than the finishing: this rarely waits.
    changed_.wait(lock, [&] { return to_record_.size() < 2 || thrown_; });
    if (thrown_) return;  // its files stay placed; the next run records them
    to_record_.push_back(ToRecord{std::move(placed), std::move(folders), std::move(synced)});
    changed_.notify_all();
}

void RunPipeline::record_loop() {
    for (;;) {
        ToRecord next;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return !to_record_.empty() || finisher_done_ || thrown_; });
            if (thrown_ || to_record_.empty()) return;
            next = std::move(to_record_.front());
            to_record_.pop_front();
            recording_ = true;
        }
        std::exception_ptr thrown;
        try {
            record(*next.placed, next.folders, next.synced);
        } catch (...) {
            thrown = std::current_exception();
        }
        {
            std::lock_guard lock(mutex_);
            recording_ = false;
            const Group& done = next.placed->group;
            answered_files_ += done.files;
            answered_bytes_ += done.bytes;
            if (done.files > 0 && !done.continued) answered_file_groups_ += 1;
            if (thrown) stop_on_exception_locked(thrown);
        }
        changed_.notify_all();
        if (thrown) return;
    }
}

void RunPipeline::stop_on_exception_locked(std::exception_ptr thrown) {
    thrown_ = thrown;
    abandoning_ = true;
    s_.abandoned.store(true);
    drop_pending_locked();
}

void RunPipeline::finish_loop() {
    for (;;) {
        Group g;
        {
            std::unique_lock lock(mutex_);
            while (closed_.empty() && !abandoning_) {
                if (open_.events.empty()) {
                    changed_.wait(lock);
                } else if (clock_.due(open_.shape(), file_groups_)) {
                    // The walk is still reading its next file (a long
                    // video, a slow phone): what it handed over is finished
                    // now rather than when that file arrives.
                    close_open_locked();
                } else {
                    changed_.wait_for(lock, clock_.age_left(open_.shape()));
                }
            }
            if (abandoning_ && (!held_ || thrown_)) return;
            if (!abandoning_) {
                g = std::move(closed_.front());
                closed_.pop_front();
            }
            busy_ = true;
        }
        if (!g.seq) {
            // Stopped with a group placed and not yet recorded: its files are
            // under their names, so they get their rows and their report.
            std::exception_ptr thrown;
            try {
                finish_held();
            } catch (...) {
                thrown = std::current_exception();
            }
            {
                std::lock_guard lock(mutex_);
                busy_ = false;
                if (thrown) thrown_ = thrown;
            }
            changed_.notify_all();
            return;
        }
        std::exception_ptr thrown;
        try {
            finish_group(g);
        } catch (...) {
            // A poisoned catalogue lock or a failing callback: the walk's
            // thread rethrows it, as if it had happened there.
            thrown = std::current_exception();
        }
        {
            std::lock_guard lock(mutex_);
            busy_ = false;
            if (thrown) {
                held_.reset();  // its files stay placed; the next run records them
                stop_on_exception_locked(thrown);
            }
        }
        changed_.notify_all();
        if (thrown) return;
    }
}

void RunPipeline::finish_group(Group& g) {
    TransferRun::State& s = s_;
    // Closed here by its age, its files may be in batches no worker could
    // take: they are prepared now, by this thread.
    prepare_refused();
    const fs::path& root = s.root;
    std::vector<Item> items;
    std::size_t end = g.events.size();  // events from here on are dropped
    std::optional<IoError> disk_full;

    // A full destination at item `k`: it fails, nothing after it happens.
    const auto stop_at = [&](std::size_t k) {
        disk_full = items[k].stop->disk_full;
        end = items[k].event + 1;
    };

    // Nothing is made or placed below a root that is no longer the one the
    // run started in: the group's files fail and the run ends. A group
    // placed before and held back is recorded first, and finds the same.
    if (!s.destination_still_there()) {
        for (std::size_t i = 0; i < g.events.size(); ++i) {
            RunEvent& e = g.events[i];
            if (e.kind != RunEvent::Kind::Downloaded) continue;
            Item item;
            item.event = i;
            item.prepared = e.prepared.get();
            item.stop = stop_gone(s);
            items.push_back(std::move(item));
        }
        if (held_) finish_held();
        end_run_gone();  // before the answer, as a full destination's
        hand_over(std::make_unique<Placed>(Placed{std::move(g), std::move(items), end, std::nullopt}),
                  {}, {});
        return;
    }

    // 1. Conversions and hashes (already running), names, identical files.
    for (std::size_t i = 0; i < g.events.size() && !disk_full; ++i) {
        RunEvent& e = g.events[i];
        if (e.kind != RunEvent::Kind::Downloaded) continue;
        Item item;
        item.event = i;
        if (e.prepared.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            // A group placed before is not held back behind a conversion
            // still running: its rows and its report go out now.
            if (held_) finish_held();
            // Nor are the files before it in this group, once it has kept
            // them a group's age: a photo converted never waits long for a
            // slower one after it.
            if (i > 0 && e.prepared.wait_for(limits_.max_group_age) != std::future_status::ready) {
                split_off(g, i);
                end = g.events.size();
                break;
            }
        }
        item.prepared = e.prepared.get();  // rethrows what the preparation threw
        items.push_back(std::move(item));
        Item& it = items.back();
        if (it.prepared.stop) {
            it.stop = std::move(it.prepared.stop);
            if (it.stop->disk_full) stop_at(items.size() - 1);
            continue;
        }
        if (!choose_name(s, e.asset, it)) continue;
        if (it.identical) continue;
        const fs::path folder = it.destination.parent_path();
        if (!made_folders_.count(folder)) {
            // Made relative to the root's descriptor, below it only. The
            // folders this makes are new entries of their parents, to be
            // flushed with the first file placed in them.
            auto made =
                s.pinned->make_folders(relative_to_native_path(it.relative).parent_path());
            if (made) {
                made_folders_.insert(folder);
                for (const auto& m : *made) new_folders_.insert(root / m);
            } else {
                it.stop = stop_io(std::move(made.error()));
                if (it.stop->disk_full) stop_at(items.size() - 1);
            }
        }
    }

    // Stopped while the group was named: nothing of it is flushed or placed
    // (a group placed before and held back is finished by the loop).
    if (s.abandoned.load()) {
        for (auto& it : items) remove_quietly(it.prepared.current);
        return;
    }

    // 2. Each file to place flushed on its own, their writeback started
    // together; the same call carries the folders of the group placed
    // before, if its rows were held back.
    std::vector<std::size_t> to_flush;
    std::vector<fs::path> flush_paths;
    for (std::size_t k = 0; k < items.size(); ++k) {
        Item& it = items[k];
        if (it.stop) continue;
        to_flush.push_back(k);
        // A copy found at its name gets a row too: a run that ended before
        // its rows may have left it unflushed.
        flush_paths.push_back(it.identical ? it.destination : it.prepared.current);
    }
    std::vector<fs::path> held_folders;
    if (held_) held_folders = folders_of(*held_);
    flush_paths.insert(flush_paths.end(), held_folders.begin(), held_folders.end());
    const auto flushed = s.ops.sync_many(flush_paths);
    for (std::size_t j = 0; j < to_flush.size(); ++j)
        if (j >= flushed.size() || !flushed[j])
            items[to_flush[j]].stop =
                stop_io(j < flushed.size() ? flushed[j].error() : io_error_custom("not flushed"));
    if (held_) {
        const auto from = std::min(flushed.size(), to_flush.size());
        hand_over(std::move(held_), std::move(held_folders),
                  {flushed.begin() + static_cast<std::ptrdiff_t>(from), flushed.end()});
    }
    for (std::size_t k = 0; k < items.size() && !disk_full; ++k)
        if (items[k].stop && items[k].stop->disk_full && items[k].event < end) stop_at(k);

    {
        std::lock_guard lock(mutex_);
        if (abandoning_) {
            for (auto& it : items) remove_quietly(it.prepared.current);
            return;
        }
    }

    // 3. Each file to its name, never over another file; then its times. In
    // a large group the times are set on the workers, a batch at a time,
    // while the next files are moved.
    const bool times_on_workers = items.size() >= 2 * kTimesBatch;
    std::vector<std::future<void>> timing;
    // The batches use the group: they end before it goes, also when a move
    // throws.
    struct WaitForAll {
        std::vector<std::future<void>>& tasks;
        ~WaitForAll() {
            for (auto& t : tasks)
                if (t.valid()) t.wait();
        }
    } wait_for_timing{timing};
    std::vector<std::size_t> to_time;
    const auto set_times_of = [&s, &items, &g](const std::vector<std::size_t>& batch) {
        for (std::size_t k : batch) {
            Item& it = items[k];
            auto timed =
                s.ops.set_times(it.destination, g.events[it.event].asset.modified_at, std::nullopt);
            if (!timed) it.stop = FinishStop{std::move(timed.error()), std::nullopt};
        }
    };
    const auto hand_over_times = [&] {
        if (to_time.empty()) return;
        auto batch = std::make_shared<std::vector<std::size_t>>(std::move(to_time));
        to_time.clear();
        try {
            timing.push_back(workers_.submit([set_times_of, batch] { set_times_of(*batch); }));
        } catch (const std::system_error&) {
            set_times_of(*batch);  // no worker to spare: here, after the moves before it
        }
    };
    for (std::size_t k = 0; k < items.size(); ++k) {
        Item& it = items[k];
        if (it.event >= end) break;
        // A cancel ends the group here: what is placed gets its rows, the
        // rest is removed and never reported. Looked at under the lock a
        // cancel marks the run with, which then waits for this one move.
        {
            std::lock_guard lock(mutex_);
            if (s.abandoned.load()) {
                end = it.event;
                break;
            }
            if (!it.stop && !it.identical) placing_ = true;
        }
        struct PlacingEnds {
            RunPipeline& p;
            bool on;
            ~PlacingEnds() {
                if (!on) return;
                {
                    std::lock_guard lock(p.mutex_);
                    p.placing_ = false;
                }
                p.placing_ended_.notify_all();
            }
        } placing_ends{*this, !it.stop && !it.identical};
        if (it.stop || it.identical) continue;
        if (s.destination_gone.load()) {
            it.stop = stop_gone(s);
            continue;
        }
        // Another program may take the name between the check and the move:
        // the file then goes to the next free name, never over the other one.
        while (true) {
            auto published = s.ops.publish(it.prepared.current, it.destination);
            if (published) break;
            if (!published.error().name_taken()) {
                it.stop = stop_io(published.error().io);
                break;
            }
            std::lock_guard lock(s.naming_mutex);
            auto other = resolve_name_collision(it.relative, root, s.reserved);
            if (!other) {
                it.stop = stop_no_free_name(it.relative);
                break;
            }
            it.relative = std::move(*other);
            it.destination = root / relative_to_native_path(it.relative);
        }
        if (it.stop) {
            if (it.stop->disk_full) {
                stop_at(k);
                break;
            }
            continue;
        }
        it.prepared.current.clear();  // placed: nothing of it is left in the temporary folder
        it.placed = true;
        to_time.push_back(k);
        if (!times_on_workers)
            set_times_of(std::exchange(to_time, {}));
        else if (to_time.size() >= kTimesBatch)
            hand_over_times();
    }
    hand_over_times();
    for (auto& t : timing) t.wait();
    for (auto& t : timing) t.get();  // rethrows what a batch threw

    // 4-6 now, or, when the next group is already waiting, with the next
    // group's flush: one flush then serves this group's folders and the next
    // group's files. The first groups, which the walk waits for, and a group
    // that ended the run are finished at once.
    auto done =
        std::make_unique<Placed>(Placed{std::move(g), std::move(items), end, std::move(disk_full)});
    bool hold = false;
    if (!done->group.waited && !done->disk_full) {
        std::lock_guard lock(mutex_);
        hold = !closed_.empty() && !abandoning_;
    }
    if (hold) {
        held_ = std::move(done);
        return;
    }
    auto folders = folders_of(*done);
    auto synced = s.ops.sync_many(folders);
    if (done->disk_full) {
        // Before the group is answered: a walk that sees the answer must
        // also see the end, or it reads one more file for nothing.
        std::lock_guard lock(mutex_);
        stopped_ = done->disk_full;
        // A full destination fails every file that follows: none is finished.
        drop_pending_locked();
    }
    hand_over(std::move(done), std::move(folders), std::move(synced));
}

void RunPipeline::split_off(Group& g, std::size_t from) {
    Group rest;
    rest.events.assign(std::make_move_iterator(g.events.begin() + static_cast<std::ptrdiff_t>(from)),
                       std::make_move_iterator(g.events.end()));
    g.events.erase(g.events.begin() + static_cast<std::ptrdiff_t>(from), g.events.end());
    for (const RunEvent& e : rest.events) {
        if (e.kind != RunEvent::Kind::Downloaded) continue;
        rest.files += 1;
        rest.bytes += device_bytes(e.asset);
    }
    g.files -= std::min(g.files, rest.files);
    g.bytes -= std::min(g.bytes, rest.bytes);
    rest.opened = g.opened;
    rest.seq = g.seq;
    rest.waited = g.waited;
    rest.continuation = true;
    g.continued = true;
    {
        std::lock_guard lock(mutex_);
        if (abandoning_) {
            drop_events(rest.events, 0);
            return;
        }
        closed_.push_front(std::move(rest));
    }
    changed_.notify_all();
}

std::vector<fs::path> RunPipeline::folders_of(const Placed& p) {
    std::set<fs::path> folders;
    for (const auto& it : p.items) {
        if (it.stop) continue;
        if (it.identical) {
            // Found, not placed: the folders above it may be ones a run that
            // ended before its rows made and never flushed.
            fs::path folder = it.destination;
            for (const auto& segment : relative_to_native_path(it.relative)) {
                (void)segment;
                folder = folder.parent_path();
                folders.insert(folder);
            }
            continue;
        }
        if (!it.placed) continue;
        fs::path folder = it.destination.parent_path();
        folders.insert(folder);
        // A folder this run made is found after a crash only if its parent's
        // entry for it is on disk too.
        for (auto made = new_folders_.find(folder); made != new_folders_.end();
             made = new_folders_.find(folder)) {
            new_folders_.erase(made);
            folder = folder.parent_path();
            folders.insert(folder);
        }
    }
    return {folders.begin(), folders.end()};
}

void RunPipeline::record(Placed& p, const std::vector<fs::path>& folder_paths,
                         const std::vector<Expected<void, IoError>>& folders_synced) {
    TransferRun::State& s = s_;
    Group& g = p.group;
    std::vector<Item>& items = p.items;
    const std::size_t end = p.end;

    // 4. Each folder that received a file, once (flushed by the caller).
    // Without its row a placed file is found identical and recorded next
    // time.
    std::map<fs::path, std::optional<FinishStop>> folders;
    for (std::size_t j = 0; j < folder_paths.size(); ++j) {
        std::optional<FinishStop> stop;
        if (j >= folders_synced.size())
            stop = stop_io(io_error_custom("not flushed"));
        else if (!folders_synced[j])
            stop = stop_io(folders_synced[j].error());
        // A failed flush is told once: a later one may answer success with
        // the entry still not on disk.
        if (stop) unflushed_folders_.emplace(folder_paths[j], *stop);
        folders.emplace(folder_paths[j], std::move(stop));
    }
    for (auto& it : items) {
        if ((!it.placed && !it.identical) || it.stop) continue;
        // Its folder, or a folder above it that this run made the entry of
        // (or that holds a copy found already there).
        for (fs::path f = it.destination.parent_path(); !f.empty() && !it.stop;
             f = f.parent_path()) {
            const auto found = folders.find(f);
            if (found != folders.end() && found->second) it.stop = found->second;
            const auto failed_before = unflushed_folders_.find(f);
            if (!it.stop && failed_before != unflushed_folders_.end())
                it.stop = failed_before->second;
            if (f == f.root_path()) break;
        }
    }

    // A root that went away since the group was placed: no row, and no
    // file this run placed is left whole under its name there while it is
    // reported failed (the descriptor still reaches a lazily unmounted
    // disk). A copy found already there is not the run's: it stays.
    if (!s.destination_still_there()) {
        for (auto& it : items) {
            if (it.event >= end || it.stop || (!it.placed && !it.identical)) continue;
            if (it.placed) {
                if (auto removed = s.pinned->remove_file(relative_to_native_path(it.relative));
                    !removed)
                    log::warn(kStreamTarget, "stream: placed file not taken back",
                              {log::f("file", it.relative),
                               log::f("error", removed.error().display())});
            }
            it.stop = stop_gone(s);
        }
        end_run_gone();
    }

    // 5. The rows of the group, in one transaction. A failure keeps the
    // file's outcome: the next run finds the file identical and records it.
    std::vector<std::size_t> recorded;
    for (std::size_t k = 0; k < items.size(); ++k) {
        const Item& it = items[k];
        if (it.event >= end || it.stop) continue;
        if (it.placed || it.identical) recorded.push_back(k);
    }
    if (!recorded.empty()) {
        const std::int64_t now = unix_seconds(*s.ops.clock);
        std::vector<NewLedgerRow> rows;
        rows.reserve(recorded.size());
        for (std::size_t k : recorded) {
            const Item& it = items[k];
            const RemoteAsset& asset = g.events[it.event].asset;
            NewLedgerRow row;
            row.dest_root = s.destination_key;
            row.device_key = s.device_key;
            row.fingerprint = ledger_fingerprint(asset.filename, asset.bytes);
            row.filename = asset.filename;
            row.bytes = static_cast<std::int64_t>(std::min<std::uint64_t>(
                it.prepared.delivered, std::numeric_limits<std::int64_t>::max()));
            row.relative_path = it.relative;
            row.hash_full = it.prepared.hash;
            row.device_id = s.device_id;
            row.device_name = s.device_name;
            row.transferred_at = now;
            rows.push_back(std::move(row));
        }
        std::vector<Expected<void, DbError>> stored;
        std::optional<DbError> commit_failed;
        s.db->with_conn([&](sqlite::Connection& conn) {
            const bool in_transaction = static_cast<bool>(conn.exec("BEGIN IMMEDIATE"));
            stored = insert_transferred_rows(conn, rows);
            if (in_transaction) {
                if (auto committed = conn.exec("COMMIT"); !committed) {
                    commit_failed = committed.error();
                    (void)conn.exec("ROLLBACK");
                }
            }
        });
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const bool ok = r < stored.size() && stored[r] && !commit_failed;
            if (ok) continue;
            const std::string why = commit_failed       ? commit_failed->display()
                                    : r < stored.size() ? stored[r].error().display()
                                                        : std::string("not written");
            log::warn(kStreamTarget, "stream: ledger insert failed (copy still succeeded)",
                      {log::f("file", rows[r].filename), log::f("error", why)});
        }
    }

    // 6. What the page sees, in the order the walk reported it.
    std::size_t next_item = 0;
    for (std::size_t i = 0; i < end; ++i) {
        const RunEvent& e = g.events[i];
        if (e.kind != RunEvent::Kind::Downloaded) {
            replay(e, std::nullopt, false, 0);
            continue;
        }
        Item& it = items[next_item++];
        if (it.stop) {
            remove_quietly(it.prepared.current);
            replay(e, s.shown(it.stop->error.display()), false, 0);
        } else if (it.identical) {
            // Nothing is moved: the copy at its place is the same file.
            remove_quietly(it.prepared.current);
            replay(e, std::nullopt, true, 0);
        } else {
            replay(e, std::nullopt, false, it.prepared.size);
        }
    }
    // Dropped by a full destination or a cancel.
    for (auto& it : items)
        if (it.event >= end) remove_quietly(it.prepared.current);
    drop_events(g.events, end);
}

void RunPipeline::replay(const RunEvent& e, const std::optional<std::string>& failure,
                         bool identical, std::uint64_t placed_size) {
    std::lock_guard replaying(replay_mutex_);
    TransferRun::State& s = s_;
    std::optional<std::string> in_flight;
    bool emit = true;
    switch (e.kind) {
        case RunEvent::Kind::Tick:
            break;
        case RunEvent::Kind::Skipped: {
            std::lock_guard lock(s.progress_mutex);
            s.counters.skipped += 1;
            s.counters.bytes_skipped += device_bytes(e.asset);
            s.counters.last_finished = FinishedFile{e.asset.filename, FileOutcome::Skipped};
        }
            emit = s.skips_since_snapshot.fetch_add(1) >= 63;
            if (emit) s.skips_since_snapshot.store(0);
            break;
        case RunEvent::Kind::Failed: {
            std::lock_guard lock(s.progress_mutex);
            s.counters.failures.push_back(FailedFile{0, e.asset.filename, 1, e.error_text});
            s.counters.last_finished = FinishedFile{e.asset.filename, FileOutcome::Failed};
        } break;
        case RunEvent::Kind::Downloaded:
            if (failure) {
                log::warn(kStreamTarget, "stream: file failed",
                          {log::f("file", e.asset.filename), log::f("error", *failure)});
                std::lock_guard lock(s.progress_mutex);
                s.counters.failures.push_back(FailedFile{0, e.asset.filename, 1, *failure});
                s.counters.last_finished = FinishedFile{e.asset.filename, FileOutcome::Failed};
            } else if (identical) {
                std::lock_guard lock(s.progress_mutex);
                s.counters.skipped += 1;
                s.counters.bytes_skipped += device_bytes(e.asset);
                s.counters.last_finished = FinishedFile{e.asset.filename, FileOutcome::Skipped};
            } else {
                std::lock_guard lock(s.progress_mutex);
                s.counters.completed += 1;
                s.counters.bytes_transferred += placed_size;
                s.counters.last_finished = FinishedFile{e.asset.filename, FileOutcome::Copied};
                in_flight = e.asset.filename;
            }
            break;
    }
    if (emit) s.emit_snapshot(std::move(in_flight), e.total);
}

}  // namespace kv
