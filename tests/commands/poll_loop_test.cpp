// The device poll loop: the grid of its ticks (a pure function), the first
// tick at once, and failing or dying discoveries that do not stop it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "commands/task_commands.h"
#include "core/panic.h"
#include "device/service.h"
#include "mock/device/fake_backend.h"
#include "platform/runtime/runtime.h"
#include "support/support.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::LogCapture;

// The starts of a loop whose discoveries take `durations` (seconds), by the
// deadline function alone: a tick completes at its deadline, or at once when
// the discovery before it ended later.
std::vector<double> starts(const std::vector<double>& durations, double period) {
    const Clock::time_point origin{};
    auto secs = [&](double s) {
        return origin +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    };
    auto back = [&](Clock::time_point t) {
        return std::chrono::duration<double>(t - origin).count();
    };
    const auto step = secs(period) - origin;
    std::vector<double> out;
    auto due = origin;
    auto now = origin;
    for (double d : durations) {
        const auto start = std::max(now, due);
        out.push_back(back(start));
        due = next_poll_deadline(due, start, step);
        now = start + (secs(d) - origin);
    }
    return out;
}

TEST(PollGrid, ADiscoveryFromSecondZeroToFiveIsFollowedByStartsAtFiveSixEightAndTen) {
    EXPECT_EQ(starts({5, 0.1, 0.1, 0.1, 0.1}, 2), (std::vector<double>{0, 5, 6, 8, 10}));
}

TEST(PollGrid, OverdueTicksAreNeverMadeUp) {
    struct Case {
        std::vector<double> durations;
        std::vector<double> starts;
    } cases[] = {
        {{0.5, 0.5, 0.5}, {0, 2, 4}},            // on time: every period
        {{2, 0.5, 0.5}, {0, 2, 4}},              // ends exactly on a grid point
        {{4, 0.5, 0.5}, {0, 4, 6}},              // the overdue tick at 4, then the grid
        {{9.5, 0.5, 3, 0.5}, {0, 9.5, 10, 13}},  // no burst of catch-up starts
        {{0.5, 7, 0.5}, {0, 2, 9}},
    };
    for (const auto& c : cases) EXPECT_EQ(starts(c.durations, 2), c.starts);
}

TEST(PollGrid, TheNextDeadlineIsTheNextGridPointAfterTheTick) {
    const Clock::time_point t0{};
    const auto p = std::chrono::duration_cast<Clock::duration>(2s);
    EXPECT_EQ(next_poll_deadline(t0, t0, p), t0 + 2s);
    EXPECT_EQ(next_poll_deadline(t0 + 2s, t0 + 5s, p), t0 + 6s);
    EXPECT_EQ(next_poll_deadline(t0 + 2s, t0 + 6s, p), t0 + 8s);
    EXPECT_EQ(next_poll_deadline(t0 + 2s, t0 + 2s + 1ns, p), t0 + 4s);
    EXPECT_EQ(next_poll_deadline(t0 + 2s, t0 + 4s - 1ns, p), t0 + 4s);
}

// A backend whose listings are scripted one by one: a fatal error, a failure
// or a normal answer, and which reports each call.
class CountingBackend final : public test::FakeBackend {
  public:
    enum class Step { Die, Fail, Answer };
    explicit CountingBackend(std::vector<Step> script) : script_(std::move(script)) {}

    DeviceResult<std::vector<DeviceInfo>> list_devices() override {
        Step step = Step::Answer;
        {
            std::lock_guard g(mutex_);
            if (calls_ < script_.size()) step = script_[calls_];
            ++calls_;
            cv_.notify_all();
        }
        if (step == Step::Die) throw Panic("backend state lost");
        if (step == Step::Fail) return fail(DeviceError::device_stalled("listing timed out"));
        return FakeBackend::list_devices();
    }
    bool wait_calls(std::size_t n) {
        std::unique_lock g(mutex_);
        return cv_.wait_for(g, 30s, [&] { return calls_ >= n; });
    }

  private:
    std::vector<Step> script_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::size_t calls_ = 0;
};

TEST(DevicePollLoop, TheFirstDiscoveryRunsAtOnce) {
    LogCapture logs;
    auto backend = std::make_shared<CountingBackend>(std::vector<CountingBackend::Step>{});
    auto service = build_device_service(backend);
    rt::Runtime runtime(1);
    // With a period of an hour, only the first tick can come within the test.
    runtime.spawn(device_poll_loop(runtime, service, std::chrono::hours(1)));
    EXPECT_TRUE(backend->wait_calls(1));

    rt::Runtime runtime2(1);
    auto backend2 = std::make_shared<CountingBackend>(std::vector<CountingBackend::Step>{});
    runtime2.spawn(device_poll_loop(runtime2, build_device_service(backend2), kDevicePollPeriod));
    EXPECT_TRUE(backend2->wait_calls(1));
    auto starting = logs.with_message("device poll loop starting");
    ASSERT_EQ(starting.size(), 2u);
    EXPECT_EQ(starting[1].level, log::Level::Debug);
    EXPECT_EQ(starting[1].target, "kestrovan_lib");
    EXPECT_EQ(*starting[1].field("interval_secs"), "2");
}

TEST(DevicePollLoop, FailingAndDyingDiscoveriesAreLoggedAndTheLoopGoesOn) {
    using Step = CountingBackend::Step;
    LogCapture logs;
    auto backend = std::make_shared<CountingBackend>(
        std::vector<Step>{Step::Die, Step::Fail, Step::Fail, Step::Die, Step::Answer});
    auto service = build_device_service(backend);
    rt::Runtime runtime(1);
    runtime.spawn(device_poll_loop(runtime, service, 5ms));
    ASSERT_TRUE(backend->wait_calls(7));

    auto panicked = logs.with_message("device poll: blocking task panicked");
    ASSERT_EQ(panicked.size(), 2u);
    EXPECT_EQ(panicked[0].level, log::Level::Error);
    EXPECT_EQ(panicked[0].target, "kestrovan_lib");
    EXPECT_EQ(*panicked[0].field("error"), "task panicked with message \"backend state lost\"");
    auto failed = logs.with_message("device poll: discover_devices failed");
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0].level, log::Level::Warn);
    EXPECT_EQ(*failed[0].field("error"), "device unresponsive: listing timed out");
}

}  // namespace
}  // namespace kv
