// start_transfer: the token slot and its clean-up rule against a job that
// blocks until released, the options built from the arguments, the progress
// events, and whole transfers through the real job.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "codec/converter_process.h"
#include "commands/task_commands.h"
#include "commands/task_harness.h"
#include "transfer/transfer_job.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::answered_err;
using test::answered_ok;
using test::kCard;
using test::LogCapture;
using test::TaskHarness;

// Checks `start_transfer` from the request to its answer. The `TokenSlot` tests put a blocking job
// from `LatchedJobs` behind the command, wait until it has started, look at the slot in the shared
// state, and then finish, cancel or kill the job. The later tests run real transfers against the
// scripted backend and compare answers, copied files and device calls. A card must be made known
// with `discover()` before a real transfer can find it. Across both groups the slot rule is the
// same: a job that returns empties its own token from the slot, while one that panics leaves it
// there.
constexpr const char* kCommands = "kestrovan_lib::commands";

// Transfer jobs that each block until the test releases them or their token
// fires; a fired token ends a job the way a cancelled walk does. Jobs still
// blocked when the test ends (after a failed check) are let go as cancelled.
class LatchedJobs {
  public:
    // What one started job was given, kept so that a test can compare its token and options with
    // the slot and the arguments.
    struct Call {
        std::string device_id;
        TransferOptions options;
        std::stop_token token;
        TransferProgressFn progress;
    };

    // Setting `closing` under the mutex lets each blocked job see it in its wait condition and
    // return as cancelled, so a failed check does not leave a job waiting for an outcome that will
    // never come.
    ~LatchedJobs() {
        std::lock_guard g(s_->mutex);
        s_->closing = true;
        s_->cv.notify_all();
    }

    TransferJob job() {
        // The shared state is captured by value, so a job that wakes after the `LatchedJobs`
        // object is gone still has a valid mutex and condition variable.
        return [s = s_](const std::string& id, TransferOptions options, DeviceService&,
                        std::shared_ptr<Database>, TransferProgressFn progress,
                        std::stop_token token) -> Expected<TransferResult, AppError> {
            std::unique_lock g(s->mutex);
            // The index is taken and both vectors grow under one lock, so `calls[i]` and
            // `outcomes[i]` belong to the same job. Jobs are numbered in the order in which they
            // get here.
            const std::size_t index = s->calls.size();
            s->calls.push_back(Call{id, options, token, progress});
            s->outcomes.emplace_back();
            s->cv.notify_all();
            std::stop_callback wake(token, [&s] {
                std::lock_guard w(s->mutex);
                s->cv.notify_all();
            });
            // The outcome is looked up by index on every check instead of being held by reference,
            // because a later job's `emplace_back` may move the vector's elements.
            s->cv.wait(g, [&] {
                return s->outcomes[index].has_value() || token.stop_requested() || s->closing;
            });
            // A scripted outcome wins over a fired token: the cancellation is answered only if no
            // outcome was set.
            if (!s->outcomes[index]) return fail(AppError::from_device(DeviceError::cancelled()));
            Scripted scripted = std::move(*s->outcomes[index]);
            // The script runs without the mutex, because it calls the command's progress function
            // and may throw; other jobs and the test can go on using the shared state meanwhile.
            g.unlock();
            // Progress is reported before the panic or the return, so the events come before the
            // command's answer.
            if (scripted.progress) scripted.progress(progress);
            if (scripted.panic) throw Panic("database mutex poisoned");
            return scripted.outcome;
        };
    }

