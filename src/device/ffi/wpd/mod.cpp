/*
 * Lists the portable devices, opens them, and hands scans and downloads on to the functions that
 * walk and copy. Platform errors met here become a DeviceError carrying readable text, with a
 * device held by another program reported as gone. The cache is two independent tables, so filling
 * in object ids and marking a device as scanned are separate steps for the caller to order. The
 * open channel joins a short-lived thread to one waiter: both ends share a State whose mutex
 * guards the message slot and two "gone" flags, so either side may leave first.
 */
#include "device/ffi/wpd/mod.h"

#include <fmt/format.h>

#include <condition_variable>

#include "device/ffi/wpd/download.h"
#include "device/ffi/wpd/scan.h"
#include "device/ffi/wpd/text.h"
#include "lib/log/log.h"

namespace kv {

// The view is shortened, not the description itself. "Access denied.\r\n" with code 0x80070005
// gives "Access denied. (0x80070005)"; a description of white space alone gives just the code.
std::string wpd_error_text(const mtp::PlatformError& e) {
    std::string_view d = e.description;
    while (!d.empty() &&
           (d.back() == ' ' || d.back() == '\t' || d.back() == '\r' || d.back() == '\n'))
        d.remove_suffix(1);
    if (d.empty()) return fmt::format("0x{:08X}", e.code);
    return fmt::format("{} (0x{:08X})", d, e.code);
}

// ---- cache ------------------------------------------------------------------

std::string WpdTransferCache::key(const std::string& device_id, const std::string& remote_path) {
    std::string k;
    k.reserve(device_id.size() + 1 + remote_path.size());
    k += device_id;
    // Keeps ("ab", "c") and ("a", "bc") apart. It has to be pushed as a character: appending the
    // literal "\0" would add nothing, since a C string ends there.
    k.push_back('\0');
    k += remote_path;
    return k;
}

std::optional<std::string> WpdTransferCache::object_id(const std::string& device_id,
                                                       const std::string& remote_path) const {
    // Built before the lock is taken, so the allocation does not lengthen the time other threads
    // wait. The id is returned as a copy and stays valid after a later insert.
    const std::string k = key(device_id, remote_path);
    std::lock_guard g(object_ids_mutex_);
    auto it = object_ids_.find(k);
    if (it == object_ids_.end()) return std::nullopt;
    return it->second;
}

void WpdTransferCache::insert(const std::string& device_id,
                              const std::vector<std::pair<std::string, std::string>>& pairs) {
    // Held for the whole batch, so a lookup sees none of a listing's pairs or all of them.
    std::lock_guard g(object_ids_mutex_);
    for (const auto& [remote, object] : pairs)
        object_ids_.insert_or_assign(key(device_id, remote), object);
}

void WpdTransferCache::mark_scanned(const std::string& device_id) {
    std::lock_guard g(scanned_mutex_);
    scanned_devices_.insert(device_id);
}

bool WpdTransferCache::scanned(const std::string& device_id) const {
    std::lock_guard g(scanned_mutex_);
    return scanned_devices_.count(device_id) != 0;
}

std::size_t WpdTransferCache::size() const {
    std::lock_guard g(object_ids_mutex_);
    return object_ids_.size();
}

// ---- listing, open, refresh -------------------------------------------------

DeviceResult<std::vector<DeviceInfo>> wpd_list_devices(mtp::PortableDevices& platform) {
    auto manager = platform.manager();
    if (!manager) return fail(DeviceError::ffi("wpd manager: " + wpd_error_text(manager.error())));
    auto ids = (*manager)->list_ids();
    if (!ids) return fail(DeviceError::ffi("wpd GetDevices: " + wpd_error_text(ids.error())));

    std::vector<DeviceInfo> devices;
    devices.reserve(ids->size());
    for (const auto& raw : *ids) {
        // An unusable id drops that one entry; the other devices are still listed.
        if (!raw || !wpd_text::is_valid_text(*raw) || raw->empty()) continue;
        DeviceInfo info;
        info.id = *raw;
        std::string name;
        // A name that cannot be read is no error: the device is listed under the placeholder. A
        // blank name ends the same way.
        if (auto friendly = (*manager)->friendly_name(*raw)) {
            std::string_view n = *friendly;
            // Cut at the first NUL before the conversion, so padding after the name does not reach
            // the page.
            if (auto nul = n.find('\0'); nul != std::string_view::npos) n = n.substr(0, nul);
            name = wpd_text::to_text_lossy(n);
            if (wpd_text::is_blank(name)) name.clear();
        }
        info.name = name.empty() ? std::string(kWpdNoName) : std::move(name);
        // From here on the values are fixed, not asked of the device: a camera is listed as a
        // Phone too.
        info.kind = DeviceKind::Phone;
        info.source = DeviceSource::Mtp;
        info.transport = Transport::Usb;
        info.connection_status = ConnectionStatus::Connected;
        info.is_locked = false;
        info.requires_user_trust = false;
        devices.push_back(std::move(info));
    }
    log::debug(kWpdLogTarget, "wpd: enumerated MTP devices", {log::f("count", devices.size())});
    return devices;
}

DeviceStatus wpd_refresh_device_list(mtp::PortableDevices& platform) {
    auto manager = platform.manager();
    if (!manager)
        return fail(DeviceError::ffi("wpd manager (reset): " + wpd_error_text(manager.error())));
    if (auto r = (*manager)->refresh(); !r)
        return fail(DeviceError::ffi("wpd RefreshDeviceList: " + wpd_error_text(r.error())));
    log::debug(kWpdLogTarget, "wpd: refreshed device list (session reset)");
    return {};
}

mtp::Result<std::unique_ptr<mtp::Device>> wpd_open_device(mtp::PortableDevices& platform,
                                                          const std::string& id) {
    auto device = platform.open(id, kWpdClientName);
    // A success that holds a null pointer becomes an error with code 0, so callers may use the
    // device after testing the result alone.
    if (device && !*device) return fail(mtp::PlatformError{0, {}});
    return device;
}

namespace {

// A device held by another program is named as such, whichever operation
// tried to open it.
std::optional<DeviceError> busy_error(const std::string& id, const mtp::PlatformError& e) {
    // Only the busy code is handled here; nullopt leaves the wording of other errors to the
    // caller.
    if (e.code != mtp::kDeviceBusy) return std::nullopt;
    return DeviceError::device_gone(
        fmt::format("MTP device {} unavailable: {}", id, e.description));
}

}  // namespace

DeviceError wpd_open_error(const std::string& id, const mtp::PlatformError& e) {
    if (auto busy = busy_error(id, e)) return *busy;
    return DeviceError::ffi("wpd open: " + wpd_error_text(e));
}

// ---- the open thread and its channel ----------------------------------------

struct WpdOpenChannel::State {
    // Guards the three fields below. The condition variable is signalled for a message and for a
    // departed sender, but not for a departed receiver, because a sender does not wait.
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<WpdOpenMessage> message;
    bool sender_gone = false;
    bool receiver_gone = false;
};

std::pair<WpdOpenChannel::Sender, WpdOpenChannel::Receiver> WpdOpenChannel::make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
}

