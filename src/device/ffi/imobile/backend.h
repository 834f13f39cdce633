// The `DeviceBackend` of Apple devices: each slot forwards to its operation in
// protocol.h with the loaded library table.
//
// Ownership: shares the `ImobileApi` (and with it the loaded libraries).
// Threads: stateless beyond the read-only table; any number of calls may run
// at once.
#pragma once

#include <memory>

#include "device/ffi/imobile/loader.h"
#include "device/model/backend.h"

namespace kv::imobile {

class ImobileBackend final : public DeviceBackend {
  public:
    explicit ImobileBackend(std::shared_ptr<const ImobileApi> api);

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
    // refresh_device_list: the common answer (nothing to do).
    std::string name() const override { return "libimobiledevice"; }
    std::string description() const override { return imobile_description(); }

    static std::string imobile_description() { return "libimobiledevice"; }
    const ImobileApi& api() const { return *api_; }

  private:
    std::shared_ptr<const ImobileApi> api_;
};

// The Apple member for the device service: the backend over the libraries
// found around the running program (or in the system), or the loading error
// (the service then puts its stand-by backend in the slot).
DeviceResult<std::shared_ptr<DeviceBackend>> make_imobile_backend();
DeviceResult<std::shared_ptr<DeviceBackend>> make_imobile_backend(const ImobileSearch& search);

}  // namespace kv::imobile
