// The program's exit once the window is gone, with a transfer still running:
// the transfer is cancelled and waited for, so that it removes its private
// folder (and the lock file in it) from the user's destination; the wait is
// bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "commands/app_harness.h"
#include "device/helpers.h"
#include "lib/headless_child.h"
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

    // The next listing holds on until `release_listing`: a discovery the
    // page asked for, still running on the dispatcher as the window goes.
    DeviceResult<std::vector<DeviceInfo>> list_devices() override {
        {
            std::unique_lock lock(mutex_);
            if (hold_listing_) {
                listing_held_ = true;
                changed_.notify_all();
                // The limit only guards the test against a hang.
                changed_.wait_for(lock, 60s, [&] { return !hold_listing_; });
            }
        }
        return FakeBackend::list_devices();
    }
    void hold_next_listing() {
        std::lock_guard lock(mutex_);
        hold_listing_ = true;
    }
    bool wait_listing_held() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] { return listing_held_; });
    }
    void release_listing() {
        std::lock_guard lock(mutex_);
        hold_listing_ = false;
        changed_.notify_all();
    }

    bool wait_walking() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] { return walking_; });
    }
    // Lets the walk end and waits until it has.
    void release_and_wait() {
        std::unique_lock lock(mutex_);
        released_ = true;
        hold_listing_ = false;
        changed_.notify_all();
        changed_.wait_for(lock, 60s, [&] { return walked_ || !walking_; });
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
    bool hold_listing_ = false;
    bool listing_held_ = false;
};

struct RunningProgram {
    test::TempDir dir;
    fs::path dest = dir / "Photos";
    std::shared_ptr<WaitingPhone> phone;
    std::shared_ptr<shell::HeadlessShell> shell = std::make_shared<shell::HeadlessShell>();
    std::thread program;
    int status = -1;

