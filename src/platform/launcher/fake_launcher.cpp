/*
 * Keeps the recorded folders and the preset error under one mutex, so calls may come from
 * different threads.
 */
#include "platform/launcher/fake_launcher.h"

namespace kv::launcher {

Expected<void, std::string> FakeFolderLauncher::open_folder(const std::filesystem::path& folder) {
    std::lock_guard g(mutex_);
    opened_.push_back(folder);
    if (error_) return fail(*error_);
    return {};
}

void FakeFolderLauncher::fail_with(std::optional<std::string> error) {
    std::lock_guard g(mutex_);
    // Stays in force until a call with nullopt clears it.
    error_ = std::move(error);
}

std::vector<std::filesystem::path> FakeFolderLauncher::opened() const {
    std::lock_guard g(mutex_);
    // Copied while the lock is held.
    return opened_;
}

}  // namespace kv::launcher
