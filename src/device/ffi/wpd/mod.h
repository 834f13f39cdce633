// The portable-device backend: phones and cameras that speak MTP, reached
// through the portable-device platform layer (platform/mtp).
//
// No device stays open between operations: each operation opens the device,
// uses it and releases it before it returns. The only state that outlives an
// operation is the `WpdTransferCache`.
//
// Threads: one backend serves the whole process; its operations may run at
// the same time on different threads. The cache's two tables each have their
// own lock, never held together, never across a device call or a scan.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "device/ffi/wpd/timing.h"
#include "device/model/backend.h"
#include "platform/mtp/portable_device.h"

namespace kv {

inline constexpr const char* kWpdLogTarget = "kestrovan_lib::device::ffi::wpd";
// The name the program announces itself with when it opens a device.
inline constexpr const char* kWpdClientName = "Kestrovan";
inline constexpr const char* kWpdNoName = "MTP Device";

// "description (0x80004005)" with the description's trailing white space
// removed, or "0x80004005" alone when there is no description.
std::string wpd_error_text(const mtp::PlatformError& e);

// Maps a device's files to their object ids so that a single download need
// not search the device. Filled only by a full listing and by the cold-cache
// build of a download; never pruned while the process runs.
class WpdTransferCache {
  public:
    // The key: device id, U+0000, remotePath.
    static std::string key(const std::string& device_id, const std::string& remote_path);

    std::optional<std::string> object_id(const std::string& device_id,
                                         const std::string& remote_path) const;
    // (remotePath, object id) pairs of one device; a later pair replaces an
    // earlier one with the same key.
    void insert(const std::string& device_id,
                const std::vector<std::pair<std::string, std::string>>& pairs);
    void mark_scanned(const std::string& device_id);
    bool scanned(const std::string& device_id) const;
    std::size_t size() const;

  private:
    mutable std::mutex object_ids_mutex_;
    std::unordered_map<std::string, std::string> object_ids_;
    mutable std::mutex scanned_mutex_;
    std::unordered_set<std::string> scanned_devices_;
};

class WpdBackend final : public DeviceBackend {
  public:
    WpdBackend(std::shared_ptr<mtp::PortableDevices> platform, WpdTiming timing);

    DeviceResult<std::vector<DeviceInfo>> list_devices() override;
    DeviceResult<std::vector<RemoteAsset>> enumerate_dcim(const std::string& id,
                                                          std::stop_token cancel,
                                                          const ScanProgressFn& progress) override;
    DeviceResult<PairingState> pairing_state(const std::string& id) override;
    DeviceResult<std::uint64_t> download_file(const std::string& id, const std::string& remote_path,
                                              const std::filesystem::path& target,
                                              const DownloadProgressFn& progress,
                                              std::stop_token cancel) override;
    // All fields absent, for every id; touches no device.
    DeviceResult<StorageInfo> get_storage_info(const std::string& id) override;
    DeviceStatus stream_transfer(const std::string& id, std::stop_token cancel,
                                 TransferSink& sink) override;
    DeviceStatus refresh_device_list(const std::string& id) override;
    std::string name() const override { return "wpd"; }
    std::string description() const override { return "wpd"; }

    WpdTransferCache& cache() { return cache_; }
    const WpdTiming& timing() const { return timing_; }
    const std::shared_ptr<mtp::PortableDevices>& platform() const { return platform_; }

  private:
    std::shared_ptr<mtp::PortableDevices> platform_;
    WpdTiming timing_;
    WpdTransferCache cache_;
};

// Builds the backend; opens no device. Fails only without a platform.
DeviceResult<std::shared_ptr<WpdBackend>> new_wpd_backend(
    std::shared_ptr<mtp::PortableDevices> platform, WpdTiming timing = {});

DeviceResult<std::vector<DeviceInfo>> wpd_list_devices(mtp::PortableDevices& platform);
DeviceStatus wpd_refresh_device_list(mtp::PortableDevices& platform);
mtp::Result<std::unique_ptr<mtp::Device>> wpd_open_device(mtp::PortableDevices& platform,
                                                          const std::string& id);
// The error of a listing or walk whose open failed: Ffi "wpd open: {}", or
// DeviceGone for a device another program holds.
DeviceError wpd_open_error(const std::string& id, const mtp::PlatformError& e);

// The one-message channel between the open thread and the download waiting
// for it. The message is freed (releasing an opened device) by whichever side
// lets go last, so a late open is never leaked.
using WpdOpenMessage = DeviceResult<std::unique_ptr<mtp::Device>>;

class WpdOpenChannel {
  public:
    struct State;
    class Sender {
      public:
        explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&&) noexcept = default;
        ~Sender();
        // False when the receiver is gone: the message is dropped here.
        bool send(WpdOpenMessage message);

      private:
        std::shared_ptr<State> state_;
    };
    class Receiver {
      public:
        explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        ~Receiver();
        // The message, or nullopt when `limit` passed or the sender went away
        // without sending.
        std::optional<WpdOpenMessage> receive_for(Millis limit, const WpdTiming& timing);

      private:
        std::shared_ptr<State> state_;
    };
    static std::pair<Sender, Receiver> make();
};

// The body of the short-lived thread that opens a device for a single-file
// download: opens it and sends the device, or DeviceGone
// "MTP device {} unavailable: {}".
void wpd_open_thread(std::shared_ptr<mtp::PortableDevices> platform, std::string id,
                     WpdOpenChannel::Sender sender);

}  // namespace kv
