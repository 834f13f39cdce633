// pair_device, download_file and the two Apple driver commands.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "commands/task_commands.h"
#include "commands/task_harness.h"
#include "device/ffi/storage/storage_backend.h"
#include "platform/volumes/folder_volume_source.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::answered_err;
using test::answered_ok;
using test::kCard;
using test::LogCapture;
using test::TaskHarness;

// --- pair_device ----------------------------------------------------------

TEST(PairDevice, EachWayAPairingEndsIsAnsweredAsItsWord) {
    // The backend is scripted with a list of states, and its last state repeats: the fourth row
    // gives a single waiting state yet expects 60 questions. In a PairingState the first flag set
    // ends the pairing as "locked", the second keeps it waiting, and neither set means paired. The
    // third row waits twice and is paired at the third question.
    struct Case {
        std::vector<DeviceResult<PairingState>> states;
        bool cancel_while_waiting;
        test::TaskAnswer answer;
        std::size_t questions;
    } cases[] = {
        {{PairingState{}}, false, answered_ok("\"paired\""), 1},
        {{PairingState{true, false}}, false, answered_ok("\"locked\""), 1},
        {{PairingState{false, true}, PairingState{false, true}, PairingState{}},
         false,
         answered_ok("\"paired\""),
         3},
        // The user never answers: one question a second for a minute of fake time.
        {{PairingState{false, true}}, false, answered_ok("\"timedout\""), 60},
        {{PairingState{false, true}}, true, answered_ok("\"cancelled\""), 1},
        {{fail(DeviceError::device_gone("cable pulled"))},
         false,
         answered_err("device disconnected: cable pulled"),
         1},
    };
    // A fresh harness per row keeps the question count and the fake time of one ending out of the
    // next.
    for (auto& c : cases) {
        TaskHarness h;
        h.discover();
        h.backend->set_pairing_states(c.states);
        // The cancel is sent from inside the backend's first answer, so it arrives while
        // pair_device is still under way. The wait must then end without a second question, hence
        // the count of 1.
        if (c.cancel_while_waiting)
            h.backend->on_pairing_state([&](std::size_t) {
                h.call("cancel_pair", json{{"udid", kCard}});
            });
        EXPECT_EQ(h.call("pair_device", json{{"udid", kCard}}), c.answer);
        EXPECT_EQ(h.backend->counts().pairing_state, c.questions);
        // Whichever way the pairing ended, by error and cancel too, the service may keep no token
        // for this card.
        EXPECT_FALSE(h.state->device_service->has_pair_token(kCard));
    }
}

// The discovery has to come first: the scripted pairing state carries no name, so the one in the
// event can come only from what the service remembered of the card.
TEST(PairDevice, ALockedDeviceRaisesOneDeviceLockedWithItsRememberedName) {
    TaskHarness h;
    h.discover();
    h.backend->set_pairing_states({PairingState{true, false}});
    LogCapture logs;
    EXPECT_EQ(h.call("pair_device", json{{"udid", kCard}}), answered_ok("\"locked\""));
    // Comparing the whole list of payloads makes a second event fail the test as well as a wrong
    // name.
    EXPECT_EQ(h.app->payloads("device-locked"),
              (std::vector<std::string>{R"j({"udid":"vol:CARD","name":"Canon (sdb1)"})j"}));
    EXPECT_EQ(h.backend->counts().pairing_state, 1u);
    auto entry = logs.with_message("pair_device IPC invoked");
    ASSERT_EQ(entry.size(), 1u);
    EXPECT_EQ(entry[0].level, log::Level::Debug);
    EXPECT_EQ(*entry[0].field("udid"), kCard);
}

// --- download_file --------------------------------------------------------

// The real removable-volume backend over a folder taken as a card.
struct CardDownloads {
    // The harness is declared first because the card folder below is built from its directory;
    // members are initialised in the order of declaration.
    TaskHarness h;
    fs::path card = h.dir / "card";
    std::string id;