    // `n` is the number of jobs started since the object was made, not an index: `call(1)` needs
    // `wait_started(2)`. Returns false if that many have not started within 30 seconds.
    bool wait_started(std::size_t n) {
        std::unique_lock g(s_->mutex);
        return s_->cv.wait_for(g, std::chrono::seconds(30), [&] { return s_->calls.size() >= n; });
    }
    // Returns a copy, so the caller can read it without the lock. `at` throws for a job that has
    // not started.
    Call call(std::size_t i) {
        std::lock_guard g(s_->mutex);
        return s_->calls.at(i);
    }
    // Job `i` must have started, or `at` throws. `progress`, when given, is run by the job's own
    // thread, not by the caller.
    void finish(std::size_t i, Expected<TransferResult, AppError> outcome,
                std::function<void(const TransferProgressFn&)> progress = {}) {
        std::lock_guard g(s_->mutex);
        s_->outcomes.at(i) = Scripted{std::move(outcome), false, std::move(progress)};
        s_->cv.notify_all();
    }
    // The empty result is only there to fill the field; the job throws before it would be
    // returned.
    void die(std::size_t i) {
        std::lock_guard g(s_->mutex);
        s_->outcomes.at(i) = Scripted{TransferResult{}, true, {}};
        s_->cv.notify_all();
    }

  private:
    struct Scripted {
        Expected<TransferResult, AppError> outcome;
        bool panic = false;
        std::function<void(const TransferProgressFn&)> progress;
    };
    // All members are guarded by `mutex`. `outcomes` runs parallel to `calls`, and an empty entry
    // means that the test has not decided yet how that job ends.
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<Call> calls;
        std::vector<std::optional<Scripted>> outcomes;
        bool closing = false;
    };
    std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

json start_args(const std::string& udid, const std::string& dest,
                const std::string& style = "flat") {
    return json{{"args", {{"udid", udid}, {"destinationRoot", dest}, {"destinationStyle", style}}}};
}

class TokenSlot : public ::testing::Test {
  protected:
    // The order of these members matters: `jobs` is destroyed before `h`, so blocked jobs are let
    // go before the harness drops its run time.
    TaskHarness h;
    LatchedJobs jobs;
    // The default table with `start_transfer` bound to the latched jobs. Other commands,
    // `cancel_transfer` among them, keep their usual handlers, so they act on the same slot.
    CommandTable table = [this] {
        CommandTable t = default_command_table();
        t.add_task("start_transfer", [this](std::shared_ptr<AppState> s, shell::Request r) {
            return start_transfer(std::move(s), std::move(r), jobs.job());
        });
        return t;
    }();

    // Copies the slot under its mutex. The copy shares the stop state, so it also shows a stop
    // requested later, but it does not notice when the slot is emptied or refilled; call this
    // again for that.
    std::optional<std::stop_source> slot() {
        std::lock_guard g(h.state->current_transfer_token_mutex);
        return h.state->current_transfer_token;
    }
    // No discovery is needed here, since the latched job never looks at the device service.
    std::future<test::TaskAnswer> start() {
        return h.start("start_transfer", start_args(kCard, h.dest.string()), table);
    }
};

TEST_F(TokenSlot, ATransferThatEndsNormallyEmptiesTheSlot) {
    auto answer = start();
    ASSERT_TRUE(jobs.wait_started(1));
    ASSERT_TRUE(slot());
    // Two stop tokens compare equal only if they share one stop state, so this proves that the
    // slot can cancel this very job.
    EXPECT_TRUE(slot()->get_token() == jobs.call(0).token);
    EXPECT_FALSE(jobs.call(0).token.stop_requested());

    TransferResult done;
    done.completed = 2;
    done.bytes_transferred = 10;
    jobs.finish(0, done);
    EXPECT_EQ(TaskHarness::await(answer),
              answered_ok(R"({"completed":2,"skipped":0,"failed":[],"deleteFailures":[],)"
                          R"("bytesTransferred":10})"));
    // Checked straight after the answer, so the command must empty the slot before it responds.
    EXPECT_FALSE(slot());
    // A cancellation afterwards finds nothing to fire.
    EXPECT_EQ(h.call("cancel_transfer", json::object(), table), answered_ok("null"));
    EXPECT_FALSE(slot());
}

