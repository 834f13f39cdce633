/*
 * Records each call made to the two sinks under a mutex, so a test can check afterwards what the
 * device side reported and in which order. The event sink sends its four notifications through one
 * private method, which stores the call beside its text form and then runs the test's hook. The
 * transfer sink takes its answers from settings made before the walk: a skip set, errors per file,
 * finishing files and a failure limit. A streak counter shared by the download, skip and failure
 * callbacks decides when a walk should give up.
 */
#include "mock/device/recording_sinks.h"

#include <fmt/format.h>

#include <system_error>

#include "support/support.h"

namespace kv::test {

// Stores call and text under one lock, so index i in calls() and in texts() means the same call.
// The call is copied, not moved, into the list because the hook still needs it.
void RecordingEventSink::add(Call call, std::string text) {
    std::function<void(const Call&)> hook;
    {
        std::lock_guard g(mutex_);
        calls_.push_back(call);
        texts_.push_back(std::move(text));
        // The hook is copied here and run after the lock is released, so it may itself call
        // calls(), clear() or on_call() without deadlocking on the mutex.
        hook = hook_;
    }
    if (hook) hook(call);
}

void RecordingEventSink::device_change(const std::vector<DeviceInfo>& devices) {
    std::string ids;
    for (const auto& d : devices) {
        if (!ids.empty()) ids += ",";
        ids += d.id;
    }
    add(Call{Kind::Change, devices, {}, {}}, fmt::format("change[{}]", ids));
}

void RecordingEventSink::device_needs_trust(const DeviceNotice& notice) {
    add(Call{Kind::NeedsTrust, {}, notice, {}},
        fmt::format("needs_trust({},{})", notice.udid, notice.name));
}

void RecordingEventSink::device_locked(const DeviceNotice& notice) {
    add(Call{Kind::Locked, {}, notice, {}}, fmt::format("locked({},{})", notice.udid, notice.name));
}

void RecordingEventSink::transfer_progress(const DownloadProgress& progress) {
    add(Call{Kind::Progress, {}, {}, progress},
        fmt::format("progress({},{}/{})", progress.remote_path, progress.bytes_downloaded,
                    progress.total_bytes));
}

std::vector<RecordingEventSink::Call> RecordingEventSink::calls() const {
    std::lock_guard g(mutex_);
    return calls_;
}

std::vector<std::string> RecordingEventSink::texts() const {
    std::lock_guard g(mutex_);
    return texts_;
}

// Forgets the recorded calls but keeps the hook installed.
void RecordingEventSink::clear() {
    std::lock_guard g(mutex_);
    calls_.clear();
    texts_.clear();
}

void RecordingEventSink::on_call(std::function<void(const Call&)> hook) {
    std::lock_guard g(mutex_);
    hook_ = std::move(hook);
}

RecordingTransferSink::RecordingTransferSink(std::filesystem::path temp_dir)
    : temp_dir_(std::move(temp_dir)) {}

// Replaces the whole skip set, whereas finish_at() adds one name per call.
void RecordingTransferSink::skip(std::set<std::string> filenames) {
    std::lock_guard g(mutex_);
    skip_ = std::move(filenames);
}

void RecordingTransferSink::fail_downloaded(const std::string& filename, DeviceError error) {
    std::lock_guard g(mutex_);
    downloaded_errors_.insert_or_assign(filename, std::move(error));
}

void RecordingTransferSink::finish_at(const std::string& filename) {
    std::lock_guard g(mutex_);
    finish_at_.insert(filename);
}

void RecordingTransferSink::set_failure_limit(std::size_t limit) {
    std::lock_guard g(mutex_);
    failure_limit_ = limit;
}

void RecordingTransferSink::progress_tick() {
    std::lock_guard g(mutex_);
    calls_.push_back("tick");
}

bool RecordingTransferSink::should_copy(const RemoteAsset& asset) {
    std::lock_guard g(mutex_);
    calls_.push_back(fmt::format("should_copy({})", asset.filename));
    return skip_.count(asset.filename) == 0;
}

// Only names a path; no file is created here. The counter just goes up, giving t0.tmp, t1.tmp and
// so on, so a name is not reused after its file was deleted.
std::filesystem::path RecordingTransferSink::temp_path() {
    std::lock_guard g(mutex_);
    calls_.push_back("temp_path");
    auto p = temp_dir_ / fmt::format("t{}.tmp", next_temp_++);
    temp_paths_.push_back(p);
    return p;
}

DeviceResult<bool> RecordingTransferSink::file_downloaded(const RemoteAsset& asset,
                                                          const std::filesystem::path& temp) {
    std::lock_guard g(mutex_);
    calls_.push_back(fmt::format("downloaded({})", asset.filename));
    // A completed download ends the failure streak even when an error is scripted for this file
    // below.
    streak_ = 0;
    received_[asset.filename] = read_file(temp);
    // The error code overload keeps a failed delete from throwing into the walk.
    std::error_code ec;
    std::filesystem::remove(temp, ec);
    // Checked after the content was taken, so a file with a scripted error still shows up in
    // received(). The error also wins over finish_at() for the same name.
    if (auto it = downloaded_errors_.find(asset.filename); it != downloaded_errors_.end())
        return fail(it->second);
    return finish_at_.count(asset.filename) != 0;
}

void RecordingTransferSink::file_skipped(const RemoteAsset& asset) {
    std::lock_guard g(mutex_);
    calls_.push_back(fmt::format("skipped({})", asset.filename));
    streak_ = 0;
}

// Answers true once the streak reaches the limit. With limit 3, two failures, a skip and two more
// failures give counts 1, 2, 0, 1, 2 and never true; one further failure makes 3 and ends the
// walk.
bool RecordingTransferSink::file_failed(const RemoteAsset& asset, const std::string& error_text) {
    std::lock_guard g(mutex_);
    calls_.push_back(fmt::format("failed({}: {})", asset.filename, error_text));
    return ++streak_ >= failure_limit_;
}

// Leaves the streak alone: a folder that can't be listed doesn't count as a failed file.
void RecordingTransferSink::listing_failed(const std::string& device_path,
                                           const std::string& error_text) {
    std::lock_guard g(mutex_);
    calls_.push_back(fmt::format("listing_failed({}: {})", device_path, error_text));
}

std::vector<std::string> RecordingTransferSink::calls() const {
    std::lock_guard g(mutex_);
    return calls_;
}

std::map<std::string, std::string> RecordingTransferSink::received() const {
    std::lock_guard g(mutex_);
    return received_;
}

std::vector<std::filesystem::path> RecordingTransferSink::temp_paths() const {
    std::lock_guard g(mutex_);
    return temp_paths_;
}

}  // namespace kv::test
