/*
 * Runs the whole logging path: init_logging installs a subscriber, the level functions send events
 * through it, and the results are read back from the day's file and from captured standard error.
 * A fake clock and a map of variables make every line predictable. File lines go through a queue,
 * so tests that check written lines end the guard before reading the file. Each test first saves
 * the subscriber that is current and puts it back at the end.
 */
#include "lib/log/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/support.h"

namespace kv::log {
namespace {

using namespace std::chrono;

// The 42 microseconds show that the fraction is padded with zeros, as .000042. The fake clock
// stands still unless a test moves it, so lines share this time.
const system_clock::time_point kNoon =
    sys_days{year{2026} / January / 15} + hours{12} + microseconds{42};

// Puts back whatever subscriber was installed before the test.
struct RestoreSubscriber {
    // Taken at construction, so the object must be declared before init_logging replaces the
    // subscriber. The destructor also runs when a failed ASSERT returns early from the test.
    std::shared_ptr<Subscriber> saved = current_subscriber();
    ~RestoreSubscriber() { set_subscriber(saved); }
};

// Supplies the clock, environment and standard error that init_logging would use. The callbacks
// from options hold a pointer to this object, so it must stay in place and alive for as long as
// anything logs through them.
struct Harness {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kNoon);
    std::map<std::string, std::string> env;
    std::mutex mutex;
    std::string stderr_text;