TEST_F(TokenSlot, ACancelledTransferAnswersTheCancellationAndEmptiesTheSlot) {
    auto answer = start();
    ASSERT_TRUE(jobs.wait_started(1));
    EXPECT_EQ(h.call("cancel_transfer", json::object(), table), answered_ok("null"));
    // Nobody calls `finish` here: the fired token alone ends the job.
    EXPECT_EQ(TaskHarness::await(answer), answered_err("device: operation cancelled"));
    EXPECT_TRUE(jobs.call(0).token.stop_requested());
    EXPECT_FALSE(slot());
}

TEST_F(TokenSlot, ASecondStartDisplacesTheFirstAndItsLiveTokenStays) {
    auto first = start();
    ASSERT_TRUE(jobs.wait_started(1));
    auto second = start();
    ASSERT_TRUE(jobs.wait_started(2));
    // The first one's token fired; it ends as a cancelled walk does.
    EXPECT_EQ(TaskHarness::await(first), answered_err("device: operation cancelled"));
    EXPECT_TRUE(jobs.call(0).token.stop_requested());
    // The first transfer has ended by now, and its clean-up ran while the slot held the second
    // one's token. It must empty the slot only if its own token is still there; otherwise the
    // second transfer could no longer be cancelled.
    ASSERT_TRUE(slot());
    EXPECT_TRUE(slot()->get_token() == jobs.call(1).token);
    EXPECT_FALSE(slot()->stop_requested());

    jobs.finish(1, TransferResult{});
    EXPECT_TRUE(TaskHarness::await(second).ok);
    EXPECT_FALSE(slot());
}

TEST_F(TokenSlot, AJobThatDiesAnswersTheJoinTextAndLeavesTheSlotUntouched) {
    auto answer = start();
    ASSERT_TRUE(jobs.wait_started(1));
    // The job throws instead of returning. The panic's message is carried into the answer, and the
    // clean-up of the slot does not take place.
    jobs.die(0);
    EXPECT_EQ(TaskHarness::await(answer),
              answered_err("configuration: start_transfer join: task panicked with message "
                           "\"database mutex poisoned\""));
    ASSERT_TRUE(slot());
    EXPECT_TRUE(slot()->get_token() == jobs.call(0).token);
    EXPECT_FALSE(slot()->stop_requested());
    // A cancellation now fires a token that nothing watches; the next start
    // replaces it.
    EXPECT_EQ(h.call("cancel_transfer", json::object(), table), answered_ok("null"));
    EXPECT_TRUE(slot()->stop_requested());
    auto next = start();
    ASSERT_TRUE(jobs.wait_started(2));
    // The stale token had already been fired, so the new job must get a token of its own and not
    // inherit the stopped one.
    EXPECT_TRUE(slot()->get_token() == jobs.call(1).token);
    jobs.finish(1, TransferResult{});
    EXPECT_TRUE(TaskHarness::await(next).ok);
    EXPECT_FALSE(slot());
}

