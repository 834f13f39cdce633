// Shared set-up of the portable-device backend tests: a fake platform, fake
// time (clock, sleeper and waiter bound together, so no test waits), the
// backend over both, and a transfer sink that records the walk.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/ffi/wpd/mod.h"
#include "platform/mtp/fake_portable_device.h"
#include "support/support.h"
#include "support/tmpfs_mount.h"

namespace kv::test {

inline constexpr const char* kPhoneId = "usb#vid_18d1&pid_4ee1#SER1";

struct WpdRig {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakeSleeper> sleeper = std::make_shared<FakeSleeper>(clock);
    std::shared_ptr<FakeWaiter> waiter = std::make_shared<FakeWaiter>(clock);
    std::shared_ptr<mtp::FakePortableDevices> fake = std::make_shared<mtp::FakePortableDevices>();
    WpdTiming timing;
    std::unique_ptr<WpdBackend> backend;

    WpdRig() {
        timing.clock = clock;
        timing.sleeper = sleeper;
        timing.waiter = waiter;
        backend = std::make_unique<WpdBackend>(fake, timing);
    }
    // A phone with one storage; answers the storage's id.
    std::string phone_storage(const std::string& storage_name = "Internal shared storage") {
        auto& d = fake->add_device(kPhoneId, std::string("Pixel 7"));
        return d.storage(storage_name);
    }
    mtp::FakeDevice& phone() { return fake->device(kPhoneId); }
};

// Plays the transfer side: answers should_copy from a skip list, keeps what
// it is handed, counts failures in a row like the transfer run.
class WalkSink final : public TransferSink {
  public:
    explicit WalkSink(std::filesystem::path dir) : dir_(std::move(dir)) {}

    std::set<std::string> skip;
    std::set<std::string> stop_at;  // file_downloaded answers "stop"
    std::size_t failure_limit = 3;

    void progress_tick() override { add("tick"); }
    bool should_copy(const RemoteAsset& a) override { return !skip.count(a.filename); }
    std::filesystem::path temp_path() override {
        std::lock_guard g(mutex_);
        return dir_ / ("kv-stream-" + std::to_string(next_++) + ".tmp");
    }
    DeviceResult<bool> file_downloaded(const RemoteAsset& a,
                                       const std::filesystem::path& temp) override {
        add("downloaded(" + a.filename + ")");
        {
            std::lock_guard g(mutex_);
            received_[a.filename] = read_file(temp);
            streak_ = 0;
        }
        std::filesystem::remove(temp);
        return stop_at.count(a.filename) != 0;
    }
    void file_skipped(const RemoteAsset& a) override {
        add("skipped(" + a.filename + ")");
        std::lock_guard g(mutex_);
        streak_ = 0;
    }
    bool file_failed(const RemoteAsset& a, const std::string& text) override {
        add("failed(" + a.filename + ": " + text + ")");
        std::lock_guard g(mutex_);
        return ++streak_ >= failure_limit;
    }
    void listing_failed(const std::string& path, const std::string& text) override {
        add("listing_failed(" + path + ": " + text + ")");
    }

    std::vector<std::string> calls() const {
        std::lock_guard g(mutex_);
        return calls_;
    }
    std::map<std::string, std::string> received() const {
        std::lock_guard g(mutex_);
        return received_;
    }

  private:
    void add(std::string s) {
        std::lock_guard g(mutex_);
        calls_.push_back(std::move(s));
    }
    std::filesystem::path dir_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::map<std::string, std::string> received_;
    std::size_t next_ = 0;
    std::size_t streak_ = 0;
};

// A small tmpfs for one test: a real full disk (root only, as in CI).
class SmallTmpfs : public TmpfsMount {
  public:
    explicit SmallTmpfs(const std::string& size) : TmpfsMount("size=" + size) {}
};

// A bulk behaviour set up by `f`.
template <class F>
mtp::FakeBulk bulk(F f) {
    mtp::FakeBulk b;
    f(b);
    return b;
}

inline std::vector<std::string> field_values(const std::vector<log::Event>& events,
                                             const std::string& field) {
    std::vector<std::string> out;
    for (const auto& e : events)
        if (const std::string* v = e.field(field)) out.push_back(*v);
    return out;
}

}  // namespace kv::test
