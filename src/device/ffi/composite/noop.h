// The stand-by backend that takes the Apple member's place when the Apple
// libraries cannot be loaded: it lists nothing and refuses downloads and
// storage figures, so the rest of the program runs unchanged. No state;
// safe from any thread.
#pragma once

#include "device/model/backend.h"

namespace kv {

class NoopBackend final : public DeviceBackend {
  public:
    DeviceResult<std::vector<DeviceInfo>> list_devices() override { return {}; }
    DeviceResult<std::vector<RemoteAsset>> enumerate_dcim(const std::string&, std::stop_token,
                                                          const ScanProgressFn&) override {
        return {};
    }
    // pairing_state, refresh_device_list: the common answers.
    DeviceResult<std::uint64_t> download_file(const std::string&, const std::string&,
                                              const std::filesystem::path&,
                                              const DownloadProgressFn&, std::stop_token) override {
        return fail(DeviceError::ffi_not_bundled());
    }
    DeviceResult<StorageInfo> get_storage_info(const std::string&) override {
        return fail(DeviceError::ffi_not_bundled());
    }
    DeviceStatus stream_transfer(const std::string&, std::stop_token, TransferSink&) override {
        return {};
    }
    std::string name() const override { return "noop"; }
    std::string description() const override { return "noop"; }
};

}  // namespace kv