TEST_F(TokenSlot, TheOptionsComeFromTheArgumentsAndTheRetryPlanAndDeleteKeysChangeNothing) {
    const std::string root = h.dest.string();
    struct Case {
        json args;
        // True in the cases whose id begins with "vol:" or "mtp:". The prefix is compared exactly:
        // "vol:" alone is enough, while "vol" without the colon and "VOL:" in capitals are not.
        bool keep_source_folder;
        bool date_folders;
        // Expected false wherever the arguments leave out `convertHeicToJpeg`.
        bool convert_heic;
    } cases[] = {
        {{{"udid", "vol:1A2B3C4D"}, {"destinationRoot", root}, {"destinationStyle", "flat"}},
         true,
         false,
         false},
        {{{"udid", "mtp:usb#vid_04e8&pid_6860#R58M"},
          {"destinationRoot", root},
          {"destinationStyle", "dateFolders"},
          {"convertHeicToJpeg", true}},
         true,
         true,
         true},
        {{{"udid", "vol:"}, {"destinationRoot", root}, {"destinationStyle", "flat"}},
         true,
         false,
         false},
        {{{"udid", "vol"}, {"destinationRoot", root}, {"destinationStyle", "flat"}},
         false,
         false,
         false},
        {{{"udid", "VOL:1A2B3C4D"}, {"destinationRoot", root}, {"destinationStyle", "flat"}},
         false,
         false,
         false},
        {{{"udid", "00008030-001A2C3E0E38802E"},
          {"destinationRoot", root},
          {"destinationStyle", "dateFolders"}},
         false,
         true,
         false},
        {{{"udid", "vol:1A2B3C4D"},
          {"destinationRoot", root},
          {"destinationStyle", "flat"},
          {"maxAttemptsPerAsset", 10},
          {"initialRetryDelayMs", 5000},
          {"deleteSourceAfterTransfer", true},
          {"plan", {{"deviceId", "vol:1A2B3C4D"}, {"limit", 1}}}},
         true,
         false,
         false},
    };
    // The jobs add up over the loop, so case `i` waits for `i + 1` started jobs and then reads and
    // finishes job `i`.
    std::size_t i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto answer = h.start("start_transfer", json{{"args", c.args}}, table);
        ASSERT_TRUE(jobs.wait_started(i + 1));
        const auto call = jobs.call(i);
        EXPECT_EQ(call.device_id, c.args["udid"].get<std::string>());
        EXPECT_EQ(call.options.destination_root, fs::path(root));
        EXPECT_EQ(call.options.temp_folder, fs::temp_directory_path());
        EXPECT_EQ(call.options.keep_source_folder, c.keep_source_folder);
        EXPECT_EQ(call.options.date_folders, c.date_folders);
        EXPECT_EQ(call.options.convert_heic, c.convert_heic);
        // Expected in every case, although none of the arguments mentions it.
        EXPECT_TRUE(call.options.smart_copy);
        jobs.finish(i, TransferResult{});
        EXPECT_EQ(TaskHarness::await(answer),
                  answered_ok(R"({"completed":0,"skipped":0,"failed":[],"deleteFailures":[],)"
                              R"("bytesTransferred":0})"));
        ++i;
    }
}

TEST_F(TokenSlot, UnreadableArgumentsAnswerTheBridgeTextAndRunNothing) {
    LogCapture logs;
    // The cases are no arguments at all, a missing field, and a style that differs from a known
    // one only in its capital letter.
    struct Case {
        std::optional<json> args;
        std::string text;
    } cases[] = {
        {json::object(),
         "invalid args `args` for command `start_transfer`: command start_transfer missing "
         "required key args"},
        {json{{"args", {{"udid", "vol:X"}, {"destinationStyle", "flat"}}}},
         "invalid args `args` for command `start_transfer`: missing field `destinationRoot`"},
        {json{{"args",
               {{"udid", "vol:X"}, {"destinationRoot", "/p"}, {"destinationStyle", "Flat"}}}},
         "invalid args `args` for command `start_transfer`: unknown variant `Flat`, expected "
         "`flat` or `dateFolders`"},
    };
    // No job is released here, so the answer has to come from reading the arguments; a job that
    // did start would block until the wait gives up with "<no answer>".
    for (const auto& c : cases)
        EXPECT_EQ(h.call("start_transfer", c.args, table), answered_err(c.text));
    EXPECT_FALSE(slot());
    // The arguments are read before the entry line is written, so a refused request leaves no such
    // line.
    EXPECT_EQ(logs.count("start_transfer IPC invoked"), 0u);
}

