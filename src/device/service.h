// The one device service of the process: the composite backend, what the
// latest discovery saw (`last_seen`), the cancellation tokens of running
// pairings, listings and single-file downloads, and the event sink it reports
// through. Every device command, the poll loop and the transfer job reach
// devices only through it.
//
// Ownership: built once by `new_device_service` and shared by `shared_ptr`
// (application state, poll loop, blocking jobs); it lives until the process
// ends. Not copyable.
//
// Threads: every operation may be called from any thread, concurrently, also
// for the same device. Each of `last_seen`, the three token tables and the
// sink slot has its own `std::mutex`, held only to copy, insert, remove or
// replace an entry; no lock of the service is held while a backend is called
// or while the sink is called (the sink handle is copied out first). The
// cancellations therefore never wait for the operation they stop.
//
// Time: the pairing wait and the download-progress throttle read the injected
// `Clock` (monotonic time) and pause through the injected `Sleeper`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/expected.h"
#include "device/model/backend.h"
#include "device/model/device_error.h"
#include "device/model/types.h"

namespace kv {

// The answer of a pairing wait; JSON texts "paired", "locked", "timedout",
// "cancelled".
enum class PairOutcome { Paired = 0, Locked = 1, TimedOut = 2, Cancelled = 3 };
std::string_view to_text(PairOutcome v);

// A device that needs trust or is locked: its id as the system shows it and
// its name.
struct DeviceNotice {
    std::string udid;
    std::string name;

    bool operator==(const DeviceNotice&) const = default;
};

// Progress of one single-file download.
struct DownloadProgress {
    std::string udid;
    std::string remote_path;
    std::uint64_t bytes_downloaded = 0;
    std::uint64_t total_bytes = 0;

    bool operator==(const DownloadProgress&) const = default;
};

// Where the service reports. Implemented by the application (it turns each
// call into a page event). Called on the thread of the operation that
// reports, with no lock of the service held; must not fail towards the
// service and should not block for long.
class DeviceEventSink {
  public:
    virtual ~DeviceEventSink() = default;
    // A discovery found a change: the whole current list, as discovered.
    virtual void device_change(const std::vector<DeviceInfo>& devices) = 0;
    virtual void device_needs_trust(const DeviceNotice& notice) = 0;
    virtual void device_locked(const DeviceNotice& notice) = 0;
    virtual void transfer_progress(const DownloadProgress& progress) = 0;
};

// What `last_seen` keeps per device id.
struct SeenDevice {
    std::string name;
    std::string status;  // "locked", "needs-trust" or "ready"
    Transport transport = Transport::Unknown;

    bool operator==(const SeenDevice&) const = default;
};

// "locked" when locked, else "needs-trust" when trust is required, else "ready".
std::string_view seen_status(const DeviceInfo& device);

// The members of the service's composite backend, handed in by whoever builds
// the service (start-up, tests) so that each backend is created where it is
// defined. A member that could not be created carries the error of its
// creation, which is logged in its debug form and dropped.
struct DeviceServiceParts {
    // Apple devices; on failure the stand-by backend takes the slot. A null
    // handle counts as a failure to load.
    DeviceResult<std::shared_ptr<DeviceBackend>> apple = fail(DeviceError::ffi_not_bundled());
    // Removable volumes ("vol:"). Always present in the program; a null handle
    // leaves the member out (tests only).
    std::shared_ptr<DeviceBackend> storage;
    // Portable devices ("mtp:"); on failure (or null) the member is left out.
    DeviceResult<std::shared_ptr<DeviceBackend>> wpd = fail(DeviceError::ffi("not created"));
    // Null means the real clock and sleeper.
    std::shared_ptr<Clock> clock;
    std::shared_ptr<Sleeper> sleeper;
};

class DeviceService {
  public:
    // `build_device_service`: the record around an already built backend, all
    // tables empty, no sink. Null clock/sleeper mean the real ones.
    DeviceService(std::shared_ptr<DeviceBackend> backend, std::shared_ptr<Clock> clock = nullptr,
                  std::shared_ptr<Sleeper> sleeper = nullptr);
    DeviceService(const DeviceService&) = delete;
    DeviceService& operator=(const DeviceService&) = delete;

    const std::shared_ptr<DeviceBackend>& backend() const { return backend_; }

    // Stores the sink, replacing (and releasing) one set before.
    void set_event_sink(std::shared_ptr<DeviceEventSink> sink);

    // Lists every device, compares the list with `last_seen`, logs arrivals,
    // status, name and transport changes and departures, replaces `last_seen`
    // and reports: per listed device its notices, then at most one
    // `device_change`. The notices and `device_change` are sent after the
    // `last_seen` lock is released. A failed listing changes nothing.
    DeviceResult<std::vector<DeviceInfo>> discover_devices();

