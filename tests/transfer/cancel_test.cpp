// A cancel stops the whole run at once, whatever it is doing: waiting for a
// group, converting, or placing what the walk has already read. Once the
// cancel has returned nothing more appears in the destination, every
// converter process is gone, the transfer answers the cancellation, what
// was placed before has its row, and the next run copies exactly the rest.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <stop_token>
#include <system_error>
#include <thread>

#include "codec/converter_process.h"
#include "codec/fixtures/image_fixtures.h"
#include "codec/hasher.h"
#include "transfer/harness.h"
#include "transfer/latch.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::fake_file;
using test::FakeFile;
using test::FakeWalk;
using test::Harness;
using test::Latch;
using test::TransferOutcome;
using test::TransferSetup;
using Ms = std::chrono::milliseconds;

// What the product promises: a cancelled run is over this soon after the
// cancel returned. The converters' own bound (minutes) is far beyond it.
constexpr Ms kCancelledWithin{1000};
// Bounds on what a test waits for; only a hang reaches them.
constexpr Ms kHang{20'000};


// Once `n` converters that never answer have begun and their processes run.
bool wait_for_children(std::size_t n, const std::atomic<std::size_t>& begun) {
    const auto deadline = std::chrono::steady_clock::now() + kHang;
    while (std::chrono::steady_clock::now() < deadline) {
        if (begun.load() >= n && test::unreaped_children().size() >= n) return true;
        std::this_thread::sleep_for(Ms(5));
    }
    return false;
}

// A transfer on a thread of its own, its token fired from the test's
// thread as `cancel_transfer` (or a newer start) fires it.
class CancellableTransfer {
  public:
    CancellableTransfer(Harness& h, std::vector<FakeFile> files, fs::path dest, TransferSetup setup)
        : walk_(std::move(files)), dest_(std::move(dest)) {
        setup.cancel = stop_.get_token();
        answer_ = std::async(std::launch::async,
                             [&h, this, setup] { return h.transfer(walk_, dest_, setup); });
    }
    ~CancellableTransfer() {
        stop_.request_stop();  // a failed check leaves no transfer running
    }

    // Fires the token and notes what the destination holds the moment the
    // cancel has returned, and how long the cancel took.
    Ms cancel() {
        const auto fired = std::chrono::steady_clock::now();
        stop_.request_stop();
        returned_at_ = std::chrono::steady_clock::now();
        placed_when_cancelled_ = test::files_under(dest_);
        return std::chrono::duration_cast<Ms>(returned_at_ - fired);
    }
    const std::vector<std::string>& placed_when_cancelled() const { return placed_when_cancelled_; }
    // The transfer's answer, and how long after the cancel's return it came.
    std::pair<TransferOutcome, Ms> answer() {
        const bool came = answer_.wait_for(kHang) == std::future_status::ready;
        EXPECT_TRUE(came) << "the cancelled transfer does not end";
        auto out = answer_.get();
        return {std::move(out),
                std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - returned_at_)};
    }

  private:
    std::stop_source stop_;
    FakeWalk walk_;
    fs::path dest_;
    std::future<TransferOutcome> answer_;
    std::chrono::steady_clock::time_point returned_at_;
    std::vector<std::string> placed_when_cancelled_;
};

// Every ledger row names a whole placed file with its own hash, and every
// placed file has its row.
void expect_placed_files_whole_and_recorded(Harness& h, const fs::path& dest,
                                            const std::vector<FakeFile>& files, bool converted) {
    const auto placed = test::files_under(dest);
    const auto rows = h.ledger();
    std::vector<std::string> recorded;
    for (const auto& row : rows) {
        ASSERT_TRUE(row.relative_path.has_value());
        recorded.push_back(*row.relative_path);
        const fs::path file = dest / *row.relative_path;
        ASSERT_TRUE(fs::exists(file)) << "a row without its file: " << *row.relative_path;
        EXPECT_EQ(row.hash_full, *hash_file_blake3(file)) << *row.relative_path;
        const std::string content = test::read_file(file);
        if (converted) {
            EXPECT_EQ(content.substr(0, 2), "\xFF\xD8") << *row.relative_path;
            EXPECT_GT(test::decode_jpeg(file).picture.width, 0) << *row.relative_path;
        } else {
            const auto source = std::find_if(files.begin(), files.end(), [&](const FakeFile& f) {
                return f.asset.filename == row.filename;
            });
            ASSERT_NE(source, files.end()) << row.filename;
            EXPECT_EQ(content, source->content) << *row.relative_path;
        }
    }
    std::sort(recorded.begin(), recorded.end());
    EXPECT_EQ(recorded, placed) << "a placed file without its row";
}

