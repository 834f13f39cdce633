// A cancellation sent after a start stops that start even while the start
// still waits in the serial queue behind a slow short command: the start
// claims its token when it is received, on the receiving thread, and a start
// whose token fired before it ran answers its cancelled result at once
// without touching the device or the destination.
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <thread>

#include "commands/dispatch.h"
#include "commands/respond.h"
#include "commands/task_harness.h"
#include "platform/shell/dispatch_thread.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::answered_err;
using test::answered_ok;
using test::kCard;
using test::TaskAnswer;
using test::TaskHarness;

// Gives file paths relative to the root. A root that does not exist gives the same empty list as
// one without files, so a check for "nothing placed" holds whether or not the destination folder
// was made.
std::vector<std::string> regular_files_under(const fs::path& root) {
    std::vector<std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
    return out;
}

// The program's receiving path: the serial dispatcher thread with the
// receiving hook, and a short command "hold" that blocks it until released.
class QueuedBehindASlowCommand : public ::testing::Test {
  protected:
    // The dispatcher is made last, so the device files, the discovery and the "hold" command are
    // all in place before a request can reach them.
    QueuedBehindASlowCommand() {
        h.backend->set_files({test::fake_device_file("DCIM/100CANON/IMG_0001.JPG", "first"),
                              test::fake_device_file("DCIM/100CANON/IMG_0002.JPG", "second")});
        h.discover();
        // "hold" answers only once the latch opens. Being an inline command it occupies the serial
        // thread meanwhile, and that keeps the starts sent after it waiting in the queue.
        table.add_inline("hold", [this](const std::shared_ptr<AppState>&,
                                        const shell::Request& r) {
            release_.wait();
            respond_null(r);
        });
        // The first callback runs a request against this fixture's table, the second answers one
        // that is not found, and the third is the receiving hook. The hook gets the request by
        // reference, before the request has had its turn in the queue.
        dispatch = std::make_unique<shell::DispatchThread>(
            [this](shell::Request r) { return ipc_invoke_handler(h.state, std::move(r), table); },
            [](const shell::Request& r) { r.respond.err("not found"); },
            [this](shell::Request& r) { claim_on_receipt(h.state, r); });
    }
    // The latch opens first because a test that stopped at a failed ASSERT may have left "hold"
    // blocking. The dispatcher is then ended by hand: members are destroyed in reverse order, so
    // the latch, declared after it, would otherwise be gone while the dispatcher still existed.
    ~QueuedBehindASlowCommand() override {
        release();
        dispatch.reset();
    }

    // Hands a request to the dispatcher and returns a future for its answer without waiting for
    // the command. The promise is shared because the responder holding it is copied into the
    // request and a std::promise cannot be copied. A second answer to the same request would make
    // set_value throw.
    std::future<TaskAnswer> send(const std::string& command, json args = json::object()) {
        auto promise = std::make_shared<std::promise<TaskAnswer>>();
        auto future = promise->get_future();
        shell::Responder responder([promise](bool good, std::string payload) {
            promise->set_value(TaskAnswer{good, std::move(payload)});
        });
        dispatch->deliver(shell::Request{command, std::move(args), responder, h.app});
        return future;
    }
    // May be called again, as the destructor does after a test has released already. The flag is
    // needed because counting a latch below zero is undefined.
    void release() {
        if (!released_) release_.count_down();
        released_ = true;
    }
    // Returns as soon as the answer is there; the thirty seconds only bound the wait when it never
    // comes.
    static bool answered_now(std::future<TaskAnswer>& f) {
        return f.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    }

    TaskHarness h;
    CommandTable table = default_command_table();
    std::unique_ptr<shell::DispatchThread> dispatch;

  private:
    std::latch release_{1};
    bool released_ = false;
};