    // Replaces the harness's device service with one that reads a folder on disk. The id is
    // derived from that folder in the same way as the volume's, so the requests name the card the
    // source offers.
    CardDownloads() {
        test::write_file(card / "DCIM" / "100CANON" / "IMG_0001.JPG", "the photo");
        auto source = std::make_shared<FolderVolumeSource>(std::vector<fs::path>{card});
        id = "vol:" + folder_volume(card).id;
        DeviceServiceParts parts;
        parts.storage = std::make_shared<StorageBackend>(source);
        // The new service shares the harness's clock and sleeper, so both keep to one time.
        parts.clock = h.clock;
        parts.sleeper = h.sleeper;
        h.state->device_service = new_device_service(std::move(parts));
        // The parts name no event sink, so it is attached separately. The cancel test depends on
        // it, because it acts on the progress events that reach the app.
        h.state->device_service->set_event_sink(std::make_shared<AppEventSink>(h.app));
    }
    json args(const fs::path& local, const std::string& remote = "DCIM/100CANON/IMG_0001.JPG") {
        return json{{"udid", id}, {"remotePath", remote}, {"localPath", local.string()}};
    }
};

TEST(DownloadFile, TheAnswerEchoesTheArgumentsAsSent) {
    CardDownloads d;
    // The "." in the middle is kept by the path type, so the answer shows whether the text is
    // echoed or tidied up first. The file itself is looked for at the plain path, whose folder the
    // test did not create. The 9 bytes are the length of "the photo".
    const std::string local = (d.h.dir / "out" / "." / "copy.jpg").string();
    EXPECT_EQ(d.h.call("download_file", d.args(local)),
              answered_ok(R"({"udid":")" + d.id +
                          R"(","remotePath":"DCIM/100CANON/IMG_0001.JPG","localPath":")" + local +
                          R"(","bytes":9})"));
    EXPECT_EQ(test::read_file(d.h.dir / "out" / "copy.jpg"), "the photo");
}

