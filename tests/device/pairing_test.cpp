/*
 * Follows pair_device through its ends: paired, locked, timed out, cancelled or failed. The
 * service asks the backend for the pairing state, pauses for a second in short slices and asks
 * again for up to 60 seconds. Most of this runs in fake time, because the sleeper moves the same
 * clock that the service reads, so the exact number of calls and slices can be checked. One test
 * uses a real sleeper and a second thread to show that a cancel wakes a pause. The checks on
 * has_pair_token confirm that a wait removes its entry however it ends.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "device/helpers.h"
#include "device/service.h"
#include "mock/device/fake_backend.h"
#include "mock/device/recording_sinks.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

const std::string kId = "00008030-AAAA";
// The first flag says locked and the second says that trust is still missing; paired is the state
// with neither set.
const PairingState kNeedsTrust{false, true};
const PairingState kLocked{true, false};
const PairingState kPaired{false, false};

// Clock and sleeper come before service, because members are initialised in declaration order and
// the service is built from both.
struct PairingFixture {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakeSleeper> sleeper = std::make_shared<FakeSleeper>(clock);
    std::shared_ptr<test::FakeBackend> backend = std::make_shared<test::FakeBackend>();
    std::shared_ptr<test::RecordingEventSink> sink = std::make_shared<test::RecordingEventSink>();
    std::shared_ptr<DeviceService> service =
        std::make_shared<DeviceService>(backend, clock, sleeper);

    PairingFixture() { service->set_event_sink(sink); }
    // The fake clock starts at the epoch of the steady clock, so the time since then is the time
    // the service has spent waiting.
    Millis elapsed() const {
        return std::chrono::duration_cast<Millis>(clock->steady_now().time_since_epoch());
    }
};

TEST(PairDevice, ADeviceThatNoLongerNeedsTrustIsPaired) {
    PairingFixture f;
    // One state is used up per call. Three calls have two pauses between them, which gives the
    // 2000 ms below.
    f.backend->set_pairing_states({kNeedsTrust, kNeedsTrust, kPaired});
    test::LogCapture capture;
    auto outcome = f.service->pair_device(kId);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, PairOutcome::Paired);
    EXPECT_EQ(f.backend->counts().pairing_state, 3u);
    EXPECT_EQ(f.elapsed(), 2000ms);  // asked once a second
    EXPECT_EQ(test::log_lines(capture, test::kServiceTarget),
              (Lines{"INFO pair_device: starting 1s/60s poll udid=" + kId,
                     "INFO pair_device: paired udid=" + kId}));
    EXPECT_FALSE(f.service->has_pair_token(kId));
    EXPECT_TRUE(f.sink->texts().empty());
}

struct LockedCase {
    std::string title;
    bool discovered;
    std::string expected_notice;
};

TEST(PairDevice, ALockedDeviceEndsTheWaitAndRaisesOneLockedNotice) {
    const std::vector<LockedCase> cases = {
        {"named by the latest discovery", true, "locked(" + kId + ",Anna's iPhone)"},
        {"not in the latest discovery: the id is the name", false,
         "locked(" + kId + "," + kId + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        PairingFixture f;
        if (c.discovered) {
            f.backend->set_devices({test::device(kId, "Anna's iPhone")});
            ASSERT_TRUE(f.service->discover_devices());
            // Discovery raises events of its own; clearing them leaves just the notice from
            // pairing to compare.
            f.sink->clear();
        }
        f.backend->set_pairing_states({kLocked});
        test::LogCapture capture;
        auto outcome = f.service->pair_device(kId);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(*outcome, PairOutcome::Locked);
        // A lock ends the wait on the first answer, without a pause or a second question.
        EXPECT_EQ(f.backend->counts().pairing_state, 1u);
        EXPECT_EQ(f.sink->texts(), (Lines{c.expected_notice}));
        EXPECT_EQ(test::log_lines(capture, test::kServiceTarget),
                  (Lines{"INFO pair_device: starting 1s/60s poll udid=" + kId,
                         "INFO pair_device: device locked udid=" + kId}));
    }
}

TEST(PairDevice, ALockedDeviceRaisesTheNoticeEvenWhenDiscoveryReportedTheLockBefore) {
    PairingFixture f;
    // The last argument marks the device as locked, so discovery itself raises a locked notice
    // before pairing starts.
    f.backend->set_devices({test::device(kId, "iPhone", true)});
    ASSERT_TRUE(f.service->discover_devices());
    f.backend->set_pairing_states({kLocked});
    ASSERT_EQ(*f.service->pair_device(kId), PairOutcome::Locked);
    // The first two events come from discovery and the third from pair_device, which must not drop
    // its notice as a repeat.
    EXPECT_EQ(f.sink->texts(), (Lines{"locked(" + kId + ",iPhone)", "change[" + kId + "]",
                                      "locked(" + kId + ",iPhone)"}));
}

TEST(PairDevice, ADeviceThatNeedsTrustForSixtySecondsTimesOut) {
    PairingFixture f;
    // With one scripted state the backend gives the same answer to each call.
    f.backend->set_pairing_states({kNeedsTrust});
    test::LogCapture capture;
    auto outcome = f.service->pair_device(kId);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, PairOutcome::TimedOut);
    EXPECT_EQ(f.backend->counts().pairing_state, 60u);  // at 0 s, 1 s, ..., 59 s
    EXPECT_EQ(f.elapsed(), 60000ms);                    // given up at the first test after 59 s
    const auto slices = f.sleeper->requests();
    // A pause follows each of the 60 calls, and each pause is 10 slices of 100 ms.
    ASSERT_EQ(slices.size(), 600u);
    for (auto s : slices) EXPECT_EQ(s, 100ms);
    EXPECT_EQ(test::log_lines(capture, test::kServiceTarget),
              (Lines{"INFO pair_device: starting 1s/60s poll udid=" + kId,
                     "WARN pair_device: timed out after 60s udid=" + kId}));
    EXPECT_FALSE(f.service->has_pair_token(kId));
}

TEST(PairDevice, ThePauseIsOneSecondFromTheAnswerInSlicesOfAtMostOneHundredMilliseconds) {
    PairingFixture f;
    f.backend->set_pairing_states({kNeedsTrust, kPaired});
    // The device takes 250 ms to answer.
    f.backend->on_pairing_state([&](std::size_t) { f.clock->advance(250ms); });
    ASSERT_EQ(*f.service->pair_device(kId), PairOutcome::Paired);
    // The first question ends at 250 ms, the pause runs to 1250 ms and the second question ends at
    // 1500 ms. If the second were counted from the start of the question, just 750 ms would be
    // left and the slices would number eight.
    EXPECT_EQ(f.elapsed(), 250ms + 1000ms + 250ms);
    EXPECT_EQ(f.sleeper->requests(), std::vector<Millis>(10, 100ms));
}

TEST(PairDevice, ACancellationDuringThePauseAfterTheFifthCallIsSeenWithinOneHundredMilliseconds) {
    PairingFixture f;
    f.backend->set_pairing_states({kNeedsTrust});
    // A negative value means not cancelled yet, and keeps the hook from firing twice.
    Millis cancelled_at{-1};
    // The calls fall at 0, 1, 2, 3 and 4 s, so the pause after the fifth starts at 4000 ms and its
    // third slice at 4200 ms.
    f.sleeper->on_sleep([&](std::size_t, Millis) {
        // Third slice of the pause that follows the fifth call.
        if (cancelled_at.count() < 0 && f.backend->counts().pairing_state == 5 &&
            f.elapsed() >= 4000ms + 200ms) {
            cancelled_at = f.elapsed();
            f.service->cancel_pair(kId);
        }
    });
    test::LogCapture capture;
    auto outcome = f.service->pair_device(kId);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, PairOutcome::Cancelled);
    // The sixth call would be due at 5000 ms; the cancel has to prevent it.
    EXPECT_EQ(f.backend->counts().pairing_state, 5u);
    ASSERT_GE(cancelled_at.count(), 0);
    // The slice already under way may run to its end, which is why up to 100 ms are allowed.
    EXPECT_LE(f.elapsed() - cancelled_at, 100ms);
    EXPECT_EQ(test::log_lines(capture, test::kServiceTarget),
              (Lines{"INFO pair_device: starting 1s/60s poll udid=" + kId,
                     "INFO cancel_pair: firing token udid=" + kId,
                     "INFO pair_device: cancelled udid=" + kId}));
    EXPECT_FALSE(f.service->has_pair_token(kId));
}

TEST(PairDevice, AFailingPairingStateEndsTheWaitWithItsError) {
    PairingFixture f;
    // The failure is scripted as the second answer, so the wait has already paused once when it
    // arrives.
    f.backend->set_pairing_states(
        {kNeedsTrust, fail(DeviceError::ffi("lockdownd_client_new: -8"))});
    test::LogCapture capture;
    auto outcome = f.service->pair_device(kId);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(), "libimobiledevice ffi error: lockdownd_client_new: -8");
    EXPECT_EQ(f.backend->counts().pairing_state, 2u);  // not retried
    // The error goes back to the caller, and the service adds no closing line of its own for it.
    EXPECT_EQ(test::log_lines(capture, test::kServiceTarget),
              (Lines{"INFO pair_device: starting 1s/60s poll udid=" + kId}));
    EXPECT_FALSE(f.service->has_pair_token(kId));
}

TEST(PairDevice, CancellingWithNoWaitRunningOnlyWritesTheDebugLine) {
    PairingFixture f;
    test::LogCapture capture;
    // No entry exists for this id, so the call has no token to fire and must not leave a mark for
    // later.
    f.service->cancel_pair(kId);
    EXPECT_EQ(test::log_lines(capture, test::kServiceTarget),
              (Lines{"DEBUG cancel_pair: no active pair op udid=" + kId}));
    // A cancellation that came before the wait does not reach it.
    f.backend->set_pairing_states({kNeedsTrust, kPaired});
    EXPECT_EQ(*f.service->pair_device(kId), PairOutcome::Paired);
}

TEST(PairDevice, ACancelFromAnotherThreadDuringAPauseEndsTheWaitBeforeTheNextPairingStateCall) {
    // A clock that never moves: the pause can only end through the token. The
    // real sleeper wakes when the token fires.
    auto clock = std::make_shared<FakeClock>();
    auto backend = std::make_shared<test::FakeBackend>();
    backend->set_pairing_states({kNeedsTrust});
    // Signals that the pairing state has been asked for, which means that the token entry exists.
    std::promise<void> asked;
    auto was_asked = asked.get_future();  // before the pairing can answer
    // A promise can be set once and throws on a second attempt, so further calls must skip it.
    backend->on_pairing_state([&](std::size_t call) {
        if (call == 0) asked.set_value();
    });
    auto service = std::make_shared<DeviceService>(backend, clock, system_sleeper());
    // The async policy is needed: a deferred task would not start until get(), and the wait below
    // would block for ever.
    auto waiting = std::async(std::launch::async, [&] { return service->pair_device(kId); });
    // Cancelling before the question was asked could find no entry, and with a clock that stands
    // still the pairing would then go on without end.
    was_asked.wait();
    service->cancel_pair(kId);
    auto outcome = waiting.get();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, PairOutcome::Cancelled);
    // The cancel may land while the first answer is on its way or during the pause; in both cases
    // no second call may follow.
    EXPECT_EQ(backend->counts().pairing_state, 1u);
    EXPECT_FALSE(service->has_pair_token(kId));
}

TEST(PairOutcome, HasItsFixedTexts) {
    EXPECT_EQ(to_text(PairOutcome::Paired), "paired");
    EXPECT_EQ(to_text(PairOutcome::Locked), "locked");
    EXPECT_EQ(to_text(PairOutcome::TimedOut), "timedout");
    EXPECT_EQ(to_text(PairOutcome::Cancelled), "cancelled");
}

}  // namespace
}  // namespace kv