TEST_F(TokenSlot, TheEntryLineNamesTheDeviceAndOnlyTheLastFolderOfTheDestination) {
    LogCapture logs;
    const fs::path trip = h.dir / "home" / "ann" / "Pictures" / "Trip";
    fs::create_directories(trip);
    auto answer = h.start("start_transfer", start_args(kCard, trip.string()), table);
    ASSERT_TRUE(jobs.wait_started(1));
    // The job has to be released before the await, which would otherwise run into its 30 second
    // limit.
    jobs.finish(0, TransferResult{});
    TaskHarness::await(answer);
    auto lines = logs.with_message("start_transfer IPC invoked");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Debug);
    EXPECT_EQ(lines[0].target, kCommands);
    EXPECT_EQ(*lines[0].field("udid"), kCard);
    // The folders above the last one, which may hold a user's name, must not reach the log.
    EXPECT_EQ(*lines[0].field("dest"), "…/Trip");
}

TEST_F(TokenSlot, ProgressGoesOutAsTransferProgressAndARefusedEmitOnlyWarnsOncePerCall) {
    // `attempt` and `enumerating` are not set here; the 1 and the true in the expected JSON are
    // the defaults of `TransferProgress`.
    TransferProgress p;
    p.total = 3;
    p.completed = 1;
    p.bytes_transferred = 7;
    p.in_flight_filename = "IMG_0001.JPG";
    p.last_finished = FinishedFile{"IMG_0001.JPG", FileOutcome::Copied};
    // Reporting the same progress twice shows that equal reports are not merged: two calls give
    // two events, or two warnings when the page refuses them.
    auto report_twice = [p](const TransferProgressFn& progress) {
        progress(p);
        progress(p);
    };
    TransferResult done;
    done.completed = 1;

    auto answer = start();
    ASSERT_TRUE(jobs.wait_started(1));
    jobs.finish(0, done, report_twice);
    const auto delivered = TaskHarness::await(answer);
    ASSERT_TRUE(delivered.ok);
    const auto events = h.app->payloads("transfer-progress");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0],
              R"({"total":3,"completed":1,"failed":0,"skipped":0,"bytesTransferred":7,)"
              R"("bytesSkipped":0,"inFlightFilename":"IMG_0001.JPG","inFlightAssetId":null,)"
              R"("attempt":1,"lastFinished":{"filename":"IMG_0001.JPG","outcome":"copied"},)"
              R"("enumerating":true})");

    // Opened after the first transfer, so only the refused emits of the second one are counted.
    LogCapture logs;
    h.app->fail_emits("transfer-progress");
    auto refused = start();
    ASSERT_TRUE(jobs.wait_started(2));
    jobs.finish(1, done, report_twice);
    // A page that cannot be reached must not change the result: the answer equals that of the
    // transfer whose events were delivered.
    EXPECT_EQ(TaskHarness::await(refused), delivered);
    auto warnings = logs.with_message("failed to emit transfer-progress");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].level, log::Level::Warn);
    EXPECT_EQ(warnings[0].target, kCommands);
    EXPECT_EQ(*warnings[0].field("error"), "the page is gone");
    // Still the two from the first transfer, because the recording page does not keep an event it
    // refuses.
    EXPECT_EQ(h.app->payloads("transfer-progress").size(), 2u);
}

// --- the real job -------------------------------------------------------

std::map<std::string, std::string> files_under(const fs::path& root) {
    // Maps each regular file's path relative to `root` to its content. Folders are left out, and a
    // root that does not exist gives an empty map.
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            out[fs::relative(e.path(), root).string()] = test::read_file(e.path());
    return out;
}