TEST(DownloadFile, TheCopyReplacesTheTargetByRenameAndNeverWritesThroughALink) {
    CardDownloads d;
    const fs::path victim = d.h.dir / "victim.txt";
    test::write_file(victim, "keep me");
    const fs::path out = d.h.dir / "out";
    fs::create_directories(out);
    // Each row puts something in the way before the download: an older file at the target, a link
    // at the target, or a link at the ".part" name beside it. Both links lead to the victim file,
    // which would change if the copy were written through them.
    struct Case {
        std::string name;
        std::function<void(const fs::path& target)> plant;
    } cases[] = {
        {"old.jpg", [](const fs::path& t) { test::write_file(t, "an older copy"); }},
        {"link.jpg", [&](const fs::path& t) { fs::create_symlink(victim, t); }},
        {"part.jpg",
         [&](const fs::path& t) {
             fs::path part = t;
             part += ".part";
             fs::create_symlink(victim, part);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = out / c.name;
        c.plant(target);
        EXPECT_TRUE(d.h.call("download_file", d.args(target)).ok);
        // A rename replaces the link itself, so the target must now be a plain file with the photo
        // in it.
        EXPECT_FALSE(fs::is_symlink(target));
        EXPECT_EQ(test::read_file(target), "the photo");
        fs::path part = target;
        part += ".part";
        // The link's own status is asked for, as a plain existence check would follow the link and
        // miss one whose file is gone.
        EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
        EXPECT_EQ(test::read_file(victim), "keep me");
    }
}

TEST(DownloadFile, CancelDownloadMidCopyAnswersTheCancellationAndLeavesTheTargetAlone) {
    CardDownloads d;
    // At 3 MiB (3 << 20 is 3,145,728 bytes) the file is large enough for progress to be reported
    // before the copy is complete, which gives the cancel its moment.
    test::write_file(d.card / "DCIM" / "100CANON" / "MVI_0002.MOV", std::string(3 << 20, 'v'));
    const fs::path target = d.h.dir / "clip.mov";
    test::write_file(target, "older");
    // The cancel goes out from inside the progress event, so the copy is certain to have begun. It
    // names the same device and remote path as the download, the pair by which the running copy is
    // found.
    d.h.app->on_emit([&](const test::RecordingApp::Event& e) {
        if (e.name == "transfer-progress")
            d.h.call("cancel_download",
                     json{{"udid", d.id}, {"remotePath", "DCIM/100CANON/MVI_0002.MOV"}});
    });
    EXPECT_EQ(d.h.call("download_file", d.args(target, "DCIM/100CANON/MVI_0002.MOV")),
              answered_err("operation cancelled"));
    // The older content survives because the target is replaced only after a full copy; the
    // unfinished part must be removed as well.
    EXPECT_EQ(test::read_file(target), "older");
    EXPECT_FALSE(fs::exists(d.h.dir / "clip.mov.part"));
    // The progress that went out carried the file's path.
    const auto progress = d.h.app->payloads("transfer-progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(json::parse(progress[0])["remotePath"], "DCIM/100CANON/MVI_0002.MOV");
}

// The answer echoes the full local path, but the log line must shorten it: the folder "secret" may
// not appear there, while the remote path is logged whole.
TEST(DownloadFile, TheEntryLineShowsOnlyTheLastPartOfTheLocalPath) {
    CardDownloads d;
    LogCapture logs;
    d.h.call("download_file", d.args(d.h.dir / "secret" / "copy.jpg"));
    auto entry = logs.with_message("download_file IPC invoked");
    ASSERT_EQ(entry.size(), 1u);
    EXPECT_EQ(*entry[0].field("udid"), d.id);
    EXPECT_EQ(*entry[0].field("remote"), "DCIM/100CANON/IMG_0001.JPG");
    EXPECT_EQ(*entry[0].field("local"), "…/copy.jpg");
}

// --- the Apple driver commands --------------------------------------------

TEST(WaitForAppleDrivers, TheLimitIsSixtyWhenAbsentAtMostThreeHundredAndZeroProbesOnce) {
    // With a limit of 5 the probes fall at 0, 2, 4 and 6 seconds, which makes 4. A limit of 60
    // gives 60 / 2 + 1 = 31, and 1000 is cut to 300, giving 151. A null counts as absent.
    struct Case {
        json args;
        std::int64_t limit;
        std::size_t probes;  // one every 2 s from 0 up to the first at or past the limit
    } cases[] = {
        {json::object(), 60, 31},
        {json{{"timeoutSecs", nullptr}}, 60, 31},
        {json{{"timeoutSecs", 1000}}, 300, 151},
        {json{{"timeoutSecs", 300}}, 300, 151},
        {json{{"timeoutSecs", 5}}, 5, 4},
        {json{{"timeoutSecs", 0}}, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        TaskHarness h;
        h.packages->answers(pkgstatus::PackageState::NotInstalled);
        LogCapture logs;
        const auto started = h.clock->steady_now();
        EXPECT_EQ(h.call("wait_for_apple_drivers_cmd", c.args), answered_ok("\"notInstalled\""));
        EXPECT_EQ(h.packages->queries(), c.probes);
        // At least, not exactly: the step of 2 s can pass the limit, as with 5, where the last
        // probe comes at 6. The time is the harness's own clock, so the test does not really wait.
        EXPECT_GE(h.clock->steady_now() - started, std::chrono::seconds(c.limit));
        auto entry = logs.with_message("wait_for_apple_drivers IPC invoked");
        ASSERT_EQ(entry.size(), 1u);
        EXPECT_EQ(entry[0].target, "kestrovan_lib::commands");
        // The log carries the limit in force, so 1000 shows as 300 and an absent value as 60.
        EXPECT_EQ(*entry[0].field("timeout_secs"), std::to_string(c.limit));
    }
}

TEST(WaitForAppleDrivers, ALimitThatIsNotAWholeNonNegativeNumberIsRefusedBeforeAnythingRuns) {
    // One harness and one log capture serve all four rows, so the zero counts at the end cover
    // every refusal together.
    TaskHarness h;
    LogCapture logs;
    struct Case {
        json value;
        std::string reason;
    } cases[] = {
        {-1, "invalid value: integer `-1`, expected u64"},
        {1.5, "invalid type: floating point `1.5`, expected u64"},
        {"60", "invalid type: string \"60\", expected u64"},
        {json::array(), "invalid type: sequence, expected u64"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(h.call("wait_for_apple_drivers_cmd", json{{"timeoutSecs", c.value}}),
                  answered_err("invalid args `timeoutSecs` for command "
                               "`wait_for_apple_drivers_cmd`: " +
                               c.reason));
    EXPECT_EQ(h.packages->queries(), 0u);
    EXPECT_EQ(logs.count("wait_for_apple_drivers IPC invoked"), 0u);
}

TEST(WaitForAppleDrivers, AnInstalledPackageAnswersAtOnceAndAFailedProbeEndsTheWait) {
    TaskHarness h;
    h.packages->answers(pkgstatus::PackageState::Installed);
    EXPECT_EQ(h.call("wait_for_apple_drivers_cmd"), answered_ok("\"installed\""));
    EXPECT_EQ(h.packages->queries(), 1u);

    // The first probe answers "not installed" and the second fails, hence two queries. The failure
    // ends the wait at once, long before the 60 seconds, and its text is passed on behind
    // "registry: ".
    TaskHarness h2;
    h2.packages->answers(pkgstatus::PackageState::NotInstalled);
    h2.packages->fails("/var/lib/dpkg/status: Permission denied (os error 13)");
    EXPECT_EQ(h2.call("wait_for_apple_drivers_cmd", json{{"timeoutSecs", 60}}),
              answered_err("registry: /var/lib/dpkg/status: Permission denied (os error 13)"));
    EXPECT_EQ(h2.packages->queries(), 2u);
}

TEST(InstallAppleDrivers, TheOutcomeIsAnsweredAsItsWordNeverAsAnError) {
    // The runner's results are used in order: first the package manager's, then, if that did not
    // succeed, the page opener's. So 100 followed by 0 means the page was opened, and a program
    // that cannot even start counts like one that failed.
    struct Case {
        std::function<void(process::FakeProcessRunner&)> script;
        test::TaskAnswer answer;
    } cases[] = {
        {[](auto& r) { r.exits_with(0); }, answered_ok("\"wingetSucceeded\"")},
        {[](auto& r) {
             r.exits_with(100);
             r.exits_with(0);
         },
         answered_ok("\"storeFallbackOpened\"")},
        // The opener found nothing to open the page with.
        {[](auto& r) {
             r.exits_with(100);
             r.exits_with(3);
         },
         answered_ok("\"failed\"")},
        {[](auto& r) {
             r.cannot_start("No such file or directory (os error 2)");
             r.cannot_start("No such file or directory (os error 2)");
         },
         answered_ok("\"failed\"")},
    };
    for (const auto& c : cases) {
        TaskHarness h;
        c.script(*h.runner);
        LogCapture logs;
        EXPECT_EQ(h.call("install_apple_drivers_cmd"), c.answer);
        EXPECT_EQ(logs.count("install_apple_drivers IPC invoked"), 1u);
    }
}

// A package manager that runs until the test lets it end, so that a second
// call can arrive while the first installation is still under way.
class HeldPackageManager final : public process::ProcessRunner {
  public:
    // The call is recorded and announced before it blocks, so a waiting test knows the
    // installation is under way. Waiting gives up the mutex, which lets the other methods work
    // meanwhile.
    Expected<int, std::string> run(const std::vector<std::string>& argv) override {
        std::unique_lock g(mutex_);
        calls_.push_back(argv);
        cv_.notify_all();
        cv_.wait(g, [&] { return released_; });
        return 0;
    }
    // Answers false if the calls have not come within 30 seconds of real time, so a command that
    // never reaches the runner fails the test instead of hanging it.
    bool wait_for_calls(std::size_t n) {
        std::unique_lock g(mutex_);
        return cv_.wait_for(g, std::chrono::seconds(30), [&] { return calls_.size() >= n; });
    }
    // The flag is never set back, so later runs return 0 without blocking.
    void release() {
        std::lock_guard g(mutex_);
        released_ = true;
        cv_.notify_all();
    }
    std::size_t calls() {
        std::lock_guard g(mutex_);
        return calls_.size();
    }

  private:
    // Guards both the recorded calls and the release flag, which the test and the running command
    // reach from different threads.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::vector<std::string>> calls_;
    bool released_ = false;
};

TEST(InstallAppleDrivers, ASecondCallWhileOneInstallsIsRefusedAndStartsNothing) {
    TaskHarness h;
    auto held = std::make_shared<HeldPackageManager>();
    h.state->drivers.runner = held;
    LogCapture logs;
    // Started without waiting for its answer, since it cannot answer until the test releases the
    // runner.
    auto first = h.start("install_apple_drivers_cmd");
    ASSERT_TRUE(held->wait_for_calls(1));

    EXPECT_EQ(h.call("install_apple_drivers_cmd"),
              answered_err("libimobiledevice ffi error: install_apple_drivers: an installation "
                           "is already running"));
    // Still one call: the refusal came before the runner was reached.
    EXPECT_EQ(held->calls(), 1u);
    EXPECT_EQ(logs.count("install_apple_drivers: an installation is already running"), 1u);

    held->release();
    EXPECT_EQ(TaskHarness::await(first), answered_ok("\"wingetSucceeded\""));
    // Once the first has answered, the next attempt runs again.
    EXPECT_EQ(h.call("install_apple_drivers_cmd"), answered_ok("\"wingetSucceeded\""));
    // The second run shows that the mark of a running installation was cleared when the first one
    // ended.
    EXPECT_EQ(held->calls(), 2u);
}

}  // namespace
}  // namespace kv