// Whether `done` holds within a generous limit (a guard against a hang, not a
// timing check).
bool eventually(const std::function<bool()>& done) {
    // The steady clock is used so that a change of the system time cannot shorten or stretch the
    // limit.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

json transfer_args(const TaskHarness& h) {
    return json{
        {"args",
         {{"udid", kCard}, {"destinationRoot", h.dest.string()}, {"destinationStyle", "flat"}}}};
}

// Sends five starts behind a blocked "hold", cancels each while it waits, and only then lets the
// queue run. Each start must give its own cancelled answer, and the checks at the end look for
// traces of work on the device, in the folders and in the database.
TEST_F(QueuedBehindASlowCommand, EachCancellationStopsItsQueuedStartBeforeItRuns) {
    const fs::path local = h.dir / "single.jpg";
    struct Case {
        const char* start;
        json start_args;
        const char* cancel;
        json cancel_args;
        TaskAnswer answer;
    };
    // The answers differ by command: the transfer puts "device: " before the text, and pairing
    // reports the cancellation as a successful result. preview_transfer has no cancel command of
    // its own here and is stopped by cancel_scan, which names the device alone, while a download
    // is named by device and path.
    const Case cases[] = {
        {"start_transfer", transfer_args(h), "cancel_transfer", json::object(),
         answered_err("device: operation cancelled")},
        {"scan_device", {{"udid", kCard}}, "cancel_scan", {{"udid", kCard}},
         answered_err("operation cancelled")},
        {"preview_transfer", {{"udid", kCard}, {"destinationRoot", h.dest.string()}},
         "cancel_scan", {{"udid", kCard}}, answered_err("operation cancelled")},
        {"pair_device", {{"udid", kCard}}, "cancel_pair", {{"udid", kCard}},
         answered_ok("\"cancelled\"")},
        {"download_file",
         {{"udid", kCard},
          {"remotePath", "DCIM/100CANON/IMG_0001.JPG"},
          {"localPath", local.string()}},
         "cancel_download",
         {{"udid", kCard}, {"remotePath", "DCIM/100CANON/IMG_0001.JPG"}},
         answered_err("operation cancelled")},
    };
    auto hold = send("hold");
    // Filled in the order of the cases, so that index i means the same command in both when the
    // answers are compared.
    std::vector<std::future<TaskAnswer>> starts;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        starts.push_back(send(c.start, c.start_args));
        // The cancellation answers while the start still waits behind "hold".
        auto cancelled = send(c.cancel, c.cancel_args);
        // "hold" still occupies the serial thread, so an answer here shows that the cancellation
        // did not have to wait its turn. The ASSERT keeps the get() below from blocking when no
        // answer came.
        ASSERT_TRUE(answered_now(cancelled));
        EXPECT_EQ(cancelled.get(), answered_ok("null"));
    }
    // A wait of zero only looks at the state. "hold" being unanswered proves that all five
    // cancellations were answered before the queue moved on.
    EXPECT_NE(hold.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
    release();
    EXPECT_EQ(TaskHarness::await(hold), answered_ok("null"));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(TaskHarness::await(starts[i]), cases[i].answer) << cases[i].start;

    // Nothing was asked of the device and nothing placed anywhere.
    const auto counts = h.backend->counts();
    // The fake backend counts the calls it receives. Zeros mean that the starts ended before
    // reaching it, rather than being stopped halfway.
    EXPECT_EQ(counts.stream_transfer, 0u);
    EXPECT_EQ(counts.enumerate_dcim, 0u);
    EXPECT_EQ(counts.pairing_state, 0u);
    EXPECT_EQ(counts.download_file, 0u);
    EXPECT_EQ(regular_files_under(h.dest), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(local));
    // The discovery in the fixture writes no device row, so zero here means that the cancelled
    // scan wrote none either.
    EXPECT_EQ(h.scalar("SELECT COUNT(*) FROM devices"), 0);
    EXPECT_EQ(h.scalar("SELECT COUNT(*) FROM transferred"), 0);
    {
        // The token is shared with the tasks' threads and is read under its mutex. The inner block
        // gives the lock back before the polling below begins.
        std::lock_guard g(h.state->current_transfer_token_mutex);
        EXPECT_FALSE(h.state->current_transfer_token);
    }
    // The claims go with their requests, when each task has ended (just
    // after it answered).
    EXPECT_TRUE(eventually([&] {
        return h.state->scan_claims.size() == 0 && h.state->pair_claims.size() == 0 &&
               h.state->download_claims.size() == 0;
    }));
}

// The counterpart of the test above: cancellations that nearly match a queued start must not stop
// it.
TEST_F(QueuedBehindASlowCommand, ACancellationOfAnotherDeviceOrFileLeavesTheQueuedStartAlone) {
    auto hold = send("hold");
    auto scan = send("scan_device", {{"udid", kCard}});
    // Same command family, different device: the scan of the card must still succeed.
    auto other = send("cancel_scan", {{"udid", "vol:OTHER"}});
    ASSERT_TRUE(answered_now(other));
    // Here the device is the same and only the file differs, so this fails if download claims are
    // matched by device alone.
    auto download = send("download_file", {{"udid", kCard},
                                           {"remotePath", "DCIM/100CANON/IMG_0002.JPG"},
                                           {"localPath", (h.dir / "second.jpg").string()}});
    auto other_file =
        send("cancel_download", {{"udid", kCard}, {"remotePath", "DCIM/100CANON/IMG_0001.JPG"}});
    ASSERT_TRUE(answered_now(other_file));
    release();
    EXPECT_TRUE(TaskHarness::await(scan).ok);
    // An ordered_json keeps the keys as they are written here, which matters because the payload
    // is compared as text. The 6 bytes are the length of "second".
    EXPECT_EQ(TaskHarness::await(download).payload,
              nlohmann::ordered_json({{"udid", kCard},
                                      {"remotePath", "DCIM/100CANON/IMG_0002.JPG"},
                                      {"localPath", (h.dir / "second.jpg").string()},
                                      {"bytes", 6}})
                  .dump());
    EXPECT_EQ(test::read_file(h.dir / "second.jpg"), "second");
    TaskHarness::await(hold);
}

// Both transfers claim their token while "hold" blocks. The second claim cancels the first,
// although no cancel command is sent.
TEST_F(QueuedBehindASlowCommand, ANewerStartDisplacesAQueuedOneWhichNeverRuns) {
    auto hold = send("hold");
    auto first = send("start_transfer", transfer_args(h));
    auto second = send("start_transfer", transfer_args(h));
    release();
    EXPECT_EQ(TaskHarness::await(first), answered_err("device: operation cancelled"));
    // The 11 bytes are "first" (5) plus "second" (6). Both files count as completed and none as
    // skipped, so the displaced start had copied nothing before this one ran.
    EXPECT_EQ(TaskHarness::await(second),
              answered_ok(R"({"completed":2,"skipped":0,"failed":[],"deleteFailures":[],)"
                          R"("bytesTransferred":11})"));
    // One stream for two starts: the displaced one never asked the device for anything.
    EXPECT_EQ(h.backend->counts().stream_transfer, 1u);
    EXPECT_EQ(regular_files_under(h.dest).size(), 2u);
    TaskHarness::await(hold);
    std::lock_guard g(h.state->current_transfer_token_mutex);
    EXPECT_FALSE(h.state->current_transfer_token);
}

// A cancellation that lands after the task looked at its token but before
// the device service registered its own still reaches the operation: the
// claimed token is linked into the service's.
TEST(ClaimedTokens, ATokenThatFiredBeforeTheServiceRegisteredStillCancels) {
    // No dispatcher takes part here. The service is called directly with a token that has already
    // fired, which stands for a cancellation landing just before the service registers its own.
    TaskHarness h;
    h.backend->set_files({test::fake_device_file("DCIM/IMG_0001.JPG", "x")});
    h.discover();
    std::stop_source fired;
    fired.request_stop();
    auto& service = *h.state->device_service;
    auto listed = service.enumerate_dcim_device(kCard, [](const ScanProgress&) {},
                                                fired.get_token());
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().is(DeviceError::Kind::Cancelled));
    // Pairing reports the cancellation as an outcome inside a successful result, while the listing
    // and the download report it as an error.
    auto paired = service.pair_device(kCard, fired.get_token());
    ASSERT_TRUE(paired);
    EXPECT_EQ(*paired, PairOutcome::Cancelled);
    auto downloaded = service.download_file_device(kCard, "DCIM/IMG_0001.JPG",
                                                   h.dir / "x.jpg", fired.get_token());
    ASSERT_FALSE(downloaded);
    EXPECT_TRUE(downloaded.error().is(DeviceError::Kind::Cancelled));
    EXPECT_FALSE(fs::exists(h.dir / "x.jpg"));
}

}  // namespace
}  // namespace kv
