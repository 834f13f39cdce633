#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <sstream>

#include "platform/process/fake_process_runner.h"
#include "platform/process/process_runner.h"
#include "support/support.h"

namespace kv::process {
namespace {

using Exit = Expected<int, std::string>;

// A signal set of a "/proc/<pid>/status" text ("SigIgn", "SigBlk"), as a bit
// mask: bit n-1 stands for signal n.
std::uint64_t signal_set(const std::string& status, const std::string& field) {
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0)
            return std::stoull(line.substr(field.size() + 1), nullptr, 16);
    ADD_FAILURE() << "no " << field << " in " << status;
    return ~std::uint64_t{0};
}

constexpr std::uint64_t bit_of(int signal) {
    return std::uint64_t{1} << (signal - 1);
}

// The caller's signals as the program has them once the Apple library is
// loaded (SIGPIPE ignored), with a signal blocked in the starting thread too;
// put back as they were afterwards.
class CallerIgnoresBrokenPipes {
  public:
    CallerIgnoresBrokenPipes() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGPIPE, &ignore, &old_action_);
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGUSR1);
        ::pthread_sigmask(SIG_BLOCK, &block, &old_mask_);
    }
    ~CallerIgnoresBrokenPipes() {
        ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
        ::sigaction(SIGPIPE, &old_action_, nullptr);
    }

  private:
    struct sigaction old_action_ {};
    sigset_t old_mask_{};
};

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

TEST(PosixProcessRunner,
     AStartedProgramHasSigpipeAtItsDefaultAndNoSignalBlockedThoughTheCallerIgnoresIt) {
    test::TempDir dir;
    const auto out = dir / "status";
    CallerIgnoresBrokenPipes caller;
    const std::string own = test::read_file("/proc/thread-self/status");
    ASSERT_NE(signal_set(own, "SigIgn") & bit_of(SIGPIPE), 0u);
    ASSERT_NE(signal_set(own, "SigBlk") & bit_of(SIGUSR1), 0u);

    PosixProcessRunner runner;
    // "cat" reports what it inherited through the shell: a signal ignored on
    // entry stays ignored for a shell's children.
    ASSERT_EQ(runner.run({"sh", "-c", "exec cat /proc/self/status >\"$0\"", out.string()}),
              Exit(0));
    const std::string child = test::read_file(out);
    // A program such as "apt-get" or "xdg-open" that writes to a closed pipe
    // must end as it expects to, not carry on with EPIPE it never checks.
    EXPECT_EQ(signal_set(child, "SigIgn") & bit_of(SIGPIPE), 0u) << child;
    EXPECT_EQ(signal_set(child, "SigBlk"), 0u) << child;
    // The caller itself keeps ignoring it.
    EXPECT_NE(signal_set(test::read_file("/proc/self/status"), "SigIgn") & bit_of(SIGPIPE), 0u);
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
