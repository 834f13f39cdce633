/*
 * Runs the device operations (discovery, pairing, download, scan and streaming transfer) on top of
 * one backend, adding logging, events and cancellation. Pairing, download and scan each register a
 * stop token in a map of their own, where the matching cancel method, called from another thread,
 * finds and fires it. Discovery compares each listing with last_seen_, which later supplies device
 * names to pairing and to resolve_device_key(). Events go to a replaceable sink that is fetched
 * under its own lock and called after that lock is released. new_device_service() puts the
 * backends together into the composite that the service then talks to.
 */
#include "device/service.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "device/ffi/composite/composite.h"
#include "device/ffi/composite/noop.h"
#include "lib/log/log.h"
#include "platform/fs/file_mode.h"

namespace kv {
namespace {

constexpr std::string_view kTarget = "kestrovan_lib::device::service";
constexpr std::string_view kCommandsTarget = "kestrovan_lib::commands";

using std::chrono::steady_clock;
constexpr auto kPairPollInterval = std::chrono::seconds(1);
constexpr auto kPairSlice = std::chrono::milliseconds(100);
// Compared with ">" against elapsed time cut down to whole seconds: at 59.9 s the count is 59 and
// polling goes on, at 60.0 s it is 60 and pairing gives up.
constexpr std::int64_t kPairGiveUpAfterWholeSeconds = 59;
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// Registers a fresh token under a key for the length of one operation. The
// entry is replaced (not fired) when the key is already taken, and whatever
// entry is stored under the key is removed when the operation ends.
template <class Map>
class TokenRegistration {
  public:
    // The mutex and the map are held by reference and must outlive the registration. The key is
    // kept as a copy because the destructor needs it again.
    TokenRegistration(std::mutex& mutex, Map& map, typename Map::key_type key)
        : mutex_(mutex), map_(map), key_(std::move(key)) {
        std::lock_guard g(mutex_);
        // A copied stop_source shares its stop state with the original, so firing the entry in the
        // map also stops the token handed out by token().
        map_.insert_or_assign(key_, source_);
    }
    ~TokenRegistration() {
        std::lock_guard g(mutex_);
        map_.erase(key_);
    }
    // A copy would erase the entry when it was destroyed, while the operation was still running
    // and could no longer be cancelled.
    TokenRegistration(const TokenRegistration&) = delete;
    TokenRegistration& operator=(const TokenRegistration&) = delete;

    std::stop_token token() const { return source_.get_token(); }
    // Takes no lock: it works on the registration's own source, and stop_source allows
    // request_stop from several threads at once.
    void request_stop() { source_.request_stop(); }

