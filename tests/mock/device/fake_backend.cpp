/*
 * Stands in for a device backend by answering from a script that the test sets up beforehand. The
 * setters store devices, files, errors, progress reports and hooks under one mutex; the backend
 * operations count themselves and then answer from that state. Operations that run hooks copy what
 * they need under the lock and release it first, so a hook may call back into the object.
 * Downloaded bytes reach the disk through a ".part" file that is renamed into place, both for
 * single downloads and for the streamed walk.
 */
#include "mock/device/fake_backend.h"

#include <fcntl.h>
#include <unistd.h>

#include "device/model/walk.h"

namespace kv::test {

// The file name is what follows the last slash: "DCIM/100/a.jpg" gives "a.jpg", a path without a
// slash is used whole, and one ending in a slash gives an empty name. The media type is derived
// from that name, so the extension in the path decides it.
RemoteAsset fake_asset(const std::string& remote_path, std::int64_t bytes, std::int64_t modified_at,
                       const std::string& relative_path) {
    RemoteAsset a;
    a.remote_path = remote_path;
    const auto slash = remote_path.rfind('/');
    a.filename = slash == std::string::npos ? remote_path : remote_path.substr(slash + 1);
    a.bytes = bytes;
    a.modified_at = modified_at;
    a.media_type = media_type_from_extension(a.filename);
    a.relative_path = relative_path;
    return a;
}

// The asset's size is taken from the content, so the listed size and the bytes later written
// agree. The empty last field means that downloading this file does not fail by script.
FakeDeviceFile fake_device_file(const std::string& remote_path, const std::string& content,
                                std::int64_t modified_at) {
    return FakeDeviceFile{
        fake_asset(remote_path, static_cast<std::int64_t>(content.size()), modified_at), content,
        std::nullopt};
}

// Returns the number of bytes written. The part file sits beside the target ("a.jpg" becomes
// "a.jpg.part"), so the rename stays within one folder and the target's name never shows
// half-written content. After a failed write or rename the part file is removed.
DeviceResult<std::uint64_t> write_through_part(const std::filesystem::path& target,
                                               const std::string& content) {
    std::filesystem::path part = target;
    part += ".part";
    // A stale part file is unlinked and the new one created exclusively, so
    // that nothing planted at the name is written through.
    ::unlink(part.c_str());
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(DeviceError::from_io(last_io_error()));
    std::size_t done = 0;
    while (done < content.size()) {
        // A write may take fewer bytes than asked: if 4 of 10 are taken, the next round starts at
        // offset 4 with 6 left. Empty content skips the loop and yields an empty file.
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            // Captured before close and unlink, since either may overwrite errno.
            const IoError err = last_io_error();
            ::close(fd);
            ::unlink(part.c_str());
            return fail(DeviceError::from_io(err));
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Replaces an existing target in one step.
    if (::rename(part.c_str(), target.c_str()) != 0) {
        const IoError err = last_io_error();
        ::unlink(part.c_str());
        return fail(DeviceError::from_io(err));
    }
    return static_cast<std::uint64_t>(content.size());
}

FakeBackend::FakeBackend(std::string name) : name_(std::move(name)) {}

void FakeBackend::set_devices(std::vector<DeviceInfo> devices) {
    std::lock_guard g(mutex_);
    devices_ = std::move(devices);
}
// The error is returned by each later call until it is cleared with nullopt.
void FakeBackend::fail_list_devices(std::optional<DeviceError> error) {
    std::lock_guard g(mutex_);
    list_error_ = std::move(error);
}
void FakeBackend::set_files(std::vector<FakeDeviceFile> files) {
    std::lock_guard g(mutex_);
    files_ = std::move(files);
}
void FakeBackend::fail_enumerate(std::optional<DeviceError> error) {
    std::lock_guard g(mutex_);
    enumerate_error_ = std::move(error);
}
void FakeBackend::set_scan_progress(std::vector<ScanProgress> reports) {
    std::lock_guard g(mutex_);
    scan_progress_ = std::move(reports);
}
// Replaces the answers but does not reset the call count that indexes them. After three earlier
// calls, a new list of two starts at its last answer, not its first.
void FakeBackend::set_pairing_states(std::vector<DeviceResult<PairingState>> answers) {
    std::lock_guard g(mutex_);
    pairing_ = std::move(answers);
}
void FakeBackend::set_storage_info(DeviceResult<StorageInfo> answer) {
    std::lock_guard g(mutex_);
    storage_ = std::move(answer);
}
void FakeBackend::fail_stream(std::optional<DeviceError> error) {
    std::lock_guard g(mutex_);
    stream_error_ = std::move(error);
}
void FakeBackend::set_download_progress(std::vector<ProgressReport> reports) {
    std::lock_guard g(mutex_);
    download_progress_ = std::move(reports);
}
void FakeBackend::on_pairing_state(std::function<void(std::size_t)> hook) {
    std::lock_guard g(mutex_);
    pairing_hook_ = std::move(hook);
}
void FakeBackend::on_download_progress(std::function<void(std::size_t)> hook) {
    std::lock_guard g(mutex_);
    progress_hook_ = std::move(hook);
}
void FakeBackend::on_download(std::function<void(const std::string&, std::stop_token)> hook) {
    std::lock_guard g(mutex_);
    download_hook_ = std::move(hook);
}
void FakeBackend::on_enumerate(std::function<void(std::stop_token)> hook) {
    std::lock_guard g(mutex_);
    enumerate_hook_ = std::move(hook);
}
void FakeBackend::on_walk_file(std::function<void(std::size_t, const RemoteAsset&)> hook) {
    std::lock_guard g(mutex_);
    walk_hook_ = std::move(hook);
}

FakeBackend::Counts FakeBackend::counts() const {
    std::lock_guard g(mutex_);
    return counts_;
}

std::vector<std::pair<std::string, std::string>> FakeBackend::received() const {
    std::lock_guard g(mutex_);
    return received_;
}

// Takes the mutex itself, so callers must not hold it. The member pointer picks which counter to
// raise, and the pair keeps the order in which calls came in.
void FakeBackend::record(const char* op, const std::string& id, std::size_t Counts::*counter) {
    std::lock_guard g(mutex_);
    ++(counts_.*counter);
    received_.emplace_back(op, id);
}

// Returns a copy, so the result stays valid if the file list is replaced once the lock is
// released.
std::optional<FakeDeviceFile> FakeBackend::find_file(const std::string& remote_path) const {
    std::lock_guard g(mutex_);
    for (const auto& f : files_)
        if (f.asset.remote_path == remote_path) return f;
    return std::nullopt;
}

DeviceResult<std::vector<DeviceInfo>> FakeBackend::list_devices() {
    std::lock_guard g(mutex_);
    // Counted here directly: there is no device id to record, so this call does not appear in
    // received().
    ++counts_.list_devices;
    if (list_error_) return fail(*list_error_);
    return devices_;
}

DeviceResult<std::vector<RemoteAsset>> FakeBackend::enumerate_dcim(const std::string& id,
                                                                   std::stop_token cancel,
                                                                   const ScanProgressFn& progress) {
    record("enumerate_dcim", id, &Counts::enumerate_dcim);
    std::function<void(std::stop_token)> hook;
    std::vector<ScanProgress> reports;
    std::optional<DeviceError> error;
    std::vector<RemoteAsset> assets;
    {
        // The script is copied before the hook runs, so files or errors the hook sets apply from
        // the next call on.
        std::lock_guard g(mutex_);
        hook = enumerate_hook_;
        reports = scan_progress_;
        error = enumerate_error_;
        for (const auto& f : files_) assets.push_back(f.asset);
    }
    if (hook) hook(cancel);
    for (const auto& r : reports) {
        if (cancel.stop_requested()) return fail(DeviceError::cancelled());
        if (progress) progress(r);
    }
    // Cancellation wins over a scripted error, and both come after the progress reports. A cancel
    // during the last report is still noticed here.
    if (cancel.stop_requested()) return fail(DeviceError::cancelled());
    if (error) return fail(*error);
    return assets;
}

DeviceResult<PairingState> FakeBackend::pairing_state(const std::string& id) {
    std::size_t call = 0;
    std::function<void(std::size_t)> hook;
    DeviceResult<PairingState> answer = PairingState{};
    {
        std::lock_guard g(mutex_);
        // The old count is this call's zero-based index. It is taken in the same locked section as
        // the answer, so concurrent calls get distinct indexes.
        call = counts_.pairing_state++;
        received_.emplace_back("pairing_state", id);
        hook = pairing_hook_;
        // The last answer repeats once the list runs out: with two answers, calls 0, 1, 2 get
        // answers 0, 1, 1. With none set, a default PairingState is returned.
        if (!pairing_.empty()) answer = pairing_[std::min(call, pairing_.size() - 1)];
    }
    if (hook) hook(call);
    return answer;
}

DeviceResult<std::uint64_t> FakeBackend::download_file(const std::string& id,
                                                       const std::string& remote_path,
                                                       const std::filesystem::path& target,
                                                       const DownloadProgressFn& progress,
                                                       std::stop_token cancel) {
    record("download_file", id, &Counts::download_file);
    std::function<void(const std::string&, std::stop_token)> hook;
    std::function<void(std::size_t)> progress_hook;
    std::optional<std::vector<ProgressReport>> reports;
    {
        std::lock_guard g(mutex_);
        hook = download_hook_;
        progress_hook = progress_hook_;
        reports = download_progress_;
    }
    if (hook) hook(remote_path, cancel);
    // Looked up after the hook, so a hook that replaces the files affects this very download.
    auto file = find_file(remote_path);
    if (!file) return fail(DeviceError::ffi("no such file: " + remote_path));
    if (file->download_error) return fail(*file->download_error);
    const auto size = static_cast<std::uint64_t>(file->content.size());
    // Without scripted reports there are two, start and end: for 5 bytes, 0 of 5 and then 5 of 5.
    if (!reports) reports = std::vector<ProgressReport>{{0, size}, {size, size}};
    for (std::size_t i = 0; i < reports->size(); ++i) {
        if (cancel.stop_requested()) return fail(DeviceError::cancelled());
        // Runs before the matching report. If it requests a stop at index i, report i is still
        // delivered and the check after it ends the download with nothing written.
        if (progress_hook) progress_hook(i);
        if (progress) progress((*reports)[i].bytes, (*reports)[i].total);
    }
    if (cancel.stop_requested()) return fail(DeviceError::cancelled());
    return write_through_part(target, file->content);
}

DeviceResult<StorageInfo> FakeBackend::get_storage_info(const std::string& id) {
    // Must come before the guard below, because record locks the same mutex.
    record("get_storage_info", id, &Counts::get_storage_info);
    std::lock_guard g(mutex_);
    return storage_;
}

DeviceStatus FakeBackend::stream_transfer(const std::string& id, std::stop_token cancel,
                                          TransferSink& sink) {
    record("stream_transfer", id, &Counts::stream_transfer);
    std::vector<FakeDeviceFile> files;
    std::optional<DeviceError> error;
    std::function<void(std::size_t, const RemoteAsset&)> hook;
    {
        std::lock_guard g(mutex_);
        files = files_;
        error = stream_error_;
        hook = walk_hook_;
    }
    // A scripted stream error ends the call before the sink hears anything.
    if (error) return fail(*error);
    sink.progress_tick();  // the listing is complete

    // Walks file by file (not through walk_listing) so the hook and the
    // scripted failure are those of the file being walked.
    for (std::size_t i = 0; i < files.size(); ++i) {
        const FakeDeviceFile& f = files[i];
        // Captures this round's file and index by reference, so it is only valid while
        // walk_one_file runs for this file. The hook comes first, then the file's scripted error,
        // then the stop check, so a stop requested by the hook prevents the write unless the file
        // was set to fail.
        const WalkDownloadFn download = [&](const RemoteAsset& asset,
                                            const std::filesystem::path& temp,
                                            std::stop_token token) -> DeviceResult<std::uint64_t> {
            if (hook) hook(i, asset);
            if (f.download_error) return fail(*f.download_error);
            if (token.stop_requested()) return fail(DeviceError::cancelled());
            return write_through_part(temp, f.content);
        };
        auto step = walk_one_file(f.asset, cancel, sink, download);
        if (!step) return fail(std::move(step.error()));
        // Finish ends the walk early but as a success; the remaining files are not visited.
        if (*step == WalkStep::Finish) return {};
    }
    return {};
}

DeviceStatus FakeBackend::refresh_device_list(const std::string& id) {
    record("refresh_device_list", id, &Counts::refresh_device_list);
    return {};
}

}  // namespace kv::test
