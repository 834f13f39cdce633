// A scripted device for transfer tests: a fixed listing of files with their
// contents, walked with the backends' own per-file protocol (`walk_listing`),
// so the transfer run sees exactly the calls a real backend makes. Downloads
// follow the backends' temporary-file rule: a stale "<path>.part" is
// unlinked, the part file is created exclusively, written and renamed over
// the path.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "device/model/backend.h"

namespace kv::test {

struct FakeFile {
    RemoteAsset asset;
    std::string content;
    // A device-side failure of this file's download.
    std::optional<DeviceError> download_error;
};

// Builds a file whose byte count is its content's length.
FakeFile fake_file(std::string filename, std::string relative_path, std::string content,
                   std::int64_t modified_at = 1'715'000'000);

// What the walk asked of the sink, counted by a recording wrapper.
struct WalkCalls {
    std::size_t should_copy = 0;
    std::size_t temp_paths = 0;
    std::size_t downloaded = 0;
    std::size_t skipped = 0;
    std::size_t failed = 0;
    std::size_t ticks = 0;
    std::vector<std::filesystem::path> temp_path_values;
};

class FakeWalk {
  public:
    explicit FakeWalk(std::vector<FakeFile> files) : files_(std::move(files)) {}

    // Called before each download with the file's index and its temporary
    // path; the crash test blocks here.
    std::function<void(std::size_t index, const std::filesystem::path& temp)> before_download;
    // Bytes written before the download stops (for a partial write); by
    // default the whole content.
    std::function<std::optional<std::size_t>(std::size_t index)> write_limit;
    // A progress tick after every this many files (0: none).
    std::size_t tick_every = 0;

    DeviceStatus run(TransferSink& sink, std::stop_token cancel = {});
    const WalkCalls& calls() const { return calls_; }
    const std::vector<FakeFile>& files() const { return files_; }

  private:
    std::vector<FakeFile> files_;
    WalkCalls calls_;
};

}  // namespace kv::test