TEST(StartTransferJob, ACardIsCopiedWithProgressAndASecondTransferCopiesNothing) {
    TaskHarness h;
    h.backend->set_files({test::fake_device_file("DCIM/100CANON/IMG_0001.JPG", "first"),
                          test::fake_device_file("DCIM/100CANON/IMG_0002.JPG", "second"),
                          test::fake_device_file("DCIM/100CANON/MVI_0003.MOV", "third!")});
    // Makes the card's id known to the device service; without it the transfer would answer that
    // the device is not connected.
    h.discover();
    auto first = h.call("start_transfer", start_args(kCard, h.dest.string()));
    // The 17 bytes are the lengths of the three contents: 5 for "first", 6 for "second" and 6 for
    // "third!".
    EXPECT_EQ(first, answered_ok(R"({"completed":3,"skipped":0,"failed":[],"deleteFailures":[],)"
                                 R"("bytesTransferred":17})"));
    EXPECT_GE(h.app->payloads("transfer-progress").size(), 3u);
    const auto copied = files_under(h.dest);
    // Compares contents only, so this check does not depend on the names or folders the files are
    // given.
    std::multiset<std::string> contents;
    for (const auto& [path, content] : copied) contents.insert(content);
    EXPECT_EQ(contents, (std::multiset<std::string>{"first", "second", "third!"}));

    auto second = h.call("start_transfer", start_args(kCard, h.dest.string()));
    EXPECT_EQ(second, answered_ok(R"({"completed":0,"skipped":3,"failed":[],"deleteFailures":[],)"
                                  R"("bytesTransferred":0})"));
    // The full map is compared this time: a second copy under another name would show as an extra
    // entry.
    EXPECT_EQ(files_under(h.dest), copied);
    std::lock_guard g(h.state->current_transfer_token_mutex);
    EXPECT_FALSE(h.state->current_transfer_token);
}

TEST(StartTransferJob, AnIdTheLatestDiscoveryDidNotListAnswersNotConnectedAndEmptiesTheSlot) {
    TaskHarness h;
    h.discover();
    EXPECT_EQ(h.call("start_transfer", start_args("vol:NOPE", h.dest.string())),
              answered_err("device: device vol:NOPE not connected"));
    // The unknown id is turned down before the backend is asked to stream anything.
    EXPECT_EQ(h.backend->counts().stream_transfer, 0u);
    std::lock_guard g(h.state->current_transfer_token_mutex);
    // An error that the job returns counts as a normal end, so the slot is emptied, unlike after a
    // panic.
    EXPECT_FALSE(h.state->current_transfer_token);
}

// Runs the test body in a fresh current folder and goes back afterwards; a
// relative destination would land there (or in the folder around it).
class InFreshCurrentFolder {
  public:
    // The current folder belongs to the whole process, so the old one is remembered before the
    // change.
    InFreshCurrentFolder() : before_(fs::current_path()) {
        fs::create_directory(path());
        fs::current_path(path());
    }
    // The body runs before the members are destroyed, so the process has left the temporary folder
    // by the time `around_` goes away.
    ~InFreshCurrentFolder() { fs::current_path(before_); }
    // One level below the temporary folder, so that a destination such as "../Photos" would still
    // land inside `around_`, where `contents()` finds it.
    fs::path path() const { return around_ / "here"; }
    // Everything below the folder around the current one.
    std::vector<std::string> contents() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(around_.path()))
            out.push_back(fs::relative(e.path(), around_.path()).string());
        return out;
    }

  private:
    test::TempDir around_;
    fs::path before_;
};

TEST(DestinationRoot, OnlyAnAbsolutePathIsAcceptedAndNothingIsListedOrWrittenOtherwise) {
    TaskHarness h;
    h.backend->set_files({test::fake_device_file("DCIM/100CANON/IMG_0001.JPG", "first")});
    h.discover();
    InFreshCurrentFolder cwd;
    // Covers the empty string, the current folder, plain relative paths and one that climbs out.
    // "~/Photos" is relative too, as the tilde is not expanded.
    for (const std::string dest : {"", ".", "Photos", "./Photos", "../Photos", "~/Photos"}) {
        SCOPED_TRACE("destination \"" + dest + "\"");
        const std::string text =
            "configuration: destination root is not an absolute path: \"" + dest + "\"";
        EXPECT_EQ(h.call("start_transfer", start_args(kCard, dest)), answered_err(text));
        EXPECT_EQ(h.call("preview_transfer", json{{"udid", kCard}, {"destinationRoot", dest}}),
                  answered_err(text));
        EXPECT_EQ(h.call("copied_count", json{{"udid", kCard}, {"destinationRoot", dest}}),
                  answered_err(text));
    }
    EXPECT_EQ(h.backend->counts().stream_transfer, 0u);
    EXPECT_EQ(h.backend->counts().enumerate_dcim, 0u);
    // "here" is the current folder itself, so nothing was made in it or beside it by any of the
    // refused calls.
    EXPECT_EQ(cwd.contents(), std::vector<std::string>{"here"});
    // A refused start does not stop a transfer that runs.
    std::lock_guard g(h.state->current_transfer_token_mutex);
    EXPECT_FALSE(h.state->current_transfer_token);
}