    // The name `last_seen` holds for the id.
    std::optional<std::string> last_seen_name(const std::string& id) const;
    // A copy of `last_seen`.
    std::map<std::string, SeenDevice> last_seen() const;

    // Send the notice to the sink, if one is set.
    void notify_needs_trust(const std::string& id, const std::string& name);
    void notify_locked(const std::string& id, const std::string& name);

    // Polls `pairing_state` once a second for up to 60 seconds; pauses in
    // slices of at most 100 ms and notices `cancel_pair` between slices.
    //
    // `also` (here and for downloads and listings): a token of the caller's
    // that cancels the operation as its table token does, even when it fired
    // before the operation registered.
    DeviceResult<PairOutcome> pair_device(const std::string& id, std::stop_token also = {});
    // Writes the file through "<local>.part"; progress goes to the sink at
    // most once per 100 ms and only when the count moved, the final block
    // always.
    DeviceResult<std::uint64_t> download_file_device(const std::string& id,
                                                     const std::string& remote_path,
                                                     const std::filesystem::path& local,
                                                     std::stop_token also = {});
    DeviceResult<std::vector<RemoteAsset>> enumerate_dcim_device(const std::string& id,
                                                                 const ScanProgressFn& progress,
                                                                 std::stop_token also = {});
    // The walk of a transfer, with the caller's token (not a table token).
    DeviceStatus stream_transfer_device(const std::string& id, std::stop_token cancel,
                                        TransferSink& sink);
    DeviceResult<StorageInfo> get_storage_info_device(const std::string& id);

    // Fire the token of a running operation; never fail, never wait.
    void cancel_pair(const std::string& id);
    void cancel_scan(const std::string& id);
    void cancel_download(const std::string& id, const std::string& remote_path);

    // Whether an operation is registered under the key (tests, diagnostics).
    bool has_pair_token(const std::string& id) const;
    bool has_scan_token(const std::string& id) const;
    bool has_download_token(const std::string& id, const std::string& remote_path) const;

  private:
    std::shared_ptr<DeviceEventSink> sink() const;

    std::shared_ptr<DeviceBackend> backend_;
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<Sleeper> sleeper_;

    mutable std::mutex last_seen_mutex_;
    std::map<std::string, SeenDevice> last_seen_;

    mutable std::mutex scan_mutex_;
    std::map<std::string, std::stop_source> scan_tokens_;
    mutable std::mutex pair_mutex_;
    std::map<std::string, std::stop_source> pair_tokens_;
    mutable std::mutex download_mutex_;
    std::map<std::pair<std::string, std::string>, std::stop_source> download_tokens_;

    mutable std::mutex sink_mutex_;
    std::shared_ptr<DeviceEventSink> sink_;
};

// The service record around an already built backend (a composite, or a
// single fake in tests): all tables empty, no sink.
std::shared_ptr<DeviceService> build_device_service(std::shared_ptr<DeviceBackend> backend,
                                                    std::shared_ptr<Clock> clock = nullptr,
                                                    std::shared_ptr<Sleeper> sleeper = nullptr);

// Builds the composite backend from the parts (Apple member or the stand-by
// one, volumes with "vol:", portable devices with "mtp:" when present), logs
// what it chose and wraps it in the service. Never fails; opens no device and
// starts no thread.
std::shared_ptr<DeviceService> new_device_service(DeviceServiceParts parts);

// The device as the latest discovery saw it, for the jobs that work on one
// device: id and remembered name, kind and source from the id's prefix, the
// other fields fixed (usb, connected, not locked, no trust needed). An id the
// latest discovery did not list logs ERROR "udid not in last_seen cache"
// (target "kestrovan_lib::commands") and fails with NotConnected.
DeviceResult<DeviceInfo> resolve_device_key(const DeviceService& service, const std::string& id);

// The progress callback of one single-file download: passes (bytes so far,
// total) to the sink's `transfer_progress` at most once per 100 ms and only
// when the count moved since the last report; a final report (total > 0 and
// bytes >= total) always goes through. Its time counts from 100 ms before its
// creation. Called by the downloading thread only.
class DownloadProgressThrottle {
  public:
    DownloadProgressThrottle(std::shared_ptr<Clock> clock, std::shared_ptr<DeviceEventSink> sink,
                             std::string udid, std::string remote_path);
    void operator()(std::uint64_t bytes, std::uint64_t total);

  private:
    std::shared_ptr<Clock> clock_;
    std::mutex mutex_;  // the report time and count move together
    std::chrono::steady_clock::time_point last_report_at_;
    std::uint64_t last_reported_bytes_ = 0;
    std::shared_ptr<DeviceEventSink> sink_;
    std::string udid_;
    std::string remote_path_;
};

}  // namespace kv