// The next run, undisturbed, completes the set: each file once under its
// own name, no "_1" copy beside one placed before, no private folder left.
void expect_next_run_completes_the_set(Harness& h, const fs::path& dest,
                                       const std::vector<FakeFile>& files, TransferSetup setup,
                                       const std::vector<std::string>& expected_names) {
    FakeWalk again(files);
    const auto next = h.transfer(again, dest, setup);
    ASSERT_TRUE(next.result.has_value()) << (next.error ? next.error->display() : "");
    EXPECT_TRUE(next.result->failed.empty());
    EXPECT_EQ(next.result->completed + next.result->skipped, files.size());
    EXPECT_EQ(test::files_under(dest), expected_names);
    EXPECT_EQ(h.ledger().size(), files.size());
    EXPECT_TRUE(test::run_folders_in(dest).empty());
}

// Where the cancel meets a run that converts: the first `converted` photos
// go through the real converter program and are placed; every conversion
// after them is a converter process that never answers (its bound is the
// product's three minutes), so only the run's stop can end it.
struct ConvertingCase {
    const char* name;
    std::size_t photos;
    std::size_t converted;
    // Whether the cancel waits for the walk to have ended (every photo
    // downloaded) or comes while the walk waits for a group.
    bool after_the_walk;
    std::size_t converters_running;  // when the cancel comes
    // No worker thread can start: the walk's own thread converts.
    bool workers_refused = false;
};

class ACancelOfAConvertingRun : public ::testing::TestWithParam<ConvertingCase> {};

TEST_P(ACancelOfAConvertingRun, KillsEveryConverterAnswersCancelledAndPlacesNothingMore) {
    const ConvertingCase& c = GetParam();
    ASSERT_TRUE(test::unreaped_children().empty());
    Harness h;
    const auto dest = h / "Photos";
    test::HeicSpec spec;
    test::write_heic(h / "photo.heic", spec);
    const std::string heic = test::read_file(h / "photo.heic");
    std::vector<FakeFile> files;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < c.photos; ++i) {
        const std::string stem = "IMG_" + std::to_string(1000 + i);
        files.push_back(fake_file(stem + ".HEIC", "DCIM/100APPLE", heic));
        names.push_back(stem + ".JPG");
    }
    std::sort(names.begin(), names.end());
    const fs::path never_answers = h / "hang";
    fs::create_symlink(KV_CONVERTER_STANDIN, never_answers);

    TransferSetup setup;
    setup.convert_heic = true;
    setup.ops.limits.workers = 3;
    auto conversions = std::make_shared<std::atomic<std::size_t>>(0);
    auto hanging = std::make_shared<std::atomic<std::size_t>>(0);
    setup.ops.convert_heic =
        [conversions, hanging, converted = c.converted, never_answers](
            const fs::path& src, const fs::path& dst, float quality,
            const std::atomic<bool>& stop) -> Expected<std::uint64_t, std::string> {
        ConverterProcessOptions options;
        options.stop = &stop;
        // The workers take the photos in order, and a later one begins only
        // once an earlier one has ended: the first conversions are those of
        // the first photos.
        if (conversions->fetch_add(1) >= converted) {
            options.program = never_answers;
            hanging->fetch_add(1);
        }
        auto r = convert_heic_in_process(src, dst, quality, options);
        if (!r) return fail(r.error().display());
        return *r;
    };
    if (c.workers_refused) {
        auto started = std::make_shared<std::atomic<std::size_t>>(0);
        setup.ops.start_thread = [started](std::function<void()> body) {
            // The finishing and recording threads start; no worker does.
            if (started->fetch_add(1) >= 2)
                throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
            return std::thread(std::move(body));
        };
    }
    Latch walked;
    setup.after_walk = [&] { walked.open(); };

    CancellableTransfer transfer(h, files, dest, setup);
    ASSERT_TRUE(wait_for_children(c.converters_running, *hanging));
    // The walk reads ahead while photos convert, so the photos that do
    // convert may still be on their way to their names.
    const auto deadline = std::chrono::steady_clock::now() + kHang;
    while (test::files_under(dest).size() < c.converted &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(Ms(5));
    if (c.after_the_walk) {
        ASSERT_TRUE(walked.wait_for(kHang));
    }
    EXPECT_EQ(walked.is_open(), c.after_the_walk);
    transfer.cancel();
    auto [out, took] = transfer.answer();

    RecordProperty("answered_ms_after_the_cancel", static_cast<int>(took.count()));
    EXPECT_LT(took, kCancelledWithin);
    EXPECT_TRUE(test::unreaped_children().empty()) << "a converter outlived the cancel";
    EXPECT_FALSE(out.result.has_value());
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(out.error->display(), "device: operation cancelled");
    EXPECT_EQ(test::files_under(dest), transfer.placed_when_cancelled())
        << "a file was placed after the cancel returned";
    EXPECT_EQ(test::files_under(dest).size(), c.converted);
    expect_placed_files_whole_and_recorded(h, dest, files, true);
    EXPECT_TRUE(test::run_folders_in(dest).empty());

    TransferSetup plain;
    plain.convert_heic = true;
    expect_next_run_completes_the_set(h, dest, files, plain, names);
}

