/*
 * Tests the tables that map a running scan, download or pairing to its cancel token, with real
 * threads. HeldListings parks an operation inside the backend hook, so the test knows it is
 * registered before it cancels, and tells a cancelled call from one that ran into the time limit.
 * The usual order is start, wait for the arrival, cancel, wait for the end within the limit and
 * then read the result. The last test drops this control and lets workers and cancellers collide,
 * then checks that no entry is left over.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "device/helpers.h"
#include "device/service.h"
#include "mock/device/fake_backend.h"
#include "support/support.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
const std::string kId = "vol:00001A2B";

// Every wait here ends within this: a check that fails early ends its test
// with a failure instead of leaving a call held for ever.
constexpr auto kLimit = 10s;

// Holds each listing open until its own token fires or the test lets it go,
// never longer than the limit (a call let go at the limit is counted).
struct HeldListings {
    // Guards the three fields below, which the held calls and the test thread share.
    std::mutex mutex;
    // The _any variant is required, because the waits that take a stop token exist on it and not
    // on std::condition_variable.
    std::condition_variable_any cv;
    // Counts calls that have entered hold() and does not go down when they leave, so waiting for 2
    // means the second call has come in.
    std::size_t arrived = 0;
    // Kept apart because a call let go at the limit would otherwise look like one that was
    // released.
    std::size_t let_go_at_limit = 0;
    bool released = false;

    // Runs on the thread of the operation and blocks it there, which keeps its table entry alive.
    void hold(std::stop_token token) {
        std::unique_lock lock(mutex);
        ++arrived;
        // Wakes a test in wait_for_arrivals. Calls already held wake too, find released still
        // false and wait on.
        cv.notify_all();
        // wait_for answers with the value of released, so it is false both when the token fired
        // and when the time ran out. Asking the token afterwards tells the two apart, and the
        // second alone is counted.
        if (!cv.wait_for(lock, token, kLimit, [&] { return released; }) &&
            !token.stop_requested())
            ++let_go_at_limit;
    }
    // Answers false if fewer than n calls came in within the limit. Going on regardless could
    // cancel before the entry exists, hence the nodiscard.
    [[nodiscard]] bool wait_for_arrivals(std::size_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, kLimit, [&] { return arrived >= n; });
    }
    void release() {
        std::lock_guard g(mutex);
        // Stays true from here on, so a call that arrives later passes straight through.
        released = true;
        cv.notify_all();
    }
    std::size_t held_to_the_limit() {
        std::lock_guard g(mutex);
        return let_go_at_limit;
    }
};

// The value of an operation that must end within the limit.
template <typename T>
::testing::AssertionResult ends_in_time(std::future<T>& f, const char* what) {
    // Looks at the future without taking its value, which the caller still reads with get(). The
    // text of the failure repeats the limit as 10 s and has to change with kLimit.
    if (f.wait_for(kLimit) == std::future_status::ready) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << what << " did not end within 10 s";
}

TEST(TokenTables, ACancelFromAnotherThreadStopsARunningListing) {
    auto backend = std::make_shared<test::FakeBackend>();
    auto service = std::make_shared<DeviceService>(backend);
    HeldListings held;
    backend->on_enumerate([&](std::stop_token t) { held.hold(t); });
    // The future comes after held and service, so it is destroyed first. The destructor of an
    // async future waits for its task, which therefore cannot outlive what it refers to, even when
    // an assertion leaves the test early.
    auto listing = std::async(std::launch::async,
                              [&] { return service->enumerate_dcim_device(kId, nullptr); });
    ASSERT_TRUE(held.wait_for_arrivals(1)) << "the listing never reached the backend";
    service->cancel_scan(kId);
    ASSERT_TRUE(ends_in_time(listing, "the cancelled listing"));
    // Without this check a cancel that did nothing would show up later as an unexplained success
    // of the listing.
    ASSERT_EQ(held.held_to_the_limit(), 0u) << "the listing was let go at the limit, never cancelled";
    auto result = listing.get();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(DeviceError::Kind::Cancelled));
    EXPECT_FALSE(service->has_scan_token(kId));
}

TEST(TokenTables, ACancelFromAnotherThreadStopsARunningDownload) {
    auto backend = std::make_shared<test::FakeBackend>();
    backend->set_files({test::fake_device_file("DCIM/a.jpg", "abc")});
    auto service = std::make_shared<DeviceService>(backend);
    HeldListings held;
    backend->on_download([&](const std::string&, std::stop_token t) { held.hold(t); });
    // Declared before the download future, so the folder outlasts the task that writes into it.
    test::TempDir tmp;
    auto download = std::async(std::launch::async, [&] {
        return service->download_file_device(kId, "DCIM/a.jpg", tmp / "a.jpg");
    });
    ASSERT_TRUE(held.wait_for_arrivals(1)) << "the download never reached the backend";
    // Takes the id and the same path the download was started with, since both form the key.
    service->cancel_download(kId, "DCIM/a.jpg");
    ASSERT_TRUE(ends_in_time(download, "the cancelled download"));
    ASSERT_EQ(held.held_to_the_limit(), 0u) << "the download was let go at the limit, never cancelled";
    auto result = download.get();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(DeviceError::Kind::Cancelled));
    EXPECT_FALSE(std::filesystem::exists(tmp / "a.jpg"));
}

TEST(TokenTables, ASecondOperationWithTheSameKeyReplacesTheFirstsEntry) {
    auto backend = std::make_shared<test::FakeBackend>();
    auto service = std::make_shared<DeviceService>(backend);
    HeldListings held;
    backend->on_enumerate([&](std::stop_token t) { held.hold(t); });
    auto first = std::async(std::launch::async,
                            [&] { return service->enumerate_dcim_device(kId, nullptr); });
    // The first listing must be registered before the second starts, or it would be open which of
    // them replaced the other.
    ASSERT_TRUE(held.wait_for_arrivals(1)) << "the first listing never reached the backend";
    auto second = std::async(std::launch::async,
                             [&] { return service->enumerate_dcim_device(kId, nullptr); });
    // Both calls are now held under one key, and the table has room for one token.
    ASSERT_TRUE(held.wait_for_arrivals(2)) << "the second listing never reached the backend";

    // Only the second listing's token is reachable now.
    service->cancel_scan(kId);
    ASSERT_TRUE(ends_in_time(second, "the cancelled second listing"));
    // Neither call may have reached the limit, so the second ended through its token and the first
    // is still held.
    ASSERT_EQ(held.held_to_the_limit(), 0u) << "the second listing was let go at the limit, never cancelled";
    auto second_result = second.get();
    ASSERT_FALSE(second_result);
    EXPECT_TRUE(second_result.error().is(DeviceError::Kind::Cancelled));

    // The second one removed the entry on its way out: the first can no
    // longer be cancelled through the service.
    EXPECT_FALSE(service->has_scan_token(kId));
    // Starts after the first cancel, so it records just the one that finds no entry.
    test::LogCapture capture;
    service->cancel_scan(kId);
    EXPECT_EQ(test::log_lines(capture, test::kServiceTarget),
              (Lines{"DEBUG cancel_scan: no active scan udid=" + kId}));
    // The first listing has lost its entry, and this is the way left to end it before the limit.
    held.release();
    ASSERT_TRUE(ends_in_time(first, "the released first listing"));
    EXPECT_TRUE(first.get());  // it was never fired
    EXPECT_EQ(held.held_to_the_limit(), 0u);
}

TEST(TokenTables, HoldUnderConcurrentOperationsAndCancels) {
    auto backend = std::make_shared<test::FakeBackend>();
    backend->set_files({test::fake_device_file("DCIM/a.jpg", "abc"),
                        test::fake_device_file("DCIM/b.jpg", "defg")});
    backend->set_scan_progress({{1, 0, 0, 3, 1}});
    // Neither state is a failure, so pair_device has no scripted reason to return an error.
    backend->set_pairing_states({PairingState{false, true}, PairingState{false, false}});
    auto clock = std::make_shared<FakeClock>();
    auto service =
        std::make_shared<DeviceService>(backend, clock, std::make_shared<FakeSleeper>(clock));
    const std::vector<std::string> ids = {"vol:1", "vol:2", "UDID3"};
    const std::vector<std::string> remotes = {"DCIM/a.jpg", "DCIM/b.jpg"};
    test::TempDir tmp;
    test::LogCapture capture;  // keep the events off the real subscriber

    constexpr int kWorkers = 6;
    constexpr int kRounds = 40;
    // Shared by the threads without a lock, so both are atomic. The workers count surprises and
    // the test thread judges the sum at the end.
    std::atomic<bool> done{false};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        // The worker number is copied, because the loop variable changes while the threads run.
        // The rest is captured by reference and lives until they are joined.
        workers.emplace_back([&, w] {
            for (int r = 0; r < kRounds; ++r) {
                // With three ids, id and operation move in step: r + w = 4 gives vol:2 and a
                // download. Workers 0 and 3 therefore pick the same id and operation in the same
                // round and compete for one entry.
                const auto& id = ids[static_cast<std::size_t>(r + w) % ids.size()];
                switch ((r + w) % 3) {
                    case 0: {
                        auto got = service->enumerate_dcim_device(id, nullptr);
                        // A canceller may hit at any moment, so Cancelled is as good a result as
                        // success.
                        if (!got && !got.error().is(DeviceError::Kind::Cancelled)) ++unexpected;
                        break;
                    }
                    case 1: {
                        const auto& remote = remotes[static_cast<std::size_t>(r) % remotes.size()];
                        // Worker and round make the name unique, so two downloads of one remote
                        // file do not write to the same target.
                        auto local = tmp / ("w" + std::to_string(w) + "-" + std::to_string(r));
                        auto got = service->download_file_device(id, remote, local);
                        if (!got && !got.error().is(DeviceError::Kind::Cancelled)) ++unexpected;
                        break;
                    }
                    default: {
                        auto got = service->pair_device(id);
                        // A cancelled pairing is an outcome and not an error, so here an error of
                        // any kind counts.
                        if (!got) ++unexpected;
                        break;
                    }
                }
            }
        });
    }
    std::vector<std::thread> cancellers;
    for (int c = 0; c < 3; ++c) {
        cancellers.emplace_back([&, c] {
            // Each canceller starts at a different id. Three ids and two remotes have no common
            // factor, so six steps cover all pairs.
            std::size_t i = static_cast<std::size_t>(c);
            while (!done.load()) {
                const auto& id = ids[i % ids.size()];
                service->cancel_scan(id);
                service->cancel_download(id, remotes[i % remotes.size()]);
                service->cancel_pair(id);
                (void)service->has_scan_token(id);
                ++i;
            }
        });
    }
    // The workers finish first and the flag is set after that, so the cancellers keep firing for
    // as long as operations run.
    for (auto& t : workers) t.join();
    done = true;
    for (auto& t : cancellers) t.join();

    EXPECT_EQ(unexpected.load(), 0);
    for (const auto& id : ids) {
        // All threads are joined, so no operation can still own an entry. One found here was left
        // behind by a call that had ended or been replaced.
        EXPECT_FALSE(service->has_scan_token(id));
        EXPECT_FALSE(service->has_pair_token(id));
        for (const auto& remote : remotes) EXPECT_FALSE(service->has_download_token(id, remote));
    }
}

}  // namespace
}  // namespace kv