// A root that is not there as a folder (a disk not mounted, or a plain file)
// is refused by a transfer and by a preview: nothing is made, nothing asked
// of the device, nothing listed.
TEST(DestinationRoot, ARootThatIsNotThereAsAFolderIsRefusedAndNeverMade) {
    TaskHarness h;
    h.backend->set_files({test::fake_device_file("DCIM/100CANON/IMG_0001.JPG", "first")});
    h.discover();
    test::write_file(h.dir / "a file", "not a folder");
    // Taken after the plain file is written, so any difference at the end comes from the refused
    // calls.
    const auto before = test::tree(h.dir.path());
    // The first root lacks its parent folders as well, as with a disk that is not mounted; the
    // second exists but is a file.
    for (const fs::path dest : {h.dir / "media" / "DISK" / "Photos", h.dir / "a file"}) {
        SCOPED_TRACE(dest.string());
        const std::string text =
            "configuration: destination folder not found: \"" + dest.string() + "\"";
        EXPECT_EQ(h.call("start_transfer", start_args(kCard, dest.string())), answered_err(text));
        EXPECT_EQ(
            h.call("preview_transfer", json{{"udid", kCard}, {"destinationRoot", dest.string()}}),
            answered_err(text));
    }
    EXPECT_EQ(h.backend->counts().stream_transfer, 0u);
    EXPECT_EQ(h.backend->counts().enumerate_dcim, 0u);
    EXPECT_EQ(test::tree(h.dir.path()), before);
}

