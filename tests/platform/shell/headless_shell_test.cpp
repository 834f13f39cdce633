/*
 * Runs a shell without a window on a thread of its own and checks how it orders, answers and
 * records requests. Each test fills a `Builder` with hooks and, except for the failed start, hands
 * it to `Running`, then sends commands with `invoke` and reads the answers from futures. A `Gate`
 * keeps a handler, and with it the dispatcher thread, busy while the test looks at what other
 * requests do. Whatever the hooks capture by reference is declared before `Running`, whose
 * destructor joins the thread that uses it.
 */
#include "platform/shell/headless_shell.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kv::shell {
namespace {

using namespace std::chrono_literals;

// Every wait here ends within this: a check that fails early ends its test
// with a failure instead of leaving the dispatcher held for ever.
constexpr auto kLimit = 10s;

// Where a handler waits until the test lets it go; never past the limit,
// and a wait that reaches it fails the test.
class Gate {
  public:
    // The predicate covers a gate opened before the handler arrives as well as spurious wake-ups.
    // A wait that runs out records a failure and returns, so the handler goes on to answer and the
    // thread can still be joined.
    void wait(const char* what) {
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(cv_.wait_for(lock, kLimit, [&] { return open_; }))
            << what << " was not let go within 10 s";
    }
    // The flag is set under the mutex, so a waiter between its check and its sleep cannot miss the
    // notification. The gate stays open from then on.
    void open() {
        std::lock_guard g(mutex_);
        open_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// The answer, once it has come; a failure naming `what` if none comes in time.
Answer answer_of(std::future<Answer>& f, const char* what) {
    // Checked first because `get` alone would block without limit. `get` also empties the future,
    // so each future can be passed here once.
    if (f.wait_for(kLimit) != std::future_status::ready) {
        ADD_FAILURE() << "no answer to " << what << " within 10 s";
        return Answer{false, "no answer"};
    }
    return f.get();
}

// Owns the thread that sits in `run` for the length of a test. The constructor returns once the
// shell reports that it is running, or after 10 s with a failure recorded.
struct Running {
    std::shared_ptr<HeadlessShell> shell = std::make_shared<HeadlessShell>();
    std::thread thread;
    explicit Running(Builder b) {
        thread =
            std::thread([this, b = std::move(b)]() mutable { (void)shell->run(std::move(b)); });
        EXPECT_TRUE(shell->wait_until_running(10s));
    }
    ~Running() {
        // `quit` has to come before `join`: the thread ends only when `run` returns.
        shell->quit(0);
        thread.join();
    }
};

TEST(HeadlessShell, UnknownCommandsGetTheShellsNotFoundAnswer) {
    Builder b;
    // Returning false without answering leaves the reply to the shell, which names the command
    // exactly as it was sent. Matching is by exact case, so `App_info` is unknown.
    b.handler = [](Request r) {
        if (r.command != "app_info") return false;
        r.respond.ok("1");
        return true;
    };
    Running run(std::move(b));
    auto wrong = run.shell->invoke("App_info", nlohmann::json::object());
    auto a = answer_of(wrong, "App_info");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, "command App_info not found");
    auto right = run.shell->invoke("app_info", nlohmann::json::object());
    auto ok = answer_of(right, "app_info");
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.payload, "1");
}

TEST(HeadlessShell, CancelCommandsAreNotQueuedBehindALongInlineCommand) {
    // If an assertion ends the test early, `Running` joins the thread while the handler may still
    // be waiting here, so the gate must outlive it.
    Gate release;
    Builder b;
    b.handler = [&](Request r) {
        if (r.command == "enumerate_dcim") release.wait("the long command");
        r.respond.ok("null");
        return true;
    };
    Running run(std::move(b));
    auto slow = run.shell->invoke("enumerate_dcim", nlohmann::json::object());
    auto cancel = run.shell->invoke("cancel_scan", nlohmann::json::object());
    // The cancellation answers while the inline command still blocks the
    // dispatcher thread.
    ASSERT_EQ(cancel.wait_for(kLimit), std::future_status::ready)
        << "no answer to cancel_scan within 10 s while enumerate_dcim held the dispatcher";
    // A wait of zero only polls: it shows that the long command was still unanswered when the
    // cancellation came back.
    EXPECT_NE(slow.wait_for(0ms), std::future_status::ready);
    release.open();
    EXPECT_TRUE(answer_of(slow, "enumerate_dcim").ok);
}

TEST(HeadlessShell, TheReceivingHookSeesEachRequestBeforeItWaitsForItsTurn) {
    struct Mark : RequestClaim {
        int order = 0;
    };
    Gate release;
    std::atomic<int> received{0};
    Builder b;
    // Numbers the requests on receipt and attaches the number as the claim, which the handler
    // sends back as its answer. The cancellation gets 3 and answers first, although
    // `start_transfer`, number 2, has not been handled yet.
    b.on_received = [&](Request& r) {
        auto m = std::make_shared<Mark>();
        m->order = ++received;
        r.claim = m;
    };
    b.handler = [&](Request r) {
        if (r.command == "enumerate_dcim") release.wait("the long command");
        auto m = std::dynamic_pointer_cast<Mark>(r.claim);
        r.respond.ok(m ? std::to_string(m->order) : "null");
        return true;
    };
    Running run(std::move(b));
    auto slow = run.shell->invoke("enumerate_dcim", nlohmann::json::object());
    auto queued = run.shell->invoke("start_transfer", nlohmann::json::object());
    auto cancel = run.shell->invoke("cancel_transfer", nlohmann::json::object());
    // The queued request was seen on receipt, while the one before it still
    // holds the dispatcher thread.
    ASSERT_EQ(cancel.wait_for(kLimit), std::future_status::ready)
        << "no answer to cancel_transfer within 10 s while enumerate_dcim held the dispatcher";
    EXPECT_EQ(received.load(), 3);
    EXPECT_EQ(cancel.get().payload, "3");
    release.open();
    EXPECT_EQ(answer_of(slow, "enumerate_dcim").payload, "1");
    EXPECT_EQ(answer_of(queued, "start_transfer").payload, "2");
}

TEST(HeadlessShell, InlineCommandsNeverOverlap) {
    std::atomic<int> inside{0};
    std::atomic<int> max_inside{0};
    Builder b;
    b.handler = [&](Request r) {
        // Counts this handler too, so two running at once would give 2. The short sleep keeps each
        // one inside long enough for an overlap to be seen.
        int now = ++inside;
        max_inside = std::max(max_inside.load(), now);
        std::this_thread::sleep_for(1ms);
        --inside;
        r.respond.ok("null");
        return true;
    };
    Running run(std::move(b));
    std::vector<std::future<Answer>> fs;
    for (int i = 0; i < 20; ++i)
        fs.push_back(run.shell->invoke("db_health", nlohmann::json::object()));
    for (auto& f : fs) (void)answer_of(f, "db_health");
    EXPECT_EQ(max_inside.load(), 1);
}

TEST(HeadlessShell, RecordsEmitsFailsThemOnRequestAndCountsDoubleAnswers) {
    std::promise<void> both_sent;
    Builder b;
    b.handler = [&](Request r) {
        r.respond.ok("1");
        r.respond.ok("2");  // a second answer is dropped, and counted
        // A promise can be set only once, so this handler must serve no more than one request.
        both_sent.set_value();
        return true;
    };
    Running run(std::move(b));
    auto first = run.shell->invoke("x", std::nullopt);
    EXPECT_EQ(answer_of(first, "x").payload, "1");
    // The first answer can arrive before the handler has sent its second, so reading the counter
    // without this wait could still give 0.
    ASSERT_EQ(both_sent.get_future().wait_for(kLimit), std::future_status::ready)
        << "the handler did not send its second answer within 10 s";
    EXPECT_EQ(run.shell->over_answered(), 1);
    EXPECT_TRUE(run.shell->app()->emit("device-change", "[]").has_value());
    run.shell->fail_emits("device-change");
    EXPECT_FALSE(run.shell->app()->emit("device-change", "[]").has_value());
    // Still one event: the emit that was made to fail is not recorded.
    ASSERT_EQ(run.shell->events_named("device-change").size(), 1u);
    EXPECT_EQ(run.shell->events_named("device-change")[0].payload, "[]");
}

TEST(HeadlessShell, AFailedStartAnswersTheErrorAndRunsNoSetUpHook) {
    HeadlessShell shell;
    shell.fail_start("no display");
    bool setup_ran = false;
    Builder b;
    b.setup = [&](std::shared_ptr<AppHandle>) { setup_ran = true; };
    // Called on the test's own thread, without `Running`, because a failed start returns straight
    // away.
    auto r = shell.run(std::move(b));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "no display");
    EXPECT_FALSE(setup_ran);
}

}  // namespace
}  // namespace kv::shell