WpdOpenChannel::Sender::~Sender() {
    // A moved-from Sender has no state and must not close the channel: make() and the hand-over to
    // the thread both move it.
    if (!state_) return;
    {
        // Set under the lock, so a receiver that has just tested the flag and is about to wait
        // cannot miss the wake-up.
        std::lock_guard g(state_->mutex);
        state_->sender_gone = true;
    }
    state_->cv.notify_all();
}

bool WpdOpenChannel::Sender::send(WpdOpenMessage message) {
    {
        std::lock_guard g(state_->mutex);
        // The slot holds one message: a send while it is still full fails just as one without a
        // receiver does.
        if (!state_->receiver_gone && !state_->message) {
            state_->message = std::move(message);
            state_->cv.notify_all();
            return true;
        }
    }
    // Nobody waits any more: dropping the message here releases the device.
    return false;
}

WpdOpenChannel::Receiver::~Receiver() {
    if (!state_) return;
    // Declared before the guard so that it is destroyed after the unlock: releasing an opened
    // device does not happen under the mutex.
    std::optional<WpdOpenMessage> orphan;
    std::lock_guard g(state_->mutex);
    // Flag and slot change under one lock: a send either came earlier and is freed here, or sees
    // the flag and is refused.
    state_->receiver_gone = true;
    orphan.swap(state_->message);
}

