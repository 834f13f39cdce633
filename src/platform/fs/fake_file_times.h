// A file-times layer for tests: records every request and answers a scripted
// open or set failure for chosen paths instead of touching the file.
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "platform/fs/file_times.h"

namespace kv::fileops {

class FakeFileTimes : public FileTimes {
  public:
    struct Call {
        std::filesystem::path path;
        FileTimeValues times;
    };

    Expected<void, FileTimesError> set_times(const std::filesystem::path& path,
                                             const FileTimeValues& times) override;

    // The next requests for `path` fail at `stage` with `code` (an errno).
    void fail_for(const std::filesystem::path& path, FileTimesError::Stage stage, int code);
    std::vector<Call> calls() const;

  private:
    mutable std::mutex mutex_;
    std::map<std::filesystem::path, FileTimesError> failures_;
    std::vector<Call> calls_;
};

}  // namespace kv::fileops
