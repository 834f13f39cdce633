/*
 * Keeps a call log and a table of failures by path, both under one mutex.
 */
#include "platform/fs/fake_file_times.h"

namespace kv::fileops {

Expected<void, FileTimesError> FakeFileTimes::set_times(const std::filesystem::path& path,
                                                        const FileTimeValues& times) {
    std::lock_guard g(mutex_);
    // Recorded before the failure lookup, so refused requests appear in the log too.
    calls_.push_back({path, times});
    if (auto it = failures_.find(path); it != failures_.end()) return fail(it->second);
    return {};
}

void FakeFileTimes::fail_for(const std::filesystem::path& path, FileTimesError::Stage stage,
                             int code) {
    std::lock_guard g(mutex_);
    // Replaces an earlier entry for the path and stays in force for later requests.
    failures_[path] = FileTimesError{stage, io_error_from_errno(code)};
}

std::vector<FakeFileTimes::Call> FakeFileTimes::calls() const {
    std::lock_guard g(mutex_);
    return calls_;
}

}  // namespace kv::fileops
