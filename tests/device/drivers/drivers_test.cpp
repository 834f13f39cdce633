/*
 * Checks how the usbmuxd package is detected, installed and waited for, with all outside effects
 * replaced through DriverEnvironment. A probe turns the package state into one of three statuses,
 * an install runs a command and falls back to opening a page, and a wait repeats the probe until
 * it finds Installed, times out, is cancelled or meets an error. Each test fills only the
 * environment members its function uses. In the wait tests the sleeper and the package source
 * share one fake clock, so sixty seconds pass without real delay and each probe has an exact time.
 */
#include "device/drivers/drivers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/pkgstatus/fake_package_status.h"
#include "platform/process/fake_process_runner.h"
#include "support/support.h"

namespace kv {
namespace {

using StatusOrError = Expected<DriverStatus, DeviceError>;

// The status's debug name, or the error's display text.
std::string shown(const StatusOrError& r) {
    return r ? std::string(fmt_driver_status_debug(*r)) : "error: " + r.error().display();
}

using namespace std::chrono_literals;
using pkgstatus::PackageState;

// The serialized words start in lower case, while the debug names match the enumerators. The
// wait's log field uses the debug form, so the two must not be exchanged.
TEST(DriverStatus, JsonWordsAndDebugNames) {
    EXPECT_EQ(serialize_driver_status(DriverStatus::Installed), "installed");
    EXPECT_EQ(serialize_driver_status(DriverStatus::NotInstalled), "notInstalled");
    EXPECT_EQ(serialize_driver_status(DriverStatus::Inconclusive), "inconclusive");
    EXPECT_EQ(fmt_driver_status_debug(DriverStatus::Installed), "Installed");
    EXPECT_EQ(fmt_driver_status_debug(DriverStatus::NotInstalled), "NotInstalled");
    EXPECT_EQ(fmt_driver_status_debug(DriverStatus::Inconclusive), "Inconclusive");
    EXPECT_EQ(serialize_driver_install_outcome(DriverInstallOutcome::WingetSucceeded),
              "wingetSucceeded");
    EXPECT_EQ(serialize_driver_install_outcome(DriverInstallOutcome::StoreFallbackOpened),
              "storeFallbackOpened");
    EXPECT_EQ(serialize_driver_install_outcome(DriverInstallOutcome::Failed), "failed");
    // json and ordered_json are separate types, so the conversion must work for each of them. The
    // inner quotes appear because dump writes a JSON string.
    EXPECT_EQ(nlohmann::json(DriverStatus::NotInstalled).dump(), "\"notInstalled\"");
    EXPECT_EQ(nlohmann::ordered_json(DriverInstallOutcome::StoreFallbackOpened).dump(),
              "\"storeFallbackOpened\"");
}

// Pairs the dpkg reader with a file chosen by the test. The other members keep their defaults, so
// the result is meant for probes and not for installs or waits.
DriverEnvironment env_with_status_file(const std::filesystem::path& status) {
    DriverEnvironment env;
    env.packages = std::make_shared<pkgstatus::DpkgPackageStatus>(
        status, std::vector<std::filesystem::path>{});
    return env;
}

// The third word of the Status line decides: "installed" is Installed, a missing stanza or
// "config-files" is NotInstalled, and the states in between are Inconclusive because the package
// is neither usable nor gone.
TEST(ProbeAppleDrivers, ReadsThePackageStateFromTheStatusFile) {
    struct Case {
        const char* what;
        std::string file;  // empty: no stanza for the package
        DriverStatus expected;
    };
    // An installed package of another name comes first in every file. A reader that took the first
    // stanza, or any "installed" in the file, would answer wrongly in the absent case.
    const std::string other =
        "Package: libimobiledevice6\nStatus: install ok installed\nVersion: 1.3.0\n\n";
    auto usbmuxd = [&](const std::string& status) {
        return other + "Package: usbmuxd\nStatus: " + status + "\nVersion: 1.1.1-2+deb12u1\n\n";
    };
    const std::vector<Case> cases = {
        {"installed", usbmuxd("install ok installed"), DriverStatus::Installed},
        {"absent", other, DriverStatus::NotInstalled},
        {"removed, configuration left", usbmuxd("deinstall ok config-files"),
         DriverStatus::NotInstalled},
        {"half-installed", usbmuxd("install reinstreq half-installed"), DriverStatus::Inconclusive},
        {"unpacked", usbmuxd("install ok unpacked"), DriverStatus::Inconclusive},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        test::write_file(dir / "status", c.file);
        const auto r = probe_apple_drivers(env_with_status_file(dir / "status"));
        // Fatal, because the next line dereferences the result.
        ASSERT_TRUE(r.has_value()) << c.what;
        EXPECT_EQ(*r, c.expected) << c.what;
    }
}

// A directory stands where the file should be, so reading it fails with error 21 whatever rights
// the test runs with. The failure must surface as an error and not be taken for an absent package.
TEST(ProbeAppleDrivers, AnUnreadableStatusFileIsTheRegistryError) {
    test::TempDir dir;
    std::filesystem::create_directory(dir / "status");
    const auto r = probe_apple_drivers(env_with_status_file(dir / "status"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, DeviceError::Kind::Registry);
    EXPECT_EQ(r.error().display(),
              "registry: " + (dir / "status").string() + ": Is a directory (os error 21)");
}

// Checks the question as well as the answer: the package name and the program name are passed
// separately, and here both are "usbmuxd".
TEST(ProbeAppleDrivers, AsksForTheUsbmuxdPackageAndProgram) {
    auto fake = std::make_shared<pkgstatus::FakePackageStatus>();
    DriverEnvironment env;
    env.packages = fake;
    fake->answers(PackageState::Installed);
    EXPECT_EQ(shown(probe_apple_drivers(env)), "Installed");
    EXPECT_EQ(fake->last_query(), (std::pair<std::string, std::string>{"usbmuxd", "usbmuxd"}));
}

// Arguments are compared one by one, as they go to the process without a shell. The -y keeps
// apt-get from stopping at its confirmation question.
const std::vector<std::string> kInstall = {"pkexec", "apt-get", "install", "-y", "usbmuxd"};
const std::vector<std::string> kStore = {"xdg-open", "appstream://org.libimobiledevice.usbmuxd"};

// Two commands at most: the installer, then the opener if the installer exits non-zero or cannot
// be started. The outcome is StoreFallbackOpened only when the opener exits with 0. For the script
// {100, 4} the first warning carries code=100, the second code=4, and the outcome is Failed. The
// log texts speak of winget and the Microsoft Store although the commands are apt-get and
// xdg-open; they are matched exactly.
TEST(InstallAppleDrivers, FallsBackToTheSoftwareCentreAndReportsEachStep) {
    struct Case {
        const char* what;
        // One entry per expected command, in order: a number is its exit code, a string the reason
        // it could not be started.
        std::vector<Expected<int, std::string>> script;
        DriverInstallOutcome outcome;
        std::vector<std::vector<std::string>> argv;
        std::vector<std::pair<log::Level, std::string>> lines;
        std::vector<std::pair<std::string, std::string>> fields;  // of the warning
    };
    const std::string attempting = "install_apple_drivers: attempting winget install";
    const std::vector<Case> cases = {
        {"package manager succeeds",
         {0},
         DriverInstallOutcome::WingetSucceeded,
         {kInstall},
         {{log::Level::Info, attempting},
          {log::Level::Info, "install_apple_drivers: winget succeeded"}},
         {}},
        {"package manager exits non-zero, the opener opens the page",
         {100, 0},
         DriverInstallOutcome::StoreFallbackOpened,
         {kInstall, kStore},
         {{log::Level::Info, attempting},
          {log::Level::Warn,
           "install_apple_drivers: winget exited non-zero, opening Microsoft Store"}},
         {{"code", "100"}}},
        // xdg-open answers 3 or 4 when no program took the address: nothing
        // opened, so the user must not be sent to finish an install there.
        {"package manager exits non-zero, the opener fails",
         {100, 4},
         DriverInstallOutcome::Failed,
         {kInstall, kStore},
         {{log::Level::Info, attempting},
          {log::Level::Warn,
           "install_apple_drivers: winget exited non-zero, opening Microsoft Store"},
          {log::Level::Warn, "install_apple_drivers: Store fallback also failed"}},
         {{"code", "100"}, {"code", "4"}}},
        {"package manager cannot be started, the opener finds no handler",
         {fail(std::string("No such file or directory (os error 2)")), 3},
         DriverInstallOutcome::Failed,
         {kInstall, kStore},
         {{log::Level::Info, attempting},
          {log::Level::Warn,
           "install_apple_drivers: winget not invokable; opening Microsoft Store"},
          {log::Level::Warn, "install_apple_drivers: Store fallback also failed"}},
         {{"error", "No such file or directory (os error 2)"}, {"code", "3"}}},
        {"package manager cannot be started",
         {fail(std::string("No such file or directory (os error 2)")), 0},
         DriverInstallOutcome::StoreFallbackOpened,
         {kInstall, kStore},
         {{log::Level::Info, attempting},
          {log::Level::Warn,
           "install_apple_drivers: winget not invokable; opening Microsoft Store"}},
         {{"error", "No such file or directory (os error 2)"}}},
        {"the fallback cannot be started either",
         {fail(std::string("No such file or directory (os error 2)")),
          fail(std::string("Permission denied (os error 13)"))},
         DriverInstallOutcome::Failed,
         {kInstall, kStore},
         {{log::Level::Info, attempting},
          {log::Level::Warn,
           "install_apple_drivers: winget not invokable; opening Microsoft Store"},
          {log::Level::Warn, "install_apple_drivers: Store fallback also failed"}},
         {{"error", "No such file or directory (os error 2)"},
          {"error", "Permission denied (os error 13)"}}},
    };
    for (const auto& c : cases) {
        test::LogCapture logs;
        auto runner = std::make_shared<process::FakeProcessRunner>();
        // Queues the results before the call, in the order in which the commands will consume
        // them.
        for (const auto& s : c.script) {
            if (s)
                runner->exits_with(*s);
            else
                runner->cannot_start(s.error());
        }
        DriverEnvironment env;
        env.runner = runner;
        EXPECT_EQ(install_apple_drivers(env), c.outcome) << c.what;
        // Also shows what was not run: after a successful install the list holds kInstall alone,
        // so the page was not opened.
        EXPECT_EQ(runner->calls(), c.argv) << c.what;

        std::vector<std::pair<log::Level, std::string>> lines;
        std::vector<std::pair<std::string, std::string>> fields;
        // The fields of all events are joined in order, so an information line that carried a
        // field would break the comparison too.
        for (const auto& e : logs.events()) {
            EXPECT_EQ(e.target, "kestrovan_lib::device::drivers");
            lines.emplace_back(e.level, e.message);
            for (const auto& fl : e.fields) fields.emplace_back(fl.name, fl.value);
        }
        EXPECT_EQ(lines, c.lines) << c.what;
        EXPECT_EQ(fields, c.fields) << c.what;
    }
}

// A package source that notes the (fake) time of every probe.
struct TimedStatus final : pkgstatus::PackageStatus {
    std::shared_ptr<FakeClock> clock;
    // Probe times are counted from here, which makes the first probe 0 whatever the fake clock
    // starts at.
    std::chrono::steady_clock::time_point origin;
    std::vector<PackageState> answers;  // by probe index; the last repeats
    std::vector<Millis> probes;

    // Ignores the names asked for and answers by position. The probe is recorded before the index
    // is taken, so the first one reads answers[0]. With a single answer, the fourth probe gives
    // min(3, 0) = 0 and repeats it. There must be at least one answer, because size() - 1 wraps
    // around for an empty list.
    Expected<PackageState, std::string> state(std::string_view, std::string_view) override {
        probes.push_back(std::chrono::duration_cast<Millis>(clock->steady_now() - origin));
        const std::size_t i = std::min(probes.size() - 1, answers.size() - 1);
        return answers[i];
    }
};

// Ties clock, sleeper and package source together, so that a requested sleep shows up as a later
// probe time.
struct WaitHarness {
    // Must be declared before sleeper: members are initialised in declaration order, and the
    // sleeper is built from this clock.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakeSleeper> sleeper = std::make_shared<FakeSleeper>(clock);
    std::shared_ptr<TimedStatus> status = std::make_shared<TimedStatus>();

    explicit WaitHarness(std::vector<PackageState> answers) {
        status->clock = clock;
        status->origin = clock->steady_now();
        status->answers = std::move(answers);
    }
    // Hands out shared pointers, so the test can still read the probes and sleep requests from the
    // harness after the wait.
    DriverEnvironment env() const {
        DriverEnvironment e;
        e.packages = status;
        e.clock = clock;
        e.sleeper = sleeper;
        return e;
    }
};

// Gives 0, 2000 and 4000 ms for a count of 3: n probes span n - 1 pauses.
std::vector<Millis> every_two_seconds(int count) {
    std::vector<Millis> out;
    for (int i = 0; i < count; ++i) out.push_back(Millis{2000 * i});
    return out;
}

// The probe comes before the check of the limit, so even a zero limit yields a real status.
// Partial shows as Inconclusive, and the wait still ends through the timed-out line.
TEST(WaitForAppleDrivers, ALimitOfZeroProbesOnceAndAnswersAtOnce) {
    test::LogCapture logs;
    WaitHarness h({PackageState::Partial});
    const auto r = wait_for_apple_drivers(0s, {}, h.env());
    EXPECT_EQ(shown(r), "Inconclusive");
    EXPECT_EQ(h.status->probes, std::vector<Millis>{Millis{0}});
    EXPECT_TRUE(h.sleeper->requests().empty());
    const auto line =
        logs.with_message("wait_for_apple_drivers: timed out, returning current status");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(*line[0].field("status"), "Inconclusive");
    ASSERT_EQ(logs.count("wait_for_apple_drivers: starting poll"), 1u);
    EXPECT_EQ(*logs.with_message("wait_for_apple_drivers: starting poll")[0].field("timeout_secs"),
              "0");
}

// The limit is inclusive: a probe still happens at exactly 60 s, and its status is the one
// returned, without an extra probe after the timeout.
TEST(WaitForAppleDrivers, SixtySecondsProbesEveryTwoSecondsThenTimesOut) {
    test::LogCapture logs;
    WaitHarness h({PackageState::NotInstalled});
    const auto r = wait_for_apple_drivers(60s, {}, h.env());
    EXPECT_EQ(shown(r), "NotInstalled");
    EXPECT_EQ(h.status->probes, every_two_seconds(31));  // 0, 2, ..., 60 s
    // Every pause is slept in 100 ms slices: 30 pauses of 20 slices.
    const auto sleeps = h.sleeper->requests();
    EXPECT_EQ(sleeps.size(), 600u);
    EXPECT_TRUE(
        std::all_of(sleeps.begin(), sleeps.end(), [](Millis d) { return d == Millis{100}; }));
    const auto line =
        logs.with_message("wait_for_apple_drivers: timed out, returning current status");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].level, log::Level::Info);
    EXPECT_EQ(*line[0].field("status"), "NotInstalled");
    EXPECT_EQ(logs.count("wait_for_apple_drivers: drivers detected"), 0u);
}

// Partial at 2 s does not end the wait; only Installed does, here at 4 s, long before the limit.
TEST(WaitForAppleDrivers, AnswersInstalledAtTheProbeThatFindsIt) {
    test::LogCapture logs;
    WaitHarness h({PackageState::NotInstalled, PackageState::Partial, PackageState::Installed});
    const auto r = wait_for_apple_drivers(60s, {}, h.env());
    EXPECT_EQ(shown(r), "Installed");
    EXPECT_EQ(h.status->probes, every_two_seconds(3));
    EXPECT_EQ(logs.count("wait_for_apple_drivers: drivers detected"), 1u);
    EXPECT_EQ(logs.count("wait_for_apple_drivers: timed out, returning current status"), 0u);
}

// The third answer differs from the first two, so Inconclusive can only come from a probe made
// after the cancellation and not from a remembered status.
TEST(WaitForAppleDrivers, ATokenFiredDuringASleepEndsItAtTheNextSliceWithOneMoreProbe) {
    struct Case {
        std::size_t fire_at_sleep;  // index of the sleep request during which it fires
        const char* line;
    };
    // Mid-pause, and during the last slice of a pause.
    const std::vector<Case> cases = {{25, "wait_for_apple_drivers: cancelled mid-sleep"},
                                     {39, "wait_for_apple_drivers: cancelled"}};
    for (const auto& c : cases) {
        test::LogCapture logs;
        WaitHarness h(
            {PackageState::NotInstalled, PackageState::NotInstalled, PackageState::Partial});
        std::stop_source stop;
        h.sleeper->on_sleep([&](std::size_t i, Millis) {
            if (i == c.fire_at_sleep) stop.request_stop();
        });
        const auto r = wait_for_apple_drivers(60s, stop.get_token(), h.env());
        // The fresh probe's status, not a cancellation error.
        EXPECT_EQ(shown(r), "Inconclusive");
        // The slice in progress is finished and no further one is begun, hence the index plus one.
        EXPECT_EQ(h.sleeper->requests().size(), c.fire_at_sleep + 1);
        const Millis ended{100 * static_cast<int>(c.fire_at_sleep + 1)};
        EXPECT_EQ(h.status->probes, (std::vector<Millis>{Millis{0}, Millis{2000}, ended}));
        EXPECT_EQ(logs.count(c.line), 1u) << c.line;
    }
}

// A token that has already fired does not suppress the probe: the caller still gets a current
// status. Exactly one probe is made, not one at the start and another on cancellation.
TEST(WaitForAppleDrivers, ATokenFiredBeforeTheStartAnswersOneFreshProbe) {
    test::LogCapture logs;
    WaitHarness h({PackageState::NotInstalled});
    std::stop_source stop;
    stop.request_stop();
    const auto r = wait_for_apple_drivers(60s, stop.get_token(), h.env());
    EXPECT_EQ(shown(r), "NotInstalled");
    EXPECT_EQ(h.status->probes.size(), 1u);
    EXPECT_EQ(logs.count("wait_for_apple_drivers: cancelled"), 1u);
}

TEST(WaitForAppleDrivers, AProbeErrorEndsTheWait) {
    auto fake = std::make_shared<pkgstatus::FakePackageStatus>();
    // The replies are queued: the first probe finds nothing and the wait goes on, then the second
    // probe fails.
    fake->answers(PackageState::NotInstalled);
    fake->fails("/var/lib/dpkg/status: Input/output error (os error 5)");
    WaitHarness h({PackageState::NotInstalled});
    DriverEnvironment env = h.env();
    // Replaces the harness's package source, so only its clock and sleeper are used here.
    env.packages = fake;
    const auto r = wait_for_apple_drivers(60s, {}, env);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(),
              "registry: /var/lib/dpkg/status: Input/output error (os error 5)");
    // Two queries in all: the error is returned at once, without a retry and without waiting for
    // the limit.
    EXPECT_EQ(fake->queries(), 2u);
}

}  // namespace
}  // namespace kv
