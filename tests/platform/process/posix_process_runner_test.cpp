#include <gtest/gtest.h>

#include "platform/process/fake_process_runner.h"
#include "platform/process/process_runner.h"
#include "support/support.h"

namespace kv::process {
namespace {

using Exit = Expected<int, std::string>;

TEST(PosixProcessRunner, AnswersTheExitCodeOfAProgramThatRan) {
    PosixProcessRunner runner;
    EXPECT_EQ(runner.run({"/bin/true"}), Exit(0));
    EXPECT_EQ(runner.run({"/bin/false"}), Exit(1));
    // Found through PATH, arguments passed as they are.
    EXPECT_EQ(runner.run({"sh", "-c", "exit 7"}), Exit(7));
}

TEST(PosixProcessRunner, AMissingProgramCannotBeStarted) {
    PosixProcessRunner runner;
    const auto r = runner.run({"/nonexistent/kestrovan-no-such-program"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
    const auto by_name = runner.run({"kestrovan-no-such-program-in-path"});
    ASSERT_FALSE(by_name.has_value());
    EXPECT_EQ(by_name.error(), "No such file or directory (os error 2)");
    EXPECT_FALSE(runner.run({}).has_value());
}

TEST(PosixProcessRunner, NoShellReadsTheArguments) {
    test::TempDir dir;
    const auto marker = dir / "marker";
    PosixProcessRunner runner;
    // With a shell, "; touch marker" would run as a second command.
    const auto r = runner.run({"/bin/echo", "x; touch " + marker.string()});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 0);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(PosixProcessRunner, AProgramKilledByASignalAnswers128PlusTheSignal) {
    PosixProcessRunner runner;
    EXPECT_EQ(runner.run({"sh", "-c", "kill -9 $$"}), Exit(128 + 9));
}

TEST(FakeProcessRunner, RecordsCallsAndAnswersItsScriptInOrder) {
    FakeProcessRunner fake;
    fake.exits_with(3);
    fake.cannot_start("boom");
    EXPECT_EQ(fake.run({"a"}), Exit(3));
    EXPECT_FALSE(fake.run({"b", "c"}).has_value());
    EXPECT_FALSE(fake.run({"d"}).has_value());  // the last answer repeats
    EXPECT_EQ(fake.calls(), (std::vector<std::vector<std::string>>{{"a"}, {"b", "c"}, {"d"}}));
}

}  // namespace
}  // namespace kv::process
