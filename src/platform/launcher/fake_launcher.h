// A launcher for tests: records every folder it is asked to open and starts
// nothing; can be told to fail.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/launcher/launcher.h"

namespace kv::launcher {

class FakeFolderLauncher : public FolderLauncher {
  public:
    Expected<void, std::string> open_folder(const std::filesystem::path& folder) override;

    // While set, every call fails with this text (after being recorded).
    void fail_with(std::optional<std::string> error);
    std::vector<std::filesystem::path> opened() const;

  private:
    mutable std::mutex mutex_;
    std::optional<std::string> error_;
    std::vector<std::filesystem::path> opened_;
};

}  // namespace kv::launcher