    LoggingOptions options(std::size_t capacity = kDefaultQueueCapacity) {
        LoggingOptions o;
        o.clock = clock;
        // A missing name gives nullopt and an empty value gives an empty string, so tests can tell
        // an unset variable from a blank one.
        o.get_env = [this](const char* name) -> std::optional<std::string> {
            auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
        };
        o.stderr_out = [this](std::string_view s) {
            // The lock lets text be appended on one thread while err copies it on another.
            std::lock_guard g(mutex);
            stderr_text += s;
        };
        o.queue_capacity = capacity;
        return o;
    }
    std::string err() {
        std::lock_guard g(mutex);
        return stderr_text;
    }
};

TEST(Logging, WritesEachLineToTheDaysFileWithTargetAndToStderrWithout) {
    RestoreSubscriber restore;
    test::TempDir data;
    Harness h;
    h.env["NO_COLOR"] = "1";
    {
        // The guard lives in an inner block because its end writes out the queue; reading the file
        // before that could miss lines.
        auto guard = init_logging(data / "Kestrovan", h.options());
        ASSERT_TRUE(guard.has_value()) << guard.error();
        info("kestrovan_lib", "kestrovan starting", {f("version", "0.4.1")});
        warn("kestrovan_lib::commands", "failed to emit transfer-progress", {f("error", "closed")});
        // With no filter variable set the level is info, so this line must appear in neither
        // output.
        debug("kestrovan_lib::commands", "enumerate_dcim IPC invoked", {f("udid", "X")});
    }
    EXPECT_EQ(test::read_file(data / "Kestrovan" / "logs" / "kestrovan.log.2026-01-15"),
              "2026-01-15T12:00:00.000042Z  INFO kestrovan_lib: kestrovan starting version=0.4.1\n"
              "2026-01-15T12:00:00.000042Z  WARN kestrovan_lib::commands: failed to emit "
              "transfer-progress error=closed\n");
    EXPECT_EQ(h.err(),
              "2026-01-15T12:00:00.000042Z  INFO kestrovan starting version=0.4.1\n"
              "2026-01-15T12:00:00.000042Z  WARN failed to emit transfer-progress error=closed\n");
}

TEST(Logging, StderrIsColouredUnlessNoColorHoldsAValueAndTheFileNeverIs) {
    struct Case {
        std::optional<std::string> no_color;
        bool coloured;
    };
    // Only a value that is not empty turns colour off, and its meaning does not count: "no" works
    // just like "1".
    const std::vector<Case> cases = {{std::nullopt, true}, {"", true}, {"1", false}, {"no", false}};
    for (const auto& c : cases) {
        // Each case needs its own folder, since all of them write to the same day's file name and
        // the file is compared whole.
        RestoreSubscriber restore;
        test::TempDir data;
        Harness h;
        if (c.no_color) h.env["NO_COLOR"] = *c.no_color;
        {
            auto guard = init_logging(data.path(), h.options());
            ASSERT_TRUE(guard.has_value());
            error("kestrovan_lib", "failed to open database", {f("path", "x")});
        }
        const std::string plain =
            "2026-01-15T12:00:00.000042Z ERROR failed to open database path=x\n";
        const std::string colour =
            "\x1b[2m2026-01-15T12:00:00.000042Z\x1b[0m \x1b[31mERROR\x1b[0m failed to open "
            "database \x1b[3mpath\x1b[0m\x1b[2m=\x1b[0mx\n";
        EXPECT_EQ(h.err(), c.coloured ? colour : plain) << c.no_color.value_or("<unset>");
        EXPECT_EQ(test::read_file(data / "logs" / "kestrovan.log.2026-01-15"),
                  "2026-01-15T12:00:00.000042Z ERROR kestrovan_lib: failed to open database "
                  "path=x\n");
    }
}

TEST(Logging, TheFilterComesFromItsVariableAndFallsBackToInfo) {
    struct Case {
        std::optional<std::string> value;
        bool debug_written;
        bool info_written;
    };
    // A directive for one target with no bare level turns other targets off, so the third case
    // writes the debug line but loses the info line from kestrovan_lib. In the fourth, "chatty" is
    // no level, which voids the valid "debug" as well and leaves info.
    const std::vector<Case> cases = {
        {std::nullopt, false, true},
        {"debug", true, true},
        {"kestrovan_lib::commands=debug", true, false},
        {"debug,kestrovan_lib::commands=chatty", false, true},
        {"", false, true},
    };
    for (const auto& c : cases) {
        RestoreSubscriber restore;
        test::TempDir data;
        Harness h;
        h.env["NO_COLOR"] = "1";
        if (c.value) h.env["KESTROVAN_LOG"] = *c.value;
        {
            auto guard = init_logging(data.path(), h.options());
            ASSERT_TRUE(guard.has_value());
            debug("kestrovan_lib::commands", "prefs_get IPC invoked");
            info("kestrovan_lib", "database opened");
        }
        const std::string file = test::read_file(data / "logs" / "kestrovan.log.2026-01-15");
        const std::string what = c.value.value_or("<unset>");
        EXPECT_EQ(file.find("prefs_get IPC invoked") != std::string::npos, c.debug_written) << what;
        EXPECT_EQ(file.find("database opened") != std::string::npos, c.info_written) << what;
    }
}

TEST(Logging, TheFirstLineAfterUtcMidnightOpensTheNextDaysFile) {
    RestoreSubscriber restore;
    test::TempDir data;
    Harness h;
    h.env["NO_COLOR"] = "1";
    // Set before init_logging, so that the first file opened is that of the 15th.
    h.clock->set(sys_days{year{2026} / January / 15} + hours{23} + minutes{59} + seconds{59});
    {
        auto guard = init_logging(data.path(), h.options());
        ASSERT_TRUE(guard.has_value());
        info("kestrovan_lib", "before");
        // One second after 23:59:59 is exactly midnight, which already counts as the 16th.
        h.clock->advance(seconds{1});
        info("kestrovan_lib", "after");
    }
    EXPECT_EQ(test::read_file(data / "logs" / "kestrovan.log.2026-01-15"),
              "2026-01-15T23:59:59.000000Z  INFO kestrovan_lib: before\n");
    EXPECT_EQ(test::read_file(data / "logs" / "kestrovan.log.2026-01-16"),
              "2026-01-16T00:00:00.000000Z  INFO kestrovan_lib: after\n");
}

TEST(Logging, TheGuardWritesEveryQueuedLineBeforeItReturns) {
    RestoreSubscriber restore;
    test::TempDir data;
    Harness h;
    // Declared outside the block so that it outlives the result it is moved from and can be ended
    // by hand below.
    LogGuard guard;
    {
        auto g = init_logging(data.path(), h.options());
        ASSERT_TRUE(g.has_value());
        guard = std::move(*g);
    }
    // The count below holds only if no line is dropped, so a queue of the default capacity has to
    // take this whole burst.
    constexpr int kLines = 20'000;
    for (int i = 0; i < kLines; ++i) info("kestrovan_lib", "line", {f("n", i)});
    // Returns once the queue is written out, so the file can be read straight away.
    guard.reset();
    const std::string file = test::read_file(data / "logs" / "kestrovan.log.2026-01-15");
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), kLines);
    // The space before and the newline after make this match the first line alone, not n=10 or
    // n=100.
    EXPECT_NE(file.find(" n=0\n"), std::string::npos);
    EXPECT_NE(file.find(" n=19999\n"), std::string::npos);
    // After the guard, lines still reach standard error but not the file.
    info("kestrovan_lib", "after the guard");
    EXPECT_EQ(test::read_file(data / "logs" / "kestrovan.log.2026-01-15"), file);
    // Colour is on in this test, but the message itself holds no colour codes and can be searched
    // for as plain text.
    EXPECT_NE(h.err().find("after the guard"), std::string::npos);
}

