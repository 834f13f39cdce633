// The backend the device service holds: it gathers the backends of the three
// device families, shows all their devices under one id space and routes each
// call that names a device to the member that owns it, by the id's prefix.
//
// Ownership: holds shared handles to its members. Threads: the member list is
// fixed at construction, so the composite needs no lock; concurrent calls
// reach the members concurrently and each member guards its own state.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/model/backend.h"

namespace kv {

// One member of the composite.
struct BackendEntry {
    std::shared_ptr<DeviceBackend> backend;
    // The id prefix of the member's devices ("vol:", "mtp:"); none for the
    // Apple member.
    std::optional<std::string> prefix;
    // The family the member serves; routing selects by it.
    DeviceSource source = DeviceSource::Ios;
};

// The chosen member and the id in its own form.
struct RoutedId {
    const BackendEntry* entry = nullptr;
    std::string local_id;
};

// Selects the family by the id's first four bytes (exact "vol:"/"mtp:",
// anything else Apple), takes the first entry of that family and strips its
// prefix. No such entry: NotConnected with the id as given.
DeviceResult<RoutedId> route_device_id(const std::vector<BackendEntry>& entries,
                                       const std::string& id);

// The members' names in entry order joined with "; ".
std::string composite_description(const std::vector<BackendEntry>& entries);

class CompositeBackend final : public DeviceBackend {
  public:
    // Entries in the order Apple, volumes, portable devices.
    explicit CompositeBackend(std::vector<BackendEntry> entries);

    // The merged list: Apple devices first, then volumes, then portable
    // devices, each with its prefix; a failing member is skipped with one
    // WARN; an Apple device seen through the portable-device member
    // ("vid_05ac" in its id) is dropped. Never fails.
    DeviceResult<std::vector<DeviceInfo>> list_devices() override;
    DeviceResult<std::vector<RemoteAsset>> enumerate_dcim(const std::string& id,
                                                          std::stop_token cancel,
                                                          const ScanProgressFn& progress) override;
    DeviceResult<PairingState> pairing_state(const std::string& id) override;
    DeviceResult<std::uint64_t> download_file(const std::string& id, const std::string& remote_path,
                                              const std::filesystem::path& target,
                                              const DownloadProgressFn& progress,
                                              std::stop_token cancel) override;
    DeviceResult<StorageInfo> get_storage_info(const std::string& id) override;
    DeviceStatus stream_transfer(const std::string& id, std::stop_token cancel,
                                 TransferSink& sink) override;
    DeviceStatus refresh_device_list(const std::string& id) override;
    std::string name() const override { return "composite"; }
    std::string description() const override;

    const std::vector<BackendEntry>& entries() const { return entries_; }

  private:
    const std::vector<BackendEntry> entries_;
};

}  // namespace kv
