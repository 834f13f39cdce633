// A run whose threads the system will not start (a limit on the user's
// processes, a small address space): the transfer answers an error naming
// the cause before the device is asked anything, or, when only the helper
// threads are refused, copies every file on the threads it has. Never an
// abort.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include "transfer/harness.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::fake_file;
using test::FakeFile;
using test::FakeWalk;
using test::Harness;
using test::TransferSetup;

struct RefusedThreads {
    const char* name;
    // The first thread start refused, counted from 1 (the run starts its
    // finishing thread, then its recording thread, then workers as files
    // arrive); every later one is refused too.
    std::size_t refused_from;
    bool run_made;
};

class ARunWhoseThreadsAreRefused : public ::testing::TestWithParam<RefusedThreads> {};

TEST_P(ARunWhoseThreadsAreRefused, AnswersTheCauseOrCopiesEveryFileOnTheThreadsItHas) {
    const RefusedThreads& c = GetParam();
    Harness h;
    const auto dest = h / "Photos";
    std::vector<FakeFile> files;
    std::vector<std::string> names;
    // Enough for a group whose file times go to the workers, and pictures
    // to convert.
    for (int i = 0; i < 300; ++i) {
        const bool heic = i % 10 == 0;
        const std::string stem = "IMG_" + std::to_string(3000 + i);
        files.push_back(fake_file(stem + (heic ? ".HEIC" : ".JPG"), "DCIM", "photo " + stem));
        names.push_back(stem + ".JPG");
    }
    std::sort(names.begin(), names.end());
    TransferSetup setup;
    setup.convert_heic = true;
    setup.ops.limits.workers = 4;
    setup.ops.convert_heic = [](const fs::path& src, const fs::path& dst, float,
                                const std::atomic<bool>&) -> Expected<std::uint64_t, std::string> {
        test::write_file(dst, "jpeg of " + test::read_file(src));
        return static_cast<std::uint64_t>(fs::file_size(dst));
    };
    // What reaches the disk does not matter here, only who does the work.
    setup.ops.sync = [](const fs::path&) -> Expected<void, IoError> { return {}; };
    auto starts = std::make_shared<std::atomic<std::size_t>>(0);
    auto refused = std::make_shared<std::atomic<std::size_t>>(0);
    setup.ops.start_thread = [starts, refused, from = c.refused_from](std::function<void()> body) {
        if (starts->fetch_add(1) + 1 >= from) {
            refused->fetch_add(1);
            throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
        }
        return std::thread(std::move(body));
    };

    FakeWalk walk(files);
    const auto out = h.transfer(walk, dest, setup);
    EXPECT_GT(refused->load(), 0u) << "no thread start was refused";
    if (!c.run_made) {
        ASSERT_TRUE(out.error.has_value());
        EXPECT_EQ(out.error->display(),
                  "io: could not start a thread: Resource temporarily unavailable (os error 11)");
        EXPECT_EQ(out.calls.should_copy, 0u) << "the device was asked before the run could run";
        EXPECT_TRUE(test::files_under(dest).empty());
        EXPECT_TRUE(test::run_folders_in(dest).empty());
        EXPECT_TRUE(h.ledger().empty());
        return;
    }
    ASSERT_TRUE(out.result.has_value()) << (out.error ? out.error->display() : "");
    EXPECT_TRUE(out.result->failed.empty());
    EXPECT_EQ(out.result->completed, files.size());
    EXPECT_EQ(test::files_under(dest), names);
    EXPECT_EQ(test::read_file(dest / "IMG_3000.JPG"), "jpeg of photo IMG_3000");
    EXPECT_EQ(test::read_file(dest / "IMG_3001.JPG"), "photo IMG_3001");
    EXPECT_EQ(h.ledger().size(), files.size());
    EXPECT_TRUE(test::run_folders_in(dest).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ARunWhoseThreadsAreRefused,
                         ::testing::Values(RefusedThreads{"TheFinishingThread", 1, false},
                                           // The finishing thread already runs: it is stopped and
                                           // joined, not left to end the program.
                                           RefusedThreads{"TheRecordingThread", 2, false},
                                           // Files are prepared on the walk's thread instead.
                                           RefusedThreads{"EveryWorker", 3, true}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// The real limit, as a user who runs many programs meets it: the kernel
// refuses every new thread of a user whose limit on processes is reached.
// The run is tried in a child that has become an ordinary user (whose limit
// root's privileges would override) with a limit its own process already
// exceeds: the first thread the run needs is refused, and the private
// folder it had begun goes with it. The child then lifts its soft limit
// again, as far as its hard one, and a second transfer copies the card: the
// process serves on.
TEST(ARunUnderTheUsersLimitOnProcesses, AnswersThatAThreadCouldNotStartAndTheProgramServesOn) {
    if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
    constexpr uid_t kNobody = 65534;
    int answers[2];
    ASSERT_EQ(::pipe(answers), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(answers[0]);
        std::string told;
        // The soft limit only, the hard one kept (raising it needs a
        // privilege even root may lack in a container).
        rlimit held{};
        if (::getrlimit(RLIMIT_NPROC, &held) != 0) told = "no limit read\n";
        const rlimit none{0, held.rlim_max};
        if (told.empty() && ::setrlimit(RLIMIT_NPROC, &none) != 0) told = "no limit set\n";
        if (told.empty() &&
            (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
            told = "could not become an ordinary user\n";
        if (told.empty()) try {
                Harness h;
                const std::vector<FakeFile> files = {fake_file("IMG_0001.JPG", "DCIM", "one"),
                                                     fake_file("IMG_0002.JPG", "DCIM", "two")};
                FakeWalk refused(files);
                const auto first = h.transfer(refused, h / "Photos");
                told += first.error ? first.error->display() : std::string("no error");
                told += "\n";
                told += std::to_string(test::run_folders_in(h / "Photos").size()) +
                        " private folders left\n";
                (void)::setrlimit(RLIMIT_NPROC, &held);
                FakeWalk again(files);
                const auto second = h.transfer(again, h / "Photos");
                told += second.result ? "completed " + std::to_string(second.result->completed)
                                      : second.error->display();
                told += "\n";
            } catch (const std::exception& e) {
                told += std::string("thrown: ") + e.what() + "\n";
            }
        (void)!::write(answers[1], told.data(), told.size());
        ::_exit(0);
    }
    ::close(answers[1]);
    std::string told;
    char buffer[512];
    for (ssize_t n; (n = ::read(answers[0], buffer, sizeof buffer)) > 0;)
        told.append(buffer, static_cast<std::size_t>(n));
    ::close(answers[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended by " << status;
    EXPECT_EQ(told,
              "io: could not start a thread: Resource temporarily unavailable (os error 11)\n"
              "0 private folders left\n"
              "completed 2\n");
}

}  // namespace
}  // namespace kv