TEST(StartTransferJob, APoisonedCatalogueLockEndsTheJobWithTheJoinText) {
    TaskHarness h;
    h.backend->set_files({test::fake_device_file("DCIM/IMG_0001.JPG", "x")});
    h.discover();
    // Done after the discovery, so that the card is known and the transfer gets as far as the
    // catalogue.
    h.poison_database();
    EXPECT_EQ(h.call("start_transfer", start_args(kCard, h.dest.string())),
              answered_err("configuration: start_transfer join: task panicked with message "
                           "\"database mutex poisoned\""));
    std::lock_guard g(h.state->current_transfer_token_mutex);
    // As with any job that panics, the token stays in the slot and has not been fired.
    ASSERT_TRUE(h.state->current_transfer_token);
    EXPECT_FALSE(h.state->current_transfer_token->stop_requested());
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {


// A newer start stops the older transfer as a cancel does, all of it: the
// older one's converter, a process that never answers (its own bound is
// minutes), is killed at once, the older transfer answers the cancellation
// with nothing of its photo placed, and the newer one copies the card.
TEST(StartTransferJob, ANewerStartEndsTheOlderTransfersConverterAndTheNewerCopiesTheCard) {
    // The test later takes the first child process it sees as the sign that the conversion has
    // begun, so none may be left from before.
    ASSERT_TRUE(test::unreaped_children().empty());
    TaskHarness h;
    h.backend->set_files({test::fake_device_file("DCIM/100APPLE/IMG_0001.HEIC", "heic one"),
                          test::fake_device_file("DCIM/100APPLE/IMG_0002.HEIC", "heic two")});
    h.discover();
    const fs::path never_answers = h.dir / "hang";
    fs::create_symlink(KV_CONVERTER_STANDIN, never_answers);
    // Counts how many jobs have begun. The jobs hold it by shared pointer, since they run on other
    // threads.
    auto starts = std::make_shared<std::atomic<int>>(0);
    CommandTable table = default_command_table();
    table.add_task("start_transfer", [&](std::shared_ptr<AppState> s, shell::Request r) {
        TransferJob job = [starts, never_answers](
                              const std::string& id, TransferOptions options,
                              DeviceService& service, std::shared_ptr<Database> db,
                              TransferProgressFn progress, std::stop_token cancel) {
            FinishOps ops;
            // `fetch_add` returns the value before the increment, so the first job sees 0 and gets
            // the converter that hangs, and the next sees 1. The order is certain because the
            // second transfer is started only after the first one's converter process exists.
            if (starts->fetch_add(1) == 0) {
                // The first transfer's converter never answers.
                ops.convert_heic =
                    [never_answers](
                        const fs::path& src, const fs::path& dst, float quality,
                        const std::atomic<bool>& stop) -> Expected<std::uint64_t, std::string> {
                    ConverterProcessOptions o;
                    o.program = never_answers;
                    // Links the converter process to the transfer's stop flag, the path by which a
                    // cancellation reaches a conversion that is waiting for an answer.
                    o.stop = &stop;
                    auto converted = convert_heic_in_process(src, dst, quality, o);
                    if (!converted) return fail(converted.error().display());
                    return *converted;
                };
            } else {
                // Converts within the process by writing a text made from the source, so the
                // result shows which photo it came from and no child process is started.
                ops.convert_heic =
                    [](const fs::path& src, const fs::path& dst, float,
                       const std::atomic<bool>&) -> Expected<std::uint64_t, std::string> {
                    test::write_file(dst, "jpeg of " + test::read_file(src));
                    return static_cast<std::uint64_t>(fs::file_size(dst));
                };
            }
            return transfer_blocking_task_with_ops(id, std::move(options), service, std::move(db),
                                                   std::move(progress), std::move(cancel), ops);
        };
        return start_transfer(std::move(s), std::move(r), std::move(job));
    });
    json args = start_args(kCard, h.dest.string());
    // Without this key the conversion is off and neither converter would be called.
    args["args"]["convertHeicToJpeg"] = true;

    auto first = h.start("start_transfer", args, table);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls until the converter process shows up, so the second start displaces a transfer that is
    // really in the middle of a conversion.
    while (test::unreaped_children().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(test::unreaped_children().empty()) << "the first conversion never began";

    const auto displaced = std::chrono::steady_clock::now();
    auto second = h.start("start_transfer", args, table);
    ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // One second is far below the converter's own time limit, so an end this quick can only come
    // from the cancellation.
    EXPECT_LT(std::chrono::steady_clock::now() - displaced, std::chrono::seconds(1));
    EXPECT_EQ(first.get(), answered_err("device: operation cancelled"));
    // Both photos count as completed and none as skipped, so the first transfer left nothing
    // recorded as copied. The bytes are those of the converted files: "jpeg of " and "heic one"
    // are 8 each, which makes 16 per photo and 32 in all.
    EXPECT_EQ(TaskHarness::await(second),
              answered_ok(R"({"completed":2,"skipped":0,"failed":[],"deleteFailures":[],)"
                          R"("bytesTransferred":32})"));
    EXPECT_TRUE(test::unreaped_children().empty()) << "the first transfer's converter outlived it";
    // Comparing the whole map also rules out a partial or temporary file left in the destination
    // by the first transfer.
    EXPECT_EQ(files_under(h.dest),
              (std::map<std::string, std::string>{{"IMG_0001.JPG", "jpeg of heic one"},
                                                  {"IMG_0002.JPG", "jpeg of heic two"}}));
}

}  // namespace
}  // namespace kv
