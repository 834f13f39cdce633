// The interface of one device transport, and the sink a streaming walk
// reports to.
//
// Threads: one instance of each backend serves the whole process; the poll
// loop, the dispatcher thread and blocking jobs call it concurrently, also for
// the same device, so implementations guard their own state. Callbacks and the
// sink are called on the thread that runs the operation, one call at a time.
//
// Cancellation: a `std::stop_token`; the operation checks it at the points its
// backend defines and then fails with `DeviceError::Cancelled`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/expected.h"
#include "device/model/device_error.h"
#include "device/model/types.h"

namespace kv {

using ScanProgressFn = std::function<void(const ScanProgress&)>;
// (bytes so far, total bytes)
using DownloadProgressFn = std::function<void(std::uint64_t, std::uint64_t)>;

template <class T>
using DeviceResult = Expected<T, DeviceError>;
using DeviceStatus = Expected<void, DeviceError>;

// Implemented by the transfer run. Called on the walking thread only.
class TransferSink {
  public:
    virtual ~TransferSink() = default;
    // The listing made progress; nothing to act on.
    virtual void progress_tick() = 0;
    // True: download the file. False: do not, and report it with file_skipped.
    virtual bool should_copy(const RemoteAsset& asset) = 0;
    // A fresh temporary path for the next download.
    virtual std::filesystem::path temp_path() = 0;
    // The sink has taken the downloaded file over. An error ends the walk with
    // it; true ends the walk at once with success; false goes on.
    virtual DeviceResult<bool> file_downloaded(const RemoteAsset& asset,
                                               const std::filesystem::path& temp) = 0;
    virtual void file_skipped(const RemoteAsset& asset) = 0;
    // The download passed the file's bytes through a buffer and hashed them
    // on the way: the BLAKE3 hex text of the file now at `temp`, told before
    // its file_downloaded so that nothing reads the file again for it.
    virtual void content_hashed(const std::filesystem::path& temp, const std::string& blake3_hex) {
        (void)temp;
        (void)blake3_hex;
    }
    // True: the failures have become too many and the walk must end with
    // DeviceGone(kTooManyConsecutiveFailures).
    virtual bool file_failed(const RemoteAsset& asset, const std::string& error_text) = 0;
    // A folder or file the listing could not read in full, after the
    // backend's own retries: the run names it (its device path, "/"-separated)
    // among its failed items, so that a run that missed part of the device
    // never reads as complete, and the walk goes on with what it could list.
    // It never counts toward the consecutive file failures: a folder that
    // cannot be read says nothing about the files that follow it.
    virtual void listing_failed(const std::string& device_path, const std::string& error_text) = 0;
    // `text` as the user may see it: the paths `temp_path` hands out may be
    // reachable only inside this process (through a held descriptor), and a
    // backend's error names them; every text of the walk that is shown or
    // logged goes through here first.
    virtual std::string shown_text(std::string text) const { return text; }
};

class DeviceBackend {
  public:
    virtual ~DeviceBackend() = default;
    virtual DeviceResult<std::vector<DeviceInfo>> list_devices() = 0;
    virtual DeviceResult<std::vector<RemoteAsset>> enumerate_dcim(
        const std::string& id, std::stop_token cancel, const ScanProgressFn& progress) = 0;
    // Common answer: not locked, no trust needed.
    virtual DeviceResult<PairingState> pairing_state(const std::string& id);
    // Writes through "<target>.part", renamed over the target when complete.
    virtual DeviceResult<std::uint64_t> download_file(const std::string& id,
                                                      const std::string& remote_path,
                                                      const std::filesystem::path& target,
                                                      const DownloadProgressFn& progress,
                                                      std::stop_token cancel) = 0;
    virtual DeviceResult<StorageInfo> get_storage_info(const std::string& id) = 0;
    virtual DeviceStatus stream_transfer(const std::string& id, std::stop_token cancel,
                                         TransferSink& sink) = 0;
    // Common answer: success without doing anything.
    virtual DeviceStatus refresh_device_list(const std::string& id);
    virtual std::string name() const = 0;
    virtual std::string description() const = 0;
};

}  // namespace kv
