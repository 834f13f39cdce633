// Recording doubles of the two sinks of the device side.
//
// `RecordingEventSink` records every `DeviceEventSink` call in order; each
// call is also written as a short text ("change[A,B]", "needs_trust(A,Name)",
// "locked(A,Name)", "progress(remote,400/1000)") so tests compare sequences.
//
// `RecordingTransferSink` plays the transfer side of a streaming walk: it
// answers `should_copy` from a skip list, takes downloaded files over (reads
// and deletes them), counts a failure streak like the transfer run, and can
// be told to fail or finish at a given file.
//
// Threads: both are safe to call from any thread (one mutex each, released
// before a hook runs).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "device/model/backend.h"
#include "device/service.h"

namespace kv::test {

class RecordingEventSink : public DeviceEventSink {
  public:
    enum class Kind { Change, NeedsTrust, Locked, Progress };
    struct Call {
        Kind kind;
        std::vector<DeviceInfo> devices;  // Change
        DeviceNotice notice;              // NeedsTrust, Locked
        DownloadProgress progress;        // Progress
    };

    void device_change(const std::vector<DeviceInfo>& devices) override;
    void device_needs_trust(const DeviceNotice& notice) override;
    void device_locked(const DeviceNotice& notice) override;
    void transfer_progress(const DownloadProgress& progress) override;

    std::vector<Call> calls() const;
    std::vector<std::string> texts() const;
    void clear();
    // Runs after each call is recorded (outside the lock).
    void on_call(std::function<void(const Call&)> hook);

  private:
    void add(Call call, std::string text);

    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::vector<std::string> texts_;
    std::function<void(const Call&)> hook_;
};

class RecordingTransferSink : public TransferSink {
  public:
    // Temporary paths are "<temp_dir>/t<n>.tmp".
    explicit RecordingTransferSink(std::filesystem::path temp_dir);

    // Files (by filename) for which should_copy answers false.
    void skip(std::set<std::string> filenames);
    // file_downloaded answers this error for the named file.
    void fail_downloaded(const std::string& filename, DeviceError error);
    // file_downloaded answers true (end the walk) for the named file.
    void finish_at(const std::string& filename);
    // file_failed answers true at this many failures in a row (default 3).
    void set_failure_limit(std::size_t limit);

    void progress_tick() override;
    bool should_copy(const RemoteAsset& asset) override;
    std::filesystem::path temp_path() override;
    DeviceResult<bool> file_downloaded(const RemoteAsset& asset,
                                       const std::filesystem::path& temp) override;
    void file_skipped(const RemoteAsset& asset) override;
    bool file_failed(const RemoteAsset& asset, const std::string& error_text) override;
    void listing_failed(const std::string& device_path, const std::string& error_text) override;

    // "tick", "should_copy(a.jpg)", "temp_path", "downloaded(a.jpg)",
    // "skipped(a.jpg)", "failed(a.jpg: <text>)",
    // "listing_failed(/DCIM/100X: <text>)".
    std::vector<std::string> calls() const;
    // Content of each file taken over, by filename.
    std::map<std::string, std::string> received() const;
    std::vector<std::filesystem::path> temp_paths() const;

  private:
    const std::filesystem::path temp_dir_;
    mutable std::mutex mutex_;
    std::set<std::string> skip_;
    std::map<std::string, DeviceError> downloaded_errors_;
    std::set<std::string> finish_at_;
    std::size_t failure_limit_ = 3;
    std::size_t streak_ = 0;
    std::size_t next_temp_ = 0;
    std::vector<std::string> calls_;
    std::map<std::string, std::string> received_;
    std::vector<std::filesystem::path> temp_paths_;
};

}  // namespace kv::test
