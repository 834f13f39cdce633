// The program's exit once the window is gone, with a transfer still running:
// the transfer is cancelled and waited for, so that it removes its private
// folder (and the lock file in it) from the user's destination; the wait is
// bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "commands/app_harness.h"
#include "device/helpers.h"
#include "lib/startup.h"
#include "mock/device/fake_backend.h"
#include "platform/shell/headless_shell.h"
#include "support/support.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kUdid = "00008110-000A1B2C3D4E5F60";

// A phone whose walk, once the run has made its private folder, waits for the
// transfer's cancel (when it heeds it) or for the test to let it go.
class WaitingPhone : public test::FakeBackend {
  public:
    explicit WaitingPhone(bool heeds_cancel) : FakeBackend("apple"), heeds_cancel_(heeds_cancel) {}

    DeviceStatus stream_transfer(const std::string&, std::stop_token cancel,
                                 TransferSink&) override {
        std::unique_lock lock(mutex_);
        walking_ = true;
        changed_.notify_all();
        const std::stop_token heeded = heeds_cancel_ ? cancel : std::stop_token();
        // The limit only guards the test against a hang.
        changed_.wait_for(lock, heeded, 60s, [&] { return released_; });
        cancelled_ = cancel.stop_requested();
        walked_ = true;
        changed_.notify_all();
        return fail(DeviceError::cancelled());
    }

    bool wait_walking() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] { return walking_; });
    }
    // Lets the walk end and waits until it has.
    void release_and_wait() {
        std::unique_lock lock(mutex_);
        released_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, 60s, [&] { return walked_; });
    }
    bool walked() {
        std::lock_guard lock(mutex_);
        return walked_;
    }
    bool cancelled() {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

  private:
    const bool heeds_cancel_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    bool walking_ = false;
    bool released_ = false;
    bool walked_ = false;
    bool cancelled_ = false;
};

struct RunningProgram {
    test::TempDir dir;
    fs::path dest = dir / "Photos";
    std::shared_ptr<WaitingPhone> phone;
    std::shared_ptr<shell::HeadlessShell> shell = std::make_shared<shell::HeadlessShell>();
    std::thread program;
    int status = -1;

    RunningProgram(bool heeds_cancel, std::chrono::milliseconds exit_wait)
        : phone(std::make_shared<WaitingPhone>(heeds_cancel)) {
        fs::create_directories(dest);
        phone->set_devices({test::device(kUdid, "Test iPhone")});
        StartupOptions options;
        options.data_dir_env = test::data_dir_env_for(dir.path());
        options.logging.get_env = [](const char*) { return std::optional<std::string>{}; };
        options.logging.stderr_out = [](std::string_view) {};
        options.start_poll_loop = false;
        options.single_instance = false;
        options.transfer_exit_wait = exit_wait;
        options.device_parts = [p = phone] {
            DeviceServiceParts parts;
            parts.apple = std::shared_ptr<DeviceBackend>(p);
            parts.storage = std::make_shared<test::FakeBackend>("storage");
            parts.wpd = fail(DeviceError::ffi("no portable-device support here"));
            return parts;
        };
        program = std::thread([this, o = std::move(options)]() mutable {
            status = kv::run(*shell, std::move(o));
        });
    }
    ~RunningProgram() {
        phone->release_and_wait();
        shell->quit(0);
        if (program.joinable()) program.join();
    }

    // Starts a transfer and waits until its walk runs (its private folder
    // made).
    bool start_transfer() {
        if (!shell->wait_until_running(60s)) return false;
        if (!shell->invoke("discover_devices", json::object()).get().ok) return false;
        (void)shell->invoke(
            "start_transfer",
            json{{"args",
                  {{"udid", kUdid}, {"destinationRoot", dest.string()}, {"destinationStyle", "flat"}}}});
        return phone->wait_walking();
    }
    // The window goes, as after "Cancel and close"; answers when the
    // program's `run` has returned.
    void close_window() {
        shell->quit(0);
        program.join();
    }
};

TEST(ExitWithATransferRunning, TheTransferIsCancelledAndItsPrivateFolderRemovedBeforeTheExit) {
    RunningProgram p(true, 60s);
    ASSERT_TRUE(p.start_transfer());
    ASSERT_EQ(test::tree(p.dest).size(), 2u);  // the private folder and its lock file
    p.close_window();
    EXPECT_EQ(p.status, 0);
    EXPECT_TRUE(p.phone->walked());
    EXPECT_TRUE(p.phone->cancelled());
    EXPECT_TRUE(test::tree(p.dest).empty()) << test::tree(p.dest).front();
}

TEST(ExitWithATransferRunning, TheExitWaitsNoLongerThanItsBound) {
    // The walk ignores the cancel: the exit goes ahead after its wait.
    RunningProgram p(false, 20ms);
    ASSERT_TRUE(p.start_transfer());
    p.close_window();
    EXPECT_EQ(p.status, 0);
    EXPECT_FALSE(p.phone->walked());
    p.phone->release_and_wait();
    EXPECT_TRUE(p.phone->walked());
}

}  // namespace
}  // namespace kv
