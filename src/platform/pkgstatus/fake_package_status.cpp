/*
 * Plays back queued answers under one mutex, so a test may script and inspect it while other
 * threads query.
 */
#include "platform/pkgstatus/fake_package_status.h"

namespace kv::pkgstatus {

Expected<PackageState, std::string> FakePackageStatus::state(std::string_view package,
                                                             std::string_view executable) {
    std::lock_guard g(mutex_);
    ++queries_;
    last_query_ = {std::string(package), std::string(executable)};
    // The answer is moved into `last_`, which outlives the queue: after scripting Partial then
    // Installed, three queries give Partial, Installed, Installed.
    if (!script_.empty()) {
        last_ = script_.front();
        script_.pop_front();
    }
    return last_;
}

void FakePackageStatus::answers(PackageState s) {
    std::lock_guard g(mutex_);
    script_.emplace_back(s);
}

void FakePackageStatus::fails(std::string error) {
    std::lock_guard g(mutex_);
    script_.emplace_back(fail(std::move(error)));
}

std::size_t FakePackageStatus::queries() const {
    std::lock_guard g(mutex_);
    return queries_;
}

std::pair<std::string, std::string> FakePackageStatus::last_query() const {
    std::lock_guard g(mutex_);
    return last_query_;
}

}  // namespace kv::pkgstatus
