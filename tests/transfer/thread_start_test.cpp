// A run whose threads the system will not start (a limit on the user's
// processes, a small address space): the transfer answers an error naming
// the cause before the device is asked anything, or, when only the helper
// threads are refused, copies every file on the threads it has. Never an
// abort.
#include <gtest/gtest.h>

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
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kv