  private:
    std::mutex& mutex_;
    Map& map_;
    typename Map::key_type key_;
    std::stop_source source_;
};

// Both sorts of notice share one list, so they go out in the order in which discovery met them.
struct PendingNotice {
    bool locked = false;  // false: needs trust
    DeviceNotice notice;
};

}  // namespace

std::string_view to_text(PairOutcome v) {
    switch (v) {
        case PairOutcome::Paired:
            return "paired";
        case PairOutcome::Locked:
            return "locked";
        case PairOutcome::TimedOut:
            return "timedout";
        case PairOutcome::Cancelled:
            return "cancelled";
    }
    return "cancelled";
}

// Reduces the two flags to one status, with locked winning when both are set. discover_devices()
// stores these texts and compares against them literally, so a changed spelling has to be changed
// there too.
std::string_view seen_status(const DeviceInfo& device) {
    if (device.is_locked) return "locked";
    if (device.requires_user_trust) return "needs-trust";
    return "ready";
}

// A null clock or sleeper is replaced by the system one. The backend has no such fallback and is
// called without a null test, so it must not be null.
DeviceService::DeviceService(std::shared_ptr<DeviceBackend> backend, std::shared_ptr<Clock> clock,
                             std::shared_ptr<Sleeper> sleeper)
    : backend_(std::move(backend)),
      clock_(clock ? std::move(clock) : system_clock()),
      sleeper_(sleeper ? std::move(sleeper) : system_sleeper()) {}

void DeviceService::set_event_sink(std::shared_ptr<DeviceEventSink> sink) {
    std::shared_ptr<DeviceEventSink> previous;
    {
        std::lock_guard g(sink_mutex_);
        // Letting go of the last reference runs the old sink's destructor. If that happened under
        // sink_mutex_, a destructor that called back into sink() would deadlock.
        previous = std::exchange(sink_, std::move(sink));
    }
    // `previous` is released here, outside the lock.
}

// Hands out a shared_ptr copy, so a caller can finish with a sink that is replaced in the
// meantime.
std::shared_ptr<DeviceEventSink> DeviceService::sink() const {
    std::lock_guard g(sink_mutex_);
    return sink_;
}

// Knows the devices of the latest successful discovery; a device that has since dropped out of the
// listing gives nullopt.
std::optional<std::string> DeviceService::last_seen_name(const std::string& id) const {
    std::lock_guard g(last_seen_mutex_);
    auto it = last_seen_.find(id);
    if (it == last_seen_.end()) return std::nullopt;
    return it->second.name;
}

std::map<std::string, SeenDevice> DeviceService::last_seen() const {
    std::lock_guard g(last_seen_mutex_);
    return last_seen_;
}

void DeviceService::notify_needs_trust(const std::string& id, const std::string& name) {
    // Without a sink the notice is dropped, not kept for a sink set later.
    if (auto s = sink()) s->device_needs_trust(DeviceNotice{id, name});
}

void DeviceService::notify_locked(const std::string& id, const std::string& name) {
    if (auto s = sink()) s->device_locked(DeviceNotice{id, name});
}

DeviceResult<std::vector<DeviceInfo>> DeviceService::discover_devices() {
    auto listed = backend_->list_devices();
    if (!listed) {
        log::error(
            kTarget, "device discovery failed",
            {log::f("backend", backend_->name()), log::f("error", listed.error().display())});
        // Returns before last_seen_ is touched, so a failed listing does not make the known
        // devices look disconnected.
        return fail(std::move(listed.error()));
    }
    const std::vector<DeviceInfo>& devices = *listed;

    // The notices are collected under the lock and sent after it is released,
    // so that a sink that waits for another thread can never hold up (or
    // deadlock with) a discovery running there.
    std::vector<PendingNotice> notices;
    bool changed = false;
    {
        std::lock_guard g(last_seen_mutex_);
        // The new state is built beside the old one. Lookups go to last_seen_, so should a listing
        // repeat an id, both entries are compared with the previous discovery and the later one is
        // stored.
        std::map<std::string, SeenDevice> next;
        for (const auto& device : devices) {
            const std::string status(seen_status(device));
            auto old = last_seen_.find(device.id);
            if (old == last_seen_.end()) {
                log::info(
                    kTarget, "device connected",
                    {log::f("udid", device.id), log::f("name", device.name),
                     log::f("transport", to_text(device.transport)), log::f("status", status)});
                // The flags are tested separately here, not through the status: a new device that
                // is locked and also needs trust gets two notices, trust first, although its
                // status is just "locked".
                if (device.requires_user_trust)
                    notices.push_back({false, {device.id, device.name}});
                if (device.is_locked) notices.push_back({true, {device.id, device.name}});
                changed = true;
            } else if (old->second.status != status) {
                // The chain of branches logs at most one change per device, status first. A device
                // that is renamed and unlocked between two discoveries logs just the status
                // change, but its new name is still stored below.
                log::info(kTarget, "device status changed",
                          {log::f("udid", device.id), log::f("name", device.name),
                           log::f("from", old->second.status), log::f("to", status)});
                // The previous status keeps a notice from being repeated. Going from "needs-trust"
                // to both flags set changes the status to "locked" and sends the locked notice
                // alone; going from "ready" to both flags sends the two of them.
                if (device.requires_user_trust && old->second.status != "needs-trust")
                    notices.push_back({false, {device.id, device.name}});
                if (device.is_locked && old->second.status != "locked")
                    notices.push_back({true, {device.id, device.name}});
                changed = true;
            } else if (old->second.name != device.name) {
                log::info(kTarget, "device renamed",
                          {log::f("udid", device.id), log::f("from", old->second.name),
                           log::f("to", device.name)});
                changed = true;
            } else if (old->second.transport != device.transport) {
                log::info(
                    kTarget, "device transport changed",
                    {log::f("udid", device.id), log::f("from", to_text(old->second.transport)),
                     log::f("to", to_text(device.transport))});
                changed = true;
            }
            next.insert_or_assign(device.id, SeenDevice{device.name, status, device.transport});
        }
        // Whatever is in the old map and not in the new one has gone. This has to run before
        // last_seen_ is overwritten, since the names for the log come from there.
        for (const auto& [id, seen] : last_seen_) {
            if (next.count(id)) continue;
            log::info(kTarget, "device disconnected",
                      {log::f("udid", id), log::f("name", seen.name)});
            changed = true;
        }
        last_seen_ = std::move(next);
    }

    for (const auto& pending : notices) {
        if (pending.locked)
            notify_locked(pending.notice.udid, pending.notice.name);
        else
            notify_needs_trust(pending.notice.udid, pending.notice.name);
    }
    // Sent after the notices and with the complete listing, not the differences. When the last
    // device goes, the sink gets an empty list; when nothing changed, it gets no call.
    if (changed) {
        if (auto s = sink()) s->device_change(devices);
    }
    // devices refers to this same vector, so the move has to stay behind the last use of it.
    return std::move(*listed);
}

// Builds a DeviceInfo from the id and the remembered name without asking the backend. An id that
// was not in the latest successful discovery fails with NotConnected, so discovery has to run
// first.
DeviceResult<DeviceInfo> resolve_device_key(const DeviceService& service, const std::string& id) {
    auto name = service.last_seen_name(id);
    if (!name) {
        log::error(kCommandsTarget, "udid not in last_seen cache", {log::f("udid", id)});
        return fail(DeviceError::not_connected(id));
    }
    DeviceInfo info;
    info.id = id;
    info.name = std::move(*name);
    // The id's prefix alone decides kind and source, so a camera attached over MTP comes out as a
    // Phone here.
    switch (device_source_of_id(id)) {
        case DeviceSource::Storage:
            info.kind = DeviceKind::Storage;
            info.source = DeviceSource::Storage;
            break;
        case DeviceSource::Mtp:
            info.kind = DeviceKind::Phone;
            info.source = DeviceSource::Mtp;
            break;
        case DeviceSource::Ios:
            info.kind = DeviceKind::Phone;
            info.source = DeviceSource::Ios;
            break;
    }
    // From here on the values are fixed, not measured: a device that discovery found locked or
    // wireless still comes out as unlocked and on USB. Code that needs the real state has to take
    // it from discovery or pairing_state.
    info.transport = Transport::Usb;
    info.connection_status = ConnectionStatus::Connected;
    info.is_locked = false;
    info.requires_user_trust = false;
    return info;
}

// Asks the backend for the pairing state about once a second until the device is paired or locked,
// the time is up, the token fires or the backend fails. The first question comes at once, without
// a wait before it.
DeviceResult<PairOutcome> DeviceService::pair_device(const std::string& id, std::stop_token also) {
    TokenRegistration reg(pair_mutex_, pair_tokens_, id);
    // If the caller's token has already fired, the callback runs right here and the first check in
    // the loop returns Cancelled. Being declared after reg, it is destroyed first, and its
    // destructor waits for a callback running on another thread, so reg is still alive whenever
    // the lambda uses it.
    std::stop_callback linked(also, [&reg] { reg.request_stop(); });
    const std::stop_token token = reg.token();
    const auto start = clock_->steady_now();
    log::info(kTarget, "pair_device: starting 1s/60s poll", {log::f("udid", id)});

    for (;;) {
        if (token.stop_requested()) {
            log::info(kTarget, "pair_device: cancelled", {log::f("udid", id)});
            return PairOutcome::Cancelled;
        }
        const auto elapsed = clock_->steady_now() - start;
        // Tested once per round, between polls, so a backend call that blocks can carry the
        // operation past the limit.
        if (std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() >
            kPairGiveUpAfterWholeSeconds) {
            log::warn(kTarget, "pair_device: timed out after 60s", {log::f("udid", id)});
            return PairOutcome::TimedOut;
        }
        auto state = backend_->pairing_state(id);
        // A backend error ends the pairing at once; it is not retried in the next round.
        if (!state) return fail(std::move(state.error()));
        // Tested before needs_trust, so a device that is both locked and untrusted ends the
        // polling as Locked.
        if (state->locked) {
            log::info(kTarget, "pair_device: device locked", {log::f("udid", id)});
            // A device that discovery has not listed has no remembered name, and its id stands in
            // for it.
            notify_locked(id, last_seen_name(id).value_or(id));
            return PairOutcome::Locked;
        }
        if (!state->needs_trust) {
            log::info(kTarget, "pair_device: paired", {log::f("udid", id)});
            return PairOutcome::Paired;
        }
        // One second from now, in slices of at most 100 ms; the token is
        // handed to the sleeper too, so a real sleep ends as soon as it fires.
        const auto until = clock_->steady_now() + kPairPollInterval;
        while (!token.stop_requested()) {
            const auto now = clock_->steady_now();
            if (now >= until) break;
            const auto slice = std::min<steady_clock::duration>(until - now, kPairSlice);
            // Rounding up matters for the last slice: 0.4 ms left would otherwise become a sleep
            // of zero, and the loop would spin until the time had passed. A full second normally
            // takes ten slices of 100 ms.
            sleeper_->sleep_for(std::chrono::ceil<Millis>(slice), token);
        }
    }
}

void DeviceService::cancel_pair(const std::string& id) {
    // The lock stays held while the token fires, which keeps the entry from being erased
    // meanwhile. Stop callbacks run inside request_stop on this thread, so one attached to the
    // pairing token must not take pair_mutex_ itself.
    std::lock_guard g(pair_mutex_);
    auto it = pair_tokens_.find(id);
    if (it == pair_tokens_.end()) {
        log::debug(kTarget, "cancel_pair: no active pair op", {log::f("udid", id)});
        return;
    }
    log::info(kTarget, "cancel_pair: firing token", {log::f("udid", id)});
    // Just asks for the stop. The entry remains until pair_device() returns, and a second cancel
    // before then finds it and changes nothing.
    it->second.request_stop();
}

// Starting one interval in the past means that time alone does not hold back the first report. The
// initialiser reads clock_, so clock_ must be declared before last_report_at_ in the class.
DownloadProgressThrottle::DownloadProgressThrottle(std::shared_ptr<Clock> clock,
                                                   std::shared_ptr<DeviceEventSink> sink,
                                                   std::string udid, std::string remote_path)
    : clock_(std::move(clock)),
      last_report_at_(clock_->steady_now() - kProgressInterval),
      sink_(std::move(sink)),
      udid_(std::move(udid)),
      remote_path_(std::move(remote_path)) {}

void DownloadProgressThrottle::operator()(std::uint64_t bytes, std::uint64_t total) {
    const auto now = clock_->steady_now();
    std::lock_guard g(mutex_);
    // A total of 0 never counts as final, so such a download is throttled to its end. Otherwise
    // the report that reaches the total skips both tests below and goes out even right after
    // another one.
    const bool final_report = total > 0 && bytes >= total;
    if (!final_report) {
        // A clock that went backwards counts as no time having passed.
        const auto since = std::max(now - last_report_at_, steady_clock::duration::zero());
        // With a report sent at 0 ms, one at 60 ms is dropped and one at 120 ms goes out if the
        // byte count has moved. A dropped report leaves the stored time and bytes alone, so the
        // interval runs from the last one sent.
        if (since < kProgressInterval || bytes == last_reported_bytes_) return;
    }
    last_report_at_ = now;
    last_reported_bytes_ = bytes;
    // Called with mutex_ held, which keeps reports from different threads in order. The sink must
    // therefore not call back into the same throttle.
    if (sink_) sink_->transfer_progress(DownloadProgress{udid_, remote_path_, bytes, total});
}

DeviceResult<std::uint64_t> DeviceService::download_file_device(
    const std::string& id, const std::string& remote_path, const std::filesystem::path& local,
    std::stop_token also) {
    DeviceResult<std::uint64_t> result = 0;
    {
        // The key is the device and the remote path together, so downloads of different files from
        // one device are cancelled separately. The inner block ends the registration before the
        // result is handled, and a cancel arriving after that finds no entry.
        TokenRegistration reg(download_mutex_, download_tokens_, std::pair{id, remote_path});
        std::stop_callback linked(also, [&reg] { reg.request_stop(); });
        // Shared ownership lets copies of the progress function use one throttle and one interval.
        // The sink is fetched once here, so one set during the download gets none of its progress.
        auto throttle = std::make_shared<DownloadProgressThrottle>(clock_, sink(), id, remote_path);
        const DownloadProgressFn progress = [throttle](std::uint64_t b, std::uint64_t t) {
            (*throttle)(b, t);
        };
        result = backend_->download_file(id, remote_path, local, progress, reg.token());
    }
    // A failed chmod is logged as a warning and no more: the file is complete, and the result
    // stays a success.
    if (result) {
        // The backends write through a private 0600 part file; the user's
        // copy gets the mode any of the user's programs would give it.
        if (::chmod(local.c_str(), fileops::ordinary_file_mode()) != 0)
            log::warn(kTarget, "download: mode not set",
                      {log::f("local", local.string()), log::f("error", last_io_error().display())});
        log::info(kTarget, "download complete",
                  {log::f("udid", id), log::f("remote", remote_path),
                   log::f("local", local.string()), log::f("bytes", *result)});
    } else if (result.error().is(DeviceError::Kind::Cancelled)) {
        log::info(kTarget, "download cancelled",
                  {log::f("udid", id), log::f("remote", remote_path)});
    } else {
        log::error(kTarget, "download failed",
                   {log::f("udid", id), log::f("remote", remote_path),
                    log::f("error", result.error().display())});
    }
    return result;
}

void DeviceService::cancel_download(const std::string& id, const std::string& remote_path) {
    std::lock_guard g(download_mutex_);
    // Both parts must equal what the download was started with; another spelling of the same path
    // finds nothing.
    auto it = download_tokens_.find(std::pair{id, remote_path});
    if (it == download_tokens_.end()) {
        log::debug(kTarget, "cancel_download: no active download",
                   {log::f("udid", id), log::f("remote", remote_path)});
        return;
    }
    log::info(kTarget, "cancel_download: firing token",
              {log::f("udid", id), log::f("remote", remote_path)});
    it->second.request_stop();
}

// Registers a token per device and lets the backend do the listing. The progress function goes to
// the backend as it is, without the throttle that downloads get.
DeviceResult<std::vector<RemoteAsset>> DeviceService::enumerate_dcim_device(
    const std::string& id, const ScanProgressFn& progress, std::stop_token also) {
    DeviceResult<std::vector<RemoteAsset>> result;
    {
        TokenRegistration reg(scan_mutex_, scan_tokens_, id);
        std::stop_callback linked(also, [&reg] { reg.request_stop(); });
        result = backend_->enumerate_dcim(id, reg.token(), progress);
    }
    if (result) {
        // These sums feed the log line alone; the caller gets the listing unchanged.
        std::uint64_t photos = 0, videos = 0, other = 0;
        std::int64_t bytes = 0;
        for (const auto& asset : *result) {
            switch (asset.media_type) {
                case MediaType::Photo:
                    ++photos;
                    break;
                case MediaType::Video:
                    ++videos;
                    break;
                case MediaType::Unknown:
                    ++other;
                    break;
            }
            bytes += asset.bytes;
        }
        log::info(kTarget, "dcim enumeration",
                  {log::f("udid", id), log::f("total", result->size()), log::f("photos", photos),
                   log::f("videos", videos), log::f("other", other), log::f("bytes", bytes)});
    } else if (result.error().is(DeviceError::Kind::Cancelled)) {
        log::info(kTarget, "dcim enumeration cancelled", {log::f("udid", id)});
    } else {
        log::error(kTarget, "dcim enumeration failed",
                   {log::f("udid", id), log::f("backend", backend_->name()),
                    log::f("error", result.error().display())});
    }
    return result;
}

void DeviceService::cancel_scan(const std::string& id) {
    // Works as cancel_pair() does, with the same limit: a stop callback on the scan token runs
    // under scan_mutex_ and must not take it.
    std::lock_guard g(scan_mutex_);
    auto it = scan_tokens_.find(id);
    if (it == scan_tokens_.end()) {
        log::debug(kTarget, "cancel_scan: no active scan", {log::f("udid", id)});
        return;
    }
    log::info(kTarget, "cancel_scan: firing token", {log::f("udid", id)});
    it->second.request_stop();
}

// Registers no token, unlike pairing, download and scan, so the walk can be stopped just through
// the token the caller passes in.
DeviceStatus DeviceService::stream_transfer_device(const std::string& id, std::stop_token cancel,
                                                   TransferSink& sink) {
    auto result = backend_->stream_transfer(id, std::move(cancel), sink);
    // The backend's error may name a temporary file by a path that means
    // something in this process only: the log and the caller get the
    // user's.
    if (!result) {
        // Both strings are rewritten whatever the kind, because the kind decides which of them
        // display() draws on. This has to come before the log call below reads the error.
        result.error().text = sink.shown_text(std::move(result.error().text));
        result.error().io.message = sink.shown_text(std::move(result.error().io.message));
    }
    if (result) {
        log::info(kTarget, "streaming transfer walk complete", {log::f("udid", id)});
    } else if (result.error().is(DeviceError::Kind::Cancelled)) {
        log::info(kTarget, "streaming transfer cancelled", {log::f("udid", id)});
    } else {
        log::error(kTarget, "streaming transfer failed",
                   {log::f("udid", id), log::f("backend", backend_->name()),
                    log::f("error", result.error().display())});
    }
    return result;
}

DeviceResult<StorageInfo> DeviceService::get_storage_info_device(const std::string& id) {
    log::debug(kTarget, "get_storage_info", {log::f("udid", id)});
    // A failure goes back to the caller without a log line of its own.
    return backend_->get_storage_info(id);
}

// The answer describes the moment of the call; the operation may end as soon as the lock is
// released.
bool DeviceService::has_pair_token(const std::string& id) const {
    std::lock_guard g(pair_mutex_);
    return pair_tokens_.count(id) != 0;
}

bool DeviceService::has_scan_token(const std::string& id) const {
    std::lock_guard g(scan_mutex_);
    return scan_tokens_.count(id) != 0;
}

bool DeviceService::has_download_token(const std::string& id,
                                       const std::string& remote_path) const {
    std::lock_guard g(download_mutex_);
    return download_tokens_.count(std::pair{id, remote_path}) != 0;
}

std::shared_ptr<DeviceService> build_device_service(std::shared_ptr<DeviceBackend> backend,
                                                    std::shared_ptr<Clock> clock,
                                                    std::shared_ptr<Sleeper> sleeper) {
    return std::make_shared<DeviceService>(std::move(backend), std::move(clock),
                                           std::move(sleeper));
}

// Puts together the backends that are available and builds the service over them. A backend that
// could not be created does not make this fail: its reason goes to the debug log and the rest
// still work.
std::shared_ptr<DeviceService> new_device_service(DeviceServiceParts parts) {
    std::vector<BackendEntry> entries;

    std::shared_ptr<DeviceBackend> apple;
    // Two tests, because parts.apple can hold an error or hold a null pointer. Null is logged as
    // FfiNotBundled, an error as itself.
    if (parts.apple && *parts.apple) {
        apple = std::move(*parts.apple);
        log::debug(kTarget, "iOS backend: real libimobiledevice",
                   {log::f("backend", apple->name())});
    } else {
        const DeviceError err =
            parts.apple ? DeviceError::ffi_not_bundled() : std::move(parts.apple.error());
        log::debug(kTarget, "libimobiledevice unavailable; iOS backend is no-op",
                   {log::f("err", err.debug())});
        // The no-op backend keeps an entry for Apple ids in the list even when the real one is
        // unavailable.
        apple = std::make_shared<NoopBackend>();
    }
    // Apple ids carry no prefix, hence nullopt, whereas the volume and MTP entries below name
    // theirs.
    entries.push_back(BackendEntry{std::move(apple), std::nullopt, DeviceSource::Ios});

    // A null storage backend is simply left out, with no log line.
    if (parts.storage)
        entries.push_back(BackendEntry{std::move(parts.storage), std::string(kVolumeIdPrefix),
                                       DeviceSource::Storage});

    if (parts.wpd && *parts.wpd) {
        entries.push_back(
            BackendEntry{std::move(*parts.wpd), std::string(kMtpIdPrefix), DeviceSource::Mtp});
    } else {
        // error() may be read only when parts.wpd holds no value, so the null pointer case needs a
        // text of its own. Unlike Apple, MTP gets no substitute entry.
        const DeviceError err =
            parts.wpd ? DeviceError::ffi("not created") : std::move(parts.wpd.error());
        log::debug(kTarget, "WPD backend unavailable; Android/MTP disabled",
                   {log::f("err", err.debug())});
    }

    // The description has to be made before the entries are moved into the composite on the next
    // line.
    log::debug(kTarget, "DeviceService composite backends",
               {log::f("backends", composite_description(entries))});
    auto composite = std::make_shared<CompositeBackend>(std::move(entries));
    return build_device_service(std::move(composite), std::move(parts.clock),
                                std::move(parts.sleeper));
}

}  // namespace kv