std::optional<WpdOpenMessage> WpdOpenChannel::Receiver::receive_for(Millis limit,
                                                                    const WpdTiming& timing) {
    const auto deadline = timing.clock->steady_now() + limit;
    std::unique_lock lock(state_->mutex);
    for (;;) {
        // Tested before sender_gone and the deadline: the open thread sends and then drops its
        // Sender, so both can be true on waking, and the message must win.
        if (state_->message) {
            std::optional<WpdOpenMessage> out;
            out.swap(state_->message);
            return out;
        }
        if (state_->sender_gone) return std::nullopt;
        const auto now = timing.clock->steady_now();
        if (now >= deadline) return std::nullopt;
        // Rounded up, since a remainder below one tick would otherwise become a wait of 0 and spin
        // until the deadline. The loop tests everything again after an early wake-up.
        timing.waiter->wait_for(lock, state_->cv, std::chrono::ceil<Millis>(deadline - now));
    }
}

// Takes its arguments by value, so the platform stays alive even when the waiter has given up.
// Destroying `sender` at the end marks the channel as closed.
void wpd_open_thread(std::shared_ptr<mtp::PortableDevices> platform, std::string id,
                     WpdOpenChannel::Sender sender) {
    auto opened = wpd_open_device(*platform, id);
    if (opened) {
        // The answer can be ignored: a refused message is destroyed inside send, and the device
        // with it.
        sender.send(std::move(*opened));
        return;
    }
    if (auto busy = busy_error(id, opened.error())) {
        sender.send(fail(std::move(*busy)));
        return;
    }
    sender.send(fail(DeviceError::device_gone(
        fmt::format("MTP device {} unavailable: {}", id, wpd_error_text(opened.error())))));
}

// ---- the backend ------------------------------------------------------------

WpdBackend::WpdBackend(std::shared_ptr<mtp::PortableDevices> platform, WpdTiming timing)
    : platform_(std::move(platform)), timing_(std::move(timing)) {}

DeviceResult<std::vector<DeviceInfo>> WpdBackend::list_devices() {
    return wpd_list_devices(*platform_);
}

DeviceResult<std::vector<RemoteAsset>> WpdBackend::enumerate_dcim(const std::string& id,
                                                                  std::stop_token cancel,
                                                                  const ScanProgressFn& progress) {
    return wpd_enumerate_dcim(*this, id, std::move(cancel), progress);
}

DeviceResult<PairingState> WpdBackend::pairing_state(const std::string& id) {
    return DeviceBackend::pairing_state(id);
}

DeviceResult<std::uint64_t> WpdBackend::download_file(const std::string& id,
                                                      const std::string& remote_path,
                                                      const std::filesystem::path& target,
                                                      const DownloadProgressFn& progress,
                                                      std::stop_token cancel) {
    return wpd_download_file(*this, id, remote_path, target, progress, std::move(cancel));
}

DeviceResult<StorageInfo> WpdBackend::get_storage_info(const std::string&) {
    return StorageInfo{};
}

DeviceStatus WpdBackend::stream_transfer(const std::string& id, std::stop_token cancel,
                                         TransferSink& sink) {
    return wpd_stream_transfer(*this, id, std::move(cancel), sink);
}

// The id is unused because the refresh covers the platform's whole device list.
DeviceStatus WpdBackend::refresh_device_list(const std::string&) {
    return wpd_refresh_device_list(*platform_);
}

DeviceResult<std::shared_ptr<WpdBackend>> new_wpd_backend(
    std::shared_ptr<mtp::PortableDevices> platform, WpdTiming timing) {
    // Refused here because the backend's operations dereference the platform without testing it.
    if (!platform) return fail(DeviceError::ffi("wpd: no portable-device platform"));
    return std::make_shared<WpdBackend>(std::move(platform), std::move(timing));
}

}  // namespace kv
