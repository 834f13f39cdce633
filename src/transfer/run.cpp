#include "transfer/run.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#include "db/database.h"
#include "db/ledger_store.h"
#include "lib/log/log.h"
#include "platform/fs/file_mode.h"
#include "transfer/pipeline.h"
#include "transfer/run_state.h"
#include "transfer/timestamps.h"

namespace kv {
namespace {

std::int64_t as_signed(std::uint64_t v) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(v, kMax));
}

float clamp_quality(float q) {
    if (!(q >= 0.0f)) return 0.0f;  // NaN as well
    return std::min(q, 1.0f);
}

// The destination itself refuses to be written: read-only, or not ours.
bool refuses_writing(const IoError& e) {
    return e.code == EROFS || e.code == EACCES || e.code == EPERM;
}

}  // namespace

Expected<void, AppError> check_destination_folder(const std::filesystem::path& root) {
    struct stat st {};
    if (::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(
        AppError::config(fmt::format("destination folder not found: \"{}\"", root.string())));
}

bool keeps_source_folder(std::string_view device_id) {
    return device_source_of_id(device_id) != DeviceSource::Ios;
}

TransferOptions make_transfer_options(std::string_view device_id,
                                      std::filesystem::path destination_root, bool date_folders,
                                      bool convert_heic) {
    TransferOptions o;
    o.destination_root = std::move(destination_root);
    std::error_code ec;
    o.temp_folder = std::filesystem::temp_directory_path(ec);
    if (ec) o.temp_folder = "/tmp";
    o.date_folders = date_folders;
    o.convert_heic = convert_heic;
    o.smart_copy = true;
    o.keep_source_folder = keeps_source_folder(device_id);
    return o;
}

std::filesystem::path TransferRun::State::next_temp_name(const char* extension) {
    const std::uint64_t n = temp_counter.fetch_add(1);
    return temp_dir / fmt::format("kv-stream-{}.{}", n, extension);
}

TransferRun::TransferRun(std::unique_ptr<State> state) : state_(std::move(state)) {}

TransferRun::~TransferRun() = default;

void TransferRun::stop_on(std::stop_token cancel) {
    // Runs on the thread that fires the token, or here if it already fired.
    stop_watch_.emplace(std::move(cancel),
                        std::function<void()>([s = state_.get()] { s->pipeline->cancel(); }));
}

const TransferOptions& TransferRun::options() const {
    return state_->options;
}
const std::string& TransferRun::destination_key() const {
    return state_->destination_key;
}
const std::string& TransferRun::device_key() const {
    return state_->device_key;
}
const std::filesystem::path& TransferRun::temp_folder() const {
    return state_->temp_shown;
}

bool TransferRun::destination_gone() {
    return state_->destination_gone.load() || !state_->destination_still_there();
}

bool TransferRun::State::destination_still_there() {
    if (destination_gone.load()) return false;
    if (!pinned || pinned->still_there()) return true;
    if (!destination_gone.exchange(true))
        log::warn(kStreamTarget, "stream: destination folder gone",
                  {log::f("destination", options.destination_root.string())});
    return false;
}

AppError destination_gone_error(const std::filesystem::path& root) {
    return AppError::from_io(io_error_custom(
        fmt::format("the destination folder \"{}\" is no longer there", root.string())));
}

NewTransferRun new_transfer_run(std::shared_ptr<Database> db, TransferOptions options,
                                              std::string destination_key, std::string device_key,
                                              std::optional<std::string> device_id,
                                              std::optional<std::string> device_name,
                                              float jpeg_quality, TransferProgressFn progress) {
    return new_transfer_run(std::move(db), std::move(options), std::move(destination_key),
                            std::move(device_key), std::move(device_id), std::move(device_name),
                            jpeg_quality, std::move(progress), FinishOps{});
}

namespace {

NewTransferRun build_transfer_run(std::shared_ptr<Database> db, TransferOptions options,
                                  std::string destination_key, std::string device_key,
                                  std::optional<std::string> device_id,
                                  std::optional<std::string> device_name, float jpeg_quality,
                                  TransferProgressFn progress, const FinishOps& ops);

}  // namespace

NewTransferRun new_transfer_run(std::shared_ptr<Database> db, TransferOptions options,
                                              std::string destination_key, std::string device_key,
                                              std::optional<std::string> device_id,
                                              std::optional<std::string> device_name,
                                              float jpeg_quality, TransferProgressFn progress,
                                              const FinishOps& ops) {
    try {
        return build_transfer_run(std::move(db), std::move(options), std::move(destination_key),
                                  std::move(device_key), std::move(device_id),
                                  std::move(device_name), jpeg_quality, std::move(progress), ops);
    } catch (const std::filesystem::filesystem_error&) {
        throw;
    } catch (const std::system_error& e) {
        // A thread the run's parts start for themselves (the private
        // folder's keeper among them) refused by the system: a limit on the
        // user's processes or address space. Whatever was made is gone with
        // the parts; the transfer answers why.
        if (e.code().value() != EAGAIN) throw;
        log::warn(kStreamTarget, "stream: could not start a thread",
                  {log::f("error", e.code().message())});
        return fail(AppError::from_io(IoError{
            e.code().value(), fmt::format("could not start a thread: {}", e.code().message())}));
    }
}

namespace {

NewTransferRun build_transfer_run(std::shared_ptr<Database> db, TransferOptions options,
                                  std::string destination_key, std::string device_key,
                                  std::optional<std::string> device_id,
                                  std::optional<std::string> device_name, float jpeg_quality,
                                  TransferProgressFn progress, const FinishOps& ops) {
    auto s = std::make_unique<TransferRun::State>();
    s->db = std::move(db);
    s->options = std::move(options);
    s->destination_key = std::move(destination_key);
    s->device_key = std::move(device_key);
    s->device_id = std::move(device_id);
    s->device_name = std::move(device_name);
    s->progress = std::move(progress);
    s->jpeg_quality = clamp_quality(jpeg_quality);
    s->ops = with_real_ops(ops);
    s->placed_mode = fileops::ordinary_file_mode();

    // The root is never made: a missing one is most often a disk that is not
    // mounted. Folders under it are made as files are placed.
    if (auto root = check_destination_folder(s->options.destination_root); !root)
        return fail(std::move(root.error()));
    // Held open from here on: a disk that goes away mid-run leaves its mount
    // point behind, and nothing of the run may land in it.
    auto pinned = fileops::PinnedFolder::open(s->options.destination_root);
    if (!pinned)
        return fail(AppError::config(fmt::format("destination folder not found: \"{}\"",
                                                 s->options.destination_root.string())));
    s->pinned.emplace(std::move(*pinned));
    s->root = s->pinned->path();
    const auto make_private_folder = ops.make_private_folder
                                         ? ops.make_private_folder
                                         : decltype(ops.make_private_folder)(&RunTempFolder::create_in);
    std::error_code ec;
    auto in_destination = make_private_folder(s->root);
    if (in_destination) {
        s->temp = std::move(*in_destination);
    } else if (refuses_writing(in_destination.error())) {
        // Every file would fail at its move after the whole device was read
        // into the system's temporary folder: ends before the device is asked
        // anything.
        const IoError& why = in_destination.error();
        log::warn(kStreamTarget, "stream: destination folder not writable",
                  {log::f("error", s->shown(why.display()))});
        return fail(AppError::from_io(
            IoError{why.code, fmt::format("cannot write in the destination folder \"{}\": {}",
                                          s->options.destination_root.string(),
                                          s->shown(why.message))}));
    } else {
        std::filesystem::create_directories(s->options.temp_folder, ec);
        auto in_system_temp = make_private_folder(s->options.temp_folder);
        if (!in_system_temp) {
            log::warn(kStreamTarget, "stream: no private temporary folder",
                      {log::f("destination", s->shown(in_destination.error().display())),
                       log::f("temp", in_system_temp.error().display())});
            return fail(AppError::from_io(io_error_custom(
                fmt::format("no private temporary folder for the transfer into {} ({}; in {}: {})",
                            s->options.destination_root.string(),
                            s->shown(in_destination.error().display()),
                            s->options.temp_folder.string(), in_system_temp.error().display()))));
        }
        s->temp = std::move(*in_system_temp);
    }
    s->temp_dir = s->temp->path();
    s->temp_shown = s->pinned->shown_for(s->temp_dir);
    // The private folder keeps the records of the names reserved on
    // filesystems that can neither rename without replacing nor link.
    if (!ops.publish)
        s->ops.publish = [records = s->temp_dir](const std::filesystem::path& from,
                                                 const std::filesystem::path& to) {
            return fileops::publish_no_replace(from, to, fileops::system_publish_syscalls(),
                                               records);
        };
    // The real file times name the file by the user's path in their error
    // and warning.
    if (!ops.set_times)
        s->ops.set_times = [pinned = &*s->pinned](const std::filesystem::path& p,
                                                  std::int64_t created,
                                                  std::optional<std::int64_t> modified) {
            return set_file_times(p, pinned->shown_for(p), created, modified);
        };
    if (!ops.convert_heic)
        s->ops.convert_heic = heic_conversion(
            [pinned = &*s->pinned](const std::filesystem::path& p) { return pinned->shown_for(p); });
    auto pipeline = RunPipeline::start(*s);
    if (!pipeline) return fail(std::move(pipeline.error()));
    s->pipeline = std::move(*pipeline);
    return std::make_unique<TransferRun>(std::move(s));
}

}  // namespace

Expected<TransferResult, AppError> finish_transfer_run(std::unique_ptr<TransferRun> run) {
    TransferRun::State& s = run->state();
    const auto stopped = s.pipeline->drain();
    // A cancel while the last groups were finished: what they placed before
    // it keeps its rows (the run's end records them), the rest is not placed,
    // and the answer says so rather than counts that stopped half way.
    if (s.pipeline->cancelled()) return fail(AppError::from_device(DeviceError::cancelled()));
    if (s.destination_gone.load())
        return fail(destination_gone_error(s.options.destination_root));
    if (stopped) {
        IoError why = *stopped;
        why.message = s.shown(std::move(why.message));
        return fail(app_error_from_io(why));
    }
    TransferResult result;
    {
        std::lock_guard lock(s.progress_mutex);
        result.failed = std::move(s.counters.failures);
        result.completed = s.counters.completed;
        result.skipped = s.counters.skipped;
        result.bytes_transferred = s.counters.bytes_transferred;
    }
    run.reset();  // removes the private temporary folder
    return result;
}

AppError transfer_error_from_walk(TransferRun& run, const DeviceError& e) {
    // A walk that failed writing into a destination that went away must
    // not read as the device's fault.
    if (!e.is(DeviceError::Kind::Cancelled) && run.destination_gone())
        return destination_gone_error(run.options().destination_root);
    // A backend's text may name the temporary file it was writing.
    return transfer_error_from_walk(run.shown_error(e));
}

DeviceError TransferRun::shown_error(DeviceError e) const {
    e.text = state_->shown(std::move(e.text));
    e.io.message = state_->shown(std::move(e.io.message));
    return e;
}

std::string TransferRun::shown_text(std::string text) const {
    return state_->shown(std::move(text));
}

AppError transfer_error_from_walk(const DeviceError& e) {
    if (e.is(DeviceError::Kind::Io) && is_disk_full(e.io)) return app_error_from_io(e.io);
    return AppError::from_device(e);
}

void TransferRun::progress_tick() {
    RunEvent e;
    e.kind = RunEvent::Kind::Tick;
    e.total = state_->files_considered.load();
    state_->pipeline->event(std::move(e));
}

DeviceResult<bool> TransferRun::file_downloaded(const RemoteAsset& asset,
                                                const std::filesystem::path& temp) {
    state_->failure_streak = 0;
    std::optional<std::string> hash;
    if (state_->told_hash && state_->told_hash->first == temp)
        hash = std::move(state_->told_hash->second);
    state_->told_hash.reset();
    return state_->pipeline->downloaded(asset, temp, std::move(hash));
}

void TransferRun::content_hashed(const std::filesystem::path& temp, const std::string& blake3_hex) {
    state_->told_hash.emplace(temp, blake3_hex);
}

Expected<std::unordered_set<std::string>, DbError> TransferRun::State::read_copied_before() const {
    return db->with_conn([&](sqlite::Connection& conn) {
        return transferred_fingerprints(conn, destination_key, device_key);
    });
}

void TransferRun::start_reading_ledger() {
    State& s = *state_;
    if (s.ledger_taken || s.reading_copied_before.valid()) return;
    try {
        s.reading_copied_before =
            std::async(std::launch::async, [&s] { return s.read_copied_before(); });
    } catch (const std::system_error&) {
        // No thread to spare: the walk's first question reads it.
    }
}

// Whether a file was copied before is decided against the ledger as it was
// at the start, before this run's first row: two files of this listing that
// share a fingerprint (one name up to case, one size) are then both copied, as
// the preview counts them, instead of the second being taken for the first.
void TransferRun::State::take_copied_before() {
    if (ledger_taken) return;
    ledger_taken = true;
    auto known = reading_copied_before.valid() ? reading_copied_before.get() : read_copied_before();
    if (known)
        copied_before = std::move(*known);
    else
        log::warn(kStreamTarget, "stream: ledger lookup failed; every file is downloaded",
                  {log::f("error", known.error().display())});
}

bool TransferRun::should_copy(const RemoteAsset& asset) {
    State& s = *state_;
    s.take_copied_before();
    s.files_considered.fetch_add(1);
    if (!s.copied_before) return true;
    return s.copied_before->count(ledger_fingerprint(asset.filename, asset.bytes)) == 0;
}

std::filesystem::path TransferRun::temp_path() {
    return state_->next_temp_name("tmp");
}

void TransferRun::file_skipped(const RemoteAsset& asset) {
    state_->failure_streak = 0;
    RunEvent e;
    e.kind = RunEvent::Kind::Skipped;
    e.asset = asset;
    e.total = state_->total_for_next_file();
    state_->pipeline->event(std::move(e));
}

bool TransferRun::file_failed(const RemoteAsset& asset, const std::string& error_text) {
    // The destination is asked first: a share whose FUSE daemon died fails
    // every create of the walk within milliseconds, and those failures are
    // the destination's, not the device's. They never count toward the
    // device's streak, and the walk ends at once, answered as the lost
    // destination.
    const bool destination_lost = !state_->destination_still_there();
    const std::uint64_t streak =
        destination_lost ? state_->failure_streak : ++state_->failure_streak;
    RunEvent e;
    e.kind = RunEvent::Kind::Failed;
    e.asset = asset;
    // A backend's text may name its temporary file, below the root.
    e.error_text = state_->shown(error_text);
    e.total = state_->total_for_next_file();
    state_->pipeline->event(std::move(e));
    return destination_lost || streak >= 3;
}

void TransferRun::listing_failed(const std::string& device_path, const std::string& error_text) {
    RunEvent e;
    e.kind = RunEvent::Kind::Failed;
    e.asset.remote_path = device_path;
    e.asset.filename = device_path;
    e.error_text = state_->shown(error_text);
    // Not a file of the listing: the count of files considered stays.
    e.total = state_->files_considered.load();
    state_->pipeline->event(std::move(e));
}

void TransferRun::emit_progress_snapshot(std::optional<std::string> in_flight_filename) {
    state_->emit_snapshot(std::move(in_flight_filename), state_->files_considered.load());
}

void TransferRun::State::emit_snapshot(std::optional<std::string> in_flight_filename,
                                       std::uint64_t total) {
    TransferProgress p;
    {
        std::lock_guard lock(progress_mutex);
        p.last_finished = std::exchange(counters.last_finished, std::nullopt);
        p.completed = counters.completed;
        p.skipped = counters.skipped;
        p.bytes_transferred = as_signed(counters.bytes_transferred);
        p.bytes_skipped = as_signed(counters.bytes_skipped);
        p.failed = counters.failures.size();
    }
    p.total = total;
    p.in_flight_filename = std::move(in_flight_filename);
    p.in_flight_asset_id = std::nullopt;
    p.attempt = 1;
    p.enumerating = true;
    if (progress) progress(p);
}

}  // namespace kv