TEST(Logging, AFullQueueDropsFileLinesWhileStderrAndTheCallerGoOn) {
    RestoreSubscriber restore;
    test::TempDir data;
    Harness h;
    h.env["NO_COLOR"] = "1";
    std::uint64_t dropped = 0;
    {
        // No room at all: every file line finds the queue full.
        auto guard = init_logging(data.path(), h.options(0));
        ASSERT_TRUE(guard.has_value());
        for (int i = 0; i < 3; ++i) info("kestrovan_lib", "dropped");
        // Read while the guard still exists; the count is out of reach after the block.
        dropped = guard->dropped();
    }
    EXPECT_EQ(dropped, 3u);
    EXPECT_EQ(test::read_file(data / "logs" / "kestrovan.log.2026-01-15"), "");
    const std::string err = h.err();
    // Standard error does not pass through the queue, so all three lines arrive there even though
    // the file stays empty.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3);
}

TEST(Logging, FieldValuesWithNewlinesAndEscapesAreWrittenEscaped) {
    RestoreSubscriber restore;
    test::TempDir data;
    Harness h;
    h.env["NO_COLOR"] = "1";
    {
        auto guard = init_logging(data.path(), h.options());
        ASSERT_TRUE(guard.has_value());
        // The first value imitates a complete second log line and the other starts with a screen
        // control sequence; both must stay visible text within one line.
        info("kestrovan_lib::device::service", "device connected",
             {f("name", "Evil\n2026-01-15T12:00:00.000000Z ERROR x"), f("label", "\x1b[2Jcls")});
    }
    // Shared by both outputs, which differ only in the target before the message.
    const std::string expected_tail =
        "device connected name=Evil\\n2026-01-15T12:00:00.000000Z ERROR x label=\\x1b[2Jcls\n";
    const std::string file = test::read_file(data / "logs" / "kestrovan.log.2026-01-15");
    EXPECT_EQ(file,
              "2026-01-15T12:00:00.000042Z  INFO kestrovan_lib::device::service: " + expected_tail);
    EXPECT_EQ(h.err(), "2026-01-15T12:00:00.000042Z  INFO " + expected_tail);
}

TEST(Logging, CreatesTheDataAndLogsFoldersPrivate) {
    RestoreSubscriber restore;
    test::TempDir base;
    Harness h;
    // Neither "a" nor anything below it exists yet, so three levels of folders have to be created,
    // each with mode 0700.
    auto guard = init_logging(base / "a" / "Kestrovan", h.options());
    ASSERT_TRUE(guard.has_value());
    for (const auto& p :
         {base / "a", base / "a" / "Kestrovan", base / "a" / "Kestrovan" / "logs"}) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
        // The mask keeps the permission bits and removes the file type, which st_mode also holds.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }
    struct stat st {};
    // No line has been logged, so the file exists because init_logging itself opens it.
    ASSERT_EQ(::stat((base / "a" / "Kestrovan" / "logs" / "kestrovan.log.2026-01-15").c_str(), &st),
              0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Logging, AFolderThatCannotBeMadeFailsWithTheSystemError) {
    RestoreSubscriber restore;
    test::TempDir base;
    Harness h;
    // A plain file stands where the data folder belongs. The call must fail with ENOTDIR, which is
    // 20 on Linux, and leave the file's content alone.
    test::write_file(base / "Kestrovan", "a file where the folder should be");
    auto guard = init_logging(base / "Kestrovan", h.options());
    ASSERT_FALSE(guard.has_value());
    EXPECT_EQ(guard.error(), "failed to initialise logging: Not a directory (os error 20)");
    EXPECT_EQ(test::read_file(base / "Kestrovan"), "a file where the folder should be");

    // Here the data folder is fine and the obstacle is one level lower, at the logs folder; the
    // error reads the same.
    test::write_file(base / "d" / "logs", "");
    auto second = init_logging(base / "d", h.options());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "failed to initialise logging: Not a directory (os error 20)");
}

}  // namespace
}  // namespace kv::log