    RunningProgram(bool heeds_cancel, std::chrono::milliseconds exit_wait,
                   bool single_instance = false)
        : phone(std::make_shared<WaitingPhone>(heeds_cancel)) {
        fs::create_directories(dest);
        phone->set_devices({test::device(kUdid, "Test iPhone")});
        StartupOptions options;
        options.data_dir_env = test::data_dir_env_for(dir.path());
        options.logging.get_env = [](const char*) { return std::optional<std::string>{}; };
        options.logging.stderr_out = [](std::string_view) {};
        options.start_poll_loop = false;
        options.single_instance = single_instance;
        if (single_instance) {
            options.instance_dir = dir / "run";
            fs::create_directories(options.instance_dir);
            fs::permissions(options.instance_dir, fs::perms::owner_all);
        }
        options.transfer_exit_wait = exit_wait;
        options.device_parts = [p = phone] {
            DeviceServiceParts parts;
            parts.apple = std::shared_ptr<DeviceBackend>(p);
            parts.storage = std::make_shared<test::FakeBackend>("storage");
            parts.wpd = fail(DeviceError::ffi("no portable-device support here"));
            return parts;
        };
        program = std::thread(
            [this, o = std::move(options)]() mutable { status = kv::run(*shell, std::move(o)); });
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
        (void)shell->invoke("start_transfer", json{{"args",
                                                    {{"udid", kUdid},
                                                     {"destinationRoot", dest.string()},
                                                     {"destinationStyle", "flat"}}}});
        return phone->wait_walking();
    }
    // The window goes, as after "Cancel and close"; answers when the
    // program's `run` has returned.
    void close_window() {
        shell->quit(0);
        program.join();
    }
    // The program started again by the user on the same data folder, as its
    // own process; its standard error goes to "second.err".
    test::HeadlessChild start_again() {
        fs::create_directories(dir / "run2");
        fs::permissions(dir / "run2", fs::perms::owner_all);
        return test::HeadlessChild(KV_HEADLESS_BIN, {"--no-poll"},
                                   {{"XDG_DATA_HOME", dir.path().string()},
                                    {"HOME", dir.path().string()},
                                    {"XDG_RUNTIME_DIR", (dir / "run2").string()},
                                    {"NO_COLOR", "1"},
                                    {"PATH", "/usr/bin:/bin"}},
                                   dir / "second.err");
    }
    // Today's log of the program (and of any later start on its data folder).
    std::string log() const {
        std::string all;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(dir / "Kestrovan" / "logs", ec))
            if (e.path().filename().string().rfind("kestrovan.log.", 0) == 0)
                all += test::read_file(e.path());
        return all;
    }
    // Waits until the log has `line`, or `also` holds (bounded against a
    // hang).
    bool log_has(
        const std::string& line, const std::function<bool()>& also = [] { return false; }) {
        for (int i = 0; i < 3000; ++i) {
            if (log().find(line) != std::string::npos || also()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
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

// The user closed the window during a transfer and starts the program again
// while the old one still waits for the cancelled transfer to clean up: the
// new start must not hand its launch to a program that is ending, which
// would leave the user with no window at all.
TEST(ExitWithATransferRunning, AStartDuringTheExitWaitOpensItsOwnWindowOnceTheProgramHasEnded) {
    RunningProgram p(false, 60s, true);
    ASSERT_TRUE(p.start_transfer());
    std::thread closing([&] { p.close_window(); });
    // The window is gone and the exit waits for the walk, which holds on.
    if (!p.log_has("waiting for the transfer to end before exit")) {
        p.phone->release_and_wait();
        closing.join();
        FAIL() << p.log();
    }

    test::HeadlessChild second = p.start_again();
    // It waits for the ending program (or has handed over to it and ended).
    const bool settled = p.log_has("the running instance is leaving; waiting for it to end",
                                   [&] { return second.wait_within(0ms).has_value(); });
    p.phone->release_and_wait();
    closing.join();
    EXPECT_EQ(p.status, 0);
    ASSERT_TRUE(settled) << p.log();
    ASSERT_FALSE(second.wait_within(0ms).has_value())
        << "the new start handed its launch to the ending program and ended, with no window";

    // The new start is the program now: it serves its window's requests.
    second.send({{"id", 1}, {"cmd", "cancel_transfer"}});
    EXPECT_TRUE(second.answer(1)) << "the new start ended without a window: "
                                  << test::read_file(p.dir / "second.err");
    second.close_input();
    EXPECT_EQ(second.wait(), 0);
    const std::string log = p.log();
    EXPECT_EQ(log.find("second instance launched"), std::string::npos) << log;
}

// The window goes while a discovery the page asked for still runs on the
// dispatcher, which the program waits for before it leaves. A start in that
// time finds no window to take its launch: it must be told so, wait for the
// program to end and open its own window, rather than be answered as if the
// window had been brought to the front. The exit takes longer than a start
// would wait on a timer (ten seconds and more): the start still waits, for as
// long as the program lives.
TEST(ExitWithACommandRunning, AStartWhileACommandStillEndsOpensItsOwnWindowAfterTheExit) {
    constexpr auto kLongExit = 12s;
    RunningProgram p(true, 60s, true);
    ASSERT_TRUE(p.shell->wait_until_running(60s));
    p.phone->hold_next_listing();
    auto discovery = p.shell->invoke("discover_devices", json::object());
    ASSERT_TRUE(p.phone->wait_listing_held());
    // The window is gone; the program's run step waits for the discovery.
    p.shell->quit(0);

    test::HeadlessChild second = p.start_again();
    // It waits for the ending program (or has handed over to it and ended).
    const bool settled = p.log_has("the running instance is leaving; waiting for it to end",
                                   [&] { return second.wait_within(0ms).has_value(); });
    // The discovery holds on: the start must not end meanwhile.
    const bool ended_early = second.wait_within(settled ? kLongExit : 0ms).has_value();
    p.phone->release_listing();
    p.program.join();
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(discovery.wait_for(60s), std::future_status::ready);
    ASSERT_TRUE(settled) << p.log();
    ASSERT_FALSE(ended_early)
        << "the new start ended, with no window, while the program was still leaving "
           "(it handed its launch over, or stopped waiting): "
        << p.log();

    // The new start is the program now: it serves its window's requests.
    second.send({{"id", 1}, {"cmd", "cancel_transfer"}});
    EXPECT_TRUE(second.answer(1)) << "the new start ended without a window: "
                                  << test::read_file(p.dir / "second.err");
    second.close_input();
    EXPECT_EQ(second.wait(), 0);
    const std::string log = p.log();
    EXPECT_NE(log.find("the window is gone; the new start opens its own"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("another instance holds the data folder"), std::string::npos) << log;
}

}  // namespace
}  // namespace kv