INSTANTIATE_TEST_SUITE_P(Cases, ACancelOfAConvertingRun,
                         ::testing::Values(
                             // The walk has ended; the drain waits for conversions that run.
                             ConvertingCase{"AfterTheWalkEnded", 8, 3, true, 2},
                             // The walk waits for the first group, whose conversion runs.
                             ConvertingCase{"DuringTheFirstWaitedGroup", 3, 0, false, 1},
                             // A photo placed, and the walk, as far ahead as it may
                             // read, waits for the second group.
                             ConvertingCase{"DuringTheSecondWaitedGroup", 6, 1, false, 1},
                             // The walk's thread converts, holding no lock a cancel needs.
                             ConvertingCase{"OnTheWalksThreadWithEveryWorkerRefused", 3, 1, false,
                                            1, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// A plain card the walk has read entirely, cancelled while its files are
// being placed: the cancel lands at a known file every time (its move is
// held until the run is marked stopped), that file is the last placed, and
// the drain places nothing after it.
TEST(ACancelOfAPlainCard, ThatTheWalkHasReadPlacesNothingAfterTheFileBeingMoved) {
    Harness h;
    const auto dest = h / "Photos";
    std::vector<FakeFile> files;
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) {
        const std::string name = "IMG_" + std::to_string(2000 + i) + ".JPG";
        files.push_back(fake_file(name, "DCIM/100CANON",
                                  "jpeg " + std::to_string(i) + std::string(200 + i, 'x')));
        names.push_back(name);
    }
    // Groups of 1, 2, 4, 8 and 16 files, and the last 9 closed by the drain:
    // the 20th move is in the fifth group, while the walk reads the rest.
    constexpr std::size_t kHeldAt = 20;
    TransferSetup setup;
    setup.ops.limits.waited_groups = 0;
    setup.ops.limits.workers = 2;
    setup.ops.limits.max_group_age = std::chrono::hours(1);
    std::atomic<std::size_t> moves{0};
    Latch walked, holding, marked;
    setup.after_walk = [&] { walked.open(); };
    setup.ops.publish = [&](const fs::path& from, const fs::path& to) {
        if (moves.fetch_add(1) + 1 == kHeldAt) {
            holding.open();
            EXPECT_TRUE(marked.wait_for(kHang));
        }
        return fileops::publish_no_replace(from, to);
    };
    setup.ops.after_cancel_marked = [&] { marked.open(); };

    CancellableTransfer transfer(h, files, dest, setup);
    ASSERT_TRUE(walked.wait_for(kHang));
    ASSERT_TRUE(holding.wait_for(kHang));
    transfer.cancel();
    EXPECT_EQ(transfer.placed_when_cancelled().size(), kHeldAt);
    auto [out, took] = transfer.answer();

    RecordProperty("answered_ms_after_the_cancel", static_cast<int>(took.count()));
    EXPECT_LT(took, kCancelledWithin);
    ASSERT_TRUE(out.error.has_value()) << "the drain finished the card after the cancel";
    EXPECT_EQ(out.error->display(), "device: operation cancelled");
    EXPECT_EQ(moves.load(), kHeldAt);
    EXPECT_EQ(test::files_under(dest), transfer.placed_when_cancelled());
    expect_placed_files_whole_and_recorded(h, dest, files, false);
    EXPECT_TRUE(test::run_folders_in(dest).empty());

    std::sort(names.begin(), names.end());
    expect_next_run_completes_the_set(h, dest, files, {}, names);
}

// A move that hangs (a destination that stopped answering) holds a cancel
// only for its bound: the cancel returns, the transfer answers the
// cancellation once the move ends, and the file it placed is whole and
// recorded.
TEST(ACancelOfAPlainCard, WaitsForAMoveThatHangsNoLongerThanItsBound) {
    Harness h;
    const auto dest = h / "Photos";
    const std::vector<FakeFile> files = {fake_file("IMG_0001.JPG", "DCIM", "one"),
                                         fake_file("IMG_0002.JPG", "DCIM", "two"),
                                         fake_file("IMG_0003.JPG", "DCIM", "three")};
    constexpr Ms kBound{150};
    TransferSetup setup;
    setup.ops.limits.waited_groups = 0;
    setup.ops.limits.cancel_wait = kBound;
    Latch moving, released;
    setup.ops.publish = [&](const fs::path& from, const fs::path& to) {
        if (to.filename() == "IMG_0001.JPG") {
            moving.open();
            EXPECT_TRUE(released.wait_for(kHang));
        }
        return fileops::publish_no_replace(from, to);
    };

    CancellableTransfer transfer(h, files, dest, setup);
    ASSERT_TRUE(moving.wait_for(kHang));
    const Ms took = transfer.cancel();
    EXPECT_GE(took, kBound) << "the cancel did not wait for the move under way";
    EXPECT_LT(took, Ms(10'000)) << "the cancel waited past its bound";
    released.open();
    const TransferOutcome out = transfer.answer().first;
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(out.error->display(), "device: operation cancelled");
    EXPECT_EQ(test::files_under(dest), (std::vector<std::string>{"IMG_0001.JPG"}));
    expect_placed_files_whole_and_recorded(h, dest, files, false);
    EXPECT_TRUE(test::run_folders_in(dest).empty());
}

}  // namespace
}  // namespace kv
