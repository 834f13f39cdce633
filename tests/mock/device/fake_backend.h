// A scripted `DeviceBackend` for tests: answers from a script set by the
// test, counts calls, records the ids it receives, and takes injected
// failures and hooks (to advance a fake clock, fire a token "during" an
// operation, or hold a call open on a real thread).
//
// Threads: every method may be called from any thread; the script is under
// one mutex, released before any hook, callback or sink is called.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device/model/backend.h"

namespace kv::test {

// One camera file of the fake device.
struct FakeDeviceFile {
    RemoteAsset asset;
    std::string content;
    // When set, downloading this file fails with it (single download and walk).
    std::optional<DeviceError> download_error;
};

// A RemoteAsset with the media kind taken from the name.
RemoteAsset fake_asset(const std::string& remote_path, std::int64_t bytes,
                       std::int64_t modified_at = 0, const std::string& relative_path = "");
// A file whose content is `content` (its `bytes` is the content's size).
FakeDeviceFile fake_device_file(const std::string& remote_path, const std::string& content,
                                std::int64_t modified_at = 0);

// One progress report of a scripted download.
struct ProgressReport {
    std::uint64_t bytes = 0;
    std::uint64_t total = 0;
};

class FakeBackend : public DeviceBackend {
  public:
    explicit FakeBackend(std::string name = "fake");

    // --- script ---
    void set_devices(std::vector<DeviceInfo> devices);
    // While set, list_devices fails with it.
    void fail_list_devices(std::optional<DeviceError> error);
    void set_files(std::vector<FakeDeviceFile> files);
    // While set, enumerate_dcim fails with it (after the progress reports).
    void fail_enumerate(std::optional<DeviceError> error);
    // Progress reports enumerate_dcim makes before answering.
    void set_scan_progress(std::vector<ScanProgress> reports);
    // pairing_state answers these in turn; the last one repeats. Default:
    // not locked, no trust needed.
    void set_pairing_states(std::vector<DeviceResult<PairingState>> answers);
    void set_storage_info(DeviceResult<StorageInfo> answer);
    // While set, stream_transfer fails with it at once, walking nothing.
    void fail_stream(std::optional<DeviceError> error);
    // The progress reports of download_file; default (0, size), (size, size).
    void set_download_progress(std::vector<ProgressReport> reports);

    // --- hooks (called without the script lock) ---
    // Before each pairing_state answer, with the 0-based call number.
    void on_pairing_state(std::function<void(std::size_t call)> hook);
    // Before each progress report of download_file, with its index.
    void on_download_progress(std::function<void(std::size_t index)> hook);
    // At the start of each download_file, with the remote path and token.
    void on_download(std::function<void(const std::string& remote, std::stop_token)> hook);
    // At the start of each enumerate_dcim, with the token.
    void on_enumerate(std::function<void(std::stop_token)> hook);
    // Before the walk downloads a file, with its 0-based index in the walk.
    void on_walk_file(std::function<void(std::size_t index, const RemoteAsset&)> hook);

    // --- observations ---
    struct Counts {
        std::size_t list_devices = 0;
        std::size_t enumerate_dcim = 0;
        std::size_t pairing_state = 0;
        std::size_t download_file = 0;
        std::size_t get_storage_info = 0;
        std::size_t stream_transfer = 0;
        std::size_t refresh_device_list = 0;
    };
    Counts counts() const;
    // (operation, id) of every call that names a device, in call order.
    std::vector<std::pair<std::string, std::string>> received() const;

    // --- DeviceBackend ---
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
    std::string name() const override { return name_; }
    std::string description() const override { return name_; }

  private:
    void record(const char* op, const std::string& id, std::size_t Counts::*counter);
    std::optional<FakeDeviceFile> find_file(const std::string& remote_path) const;

    const std::string name_;
    mutable std::mutex mutex_;
    std::vector<DeviceInfo> devices_;
    std::optional<DeviceError> list_error_;
    std::vector<FakeDeviceFile> files_;
    std::optional<DeviceError> enumerate_error_;
    std::vector<ScanProgress> scan_progress_;
    std::vector<DeviceResult<PairingState>> pairing_;
    DeviceResult<StorageInfo> storage_ = StorageInfo{};
    std::optional<DeviceError> stream_error_;
    std::optional<std::vector<ProgressReport>> download_progress_;
    std::function<void(std::size_t)> pairing_hook_;
    std::function<void(std::size_t)> progress_hook_;
    std::function<void(const std::string&, std::stop_token)> download_hook_;
    std::function<void(std::stop_token)> enumerate_hook_;
    std::function<void(std::size_t, const RemoteAsset&)> walk_hook_;
    Counts counts_;
    std::vector<std::pair<std::string, std::string>> received_;
};

// Writes `content` to "<target>.part" and renames it over `target`, as a
// backend's download does. An I/O failure becomes DeviceError::Io.
DeviceResult<std::uint64_t> write_through_part(const std::filesystem::path& target,
                                               const std::string& content);

}  // namespace kv::test
