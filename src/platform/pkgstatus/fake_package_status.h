// A package-status source for tests: answers scripted results in order (the
// last one repeats; not installed when none is scripted) and counts queries.
// Thread-safe.
#pragma once

#include <deque>
#include <mutex>

#include "platform/pkgstatus/package_status.h"

namespace kv::pkgstatus {

class FakePackageStatus final : public PackageStatus {
  public:
    Expected<PackageState, std::string> state(std::string_view package,
                                              std::string_view executable) override;

    void answers(PackageState s);
    void fails(std::string error);
    std::size_t queries() const;
    // Package and executable names of the last query.
    std::pair<std::string, std::string> last_query() const;

  private:
    mutable std::mutex mutex_;
    std::deque<Expected<PackageState, std::string>> script_;
    Expected<PackageState, std::string> last_ = PackageState::NotInstalled;
    std::size_t queries_ = 0;
    std::pair<std::string, std::string> last_query_;
};

}  // namespace kv::pkgstatus
