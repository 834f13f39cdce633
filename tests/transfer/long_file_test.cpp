// A file that has been read never waits for the next one: while the walk
// reads a long file (a video, on a slow card or phone), everything before it
// is placed, recorded and reported, and a cancel then keeps it; and while
// photos convert, every worker has one from the first photo on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "transfer/harness.h"
#include "transfer/latch.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using Ms = std::chrono::milliseconds;
using test::fake_file;
using test::FakeFile;
using test::FakeWalk;
using test::Harness;
using test::TransferSetup;

// Only a hang reaches it: the files are reported about half a second after
// the long file begins.
constexpr Ms kBound{20'000};

// `before` photos, a long video, then `after` photos.
std::vector<FakeFile> card(int before, int after) {
    std::vector<FakeFile> files;
    for (int i = 0; i < before + 1 + after; ++i) {
        const bool video = i == before;
        files.push_back(fake_file((video ? "MVI_" : "IMG_") + std::to_string(2000 + i) +
                                      (video ? ".MOV" : ".JPG"),
                                  "DCIM/100CANON",
                                  (video ? "video " : "photo ") + std::to_string(i)));
    }
    return files;
}

// The snapshots of a run as they come, for a test's thread to wait on.
class Reports {
  public:
    void add(const TransferProgress& p) {
        {
            std::lock_guard g(mutex_);
            all_.push_back(p);
        }
        changed_.notify_all();
    }
    // Waits for a snapshot with these counts; the last one seen.
    std::optional<TransferProgress> wait_for(std::uint64_t completed, std::uint64_t skipped,
                                             std::uint64_t failed) {
        std::unique_lock g(mutex_);
        const bool came = changed_.wait_for(g, kBound, [&] {
            return !all_.empty() && all_.back().completed == completed &&
                   all_.back().skipped == skipped && all_.back().failed == failed;
        });
        if (!came) return std::nullopt;
        return all_.back();
    }
    std::vector<TransferProgress> all() {
        std::lock_guard g(mutex_);
        return all_;
    }
    std::optional<TransferProgress> last() {
        std::lock_guard g(mutex_);
        if (all_.empty()) return std::nullopt;
        return all_.back();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<TransferProgress> all_;
};

// A transfer on a thread of its own whose walk is held in the long file's
// download until the test lets it go or cancels the transfer.
class HeldTransfer {
  public:
    HeldTransfer(Harness& h, std::vector<FakeFile> files, std::size_t long_file, fs::path dest)
        : walk_(std::move(files)) {
        walk_.before_download = [this, long_file](std::size_t i, const fs::path&) {
            if (i != long_file) return;
            reading.open();
            const auto deadline = std::chrono::steady_clock::now() + kBound;
            while (!stop_.stop_requested() && !released_.is_open() &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(Ms(2));
        };
        setup_.cancel = stop_.get_token();
        setup_.on_progress = [this](const TransferProgress& p) { reports.add(p); };
        answer_ = std::async(std::launch::async,
                             [&h, this, dest] { return h.transfer(walk_, dest, setup_); });
    }
    ~HeldTransfer() {
        stop_.request_stop();  // a failed check leaves no transfer running
        if (answer_.valid()) answer_.wait();
    }
    void release() { released_.open(); }
    void cancel() { stop_.request_stop(); }
    std::optional<test::TransferOutcome> answer() {
        if (answer_.wait_for(kBound) != std::future_status::ready) return std::nullopt;
        return answer_.get();
    }

    test::Latch reading;  // the long file's download has begun
    Reports reports;

  private:
    FakeWalk walk_;
    test::Latch released_;
    std::stop_source stop_;
    TransferSetup setup_;
    std::future<test::TransferOutcome> answer_;
};

void expect_whole_and_recorded(Harness& h, const fs::path& dest,
                               const std::vector<FakeFile>& files,
                               const std::vector<std::string>& names) {
    EXPECT_EQ(test::files_under(dest), names);
    std::set<std::string> recorded;
    for (const auto& row : h.ledger()) recorded.insert(*row.relative_path);
    EXPECT_EQ(recorded, std::set<std::string>(names.begin(), names.end()));
    for (const auto& name : names) {
        const auto it = std::find_if(files.begin(), files.end(),
                                     [&](const FakeFile& f) { return f.asset.filename == name; });
        ASSERT_NE(it, files.end()) << name;
        EXPECT_EQ(test::read_file(dest / name), it->content) << name;
    }
}

std::vector<std::string> names_of(const std::vector<FakeFile>& files, std::size_t from,
                                  std::size_t to) {
    std::vector<std::string> out;
    for (std::size_t i = from; i < to; ++i)
        if (!files[i].download_error) out.push_back(files[i].asset.filename);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ALongFile, WhileItIsReadTheFilesBeforeItArePlacedRecordedAndReportedOnce) {
    Harness h;
    const auto dest = h / "dest";
    auto files = card(6, 3);
    files[5].download_error = DeviceError::ffi("read failed");  // failures wait in groups too
    {
        // Copied before, so that a skip waits in a group as well.
        FakeWalk first({files[1]});
        ASSERT_TRUE(h.transfer(first, dest).result.has_value());
    }
    HeldTransfer held(h, files, 6, dest);
    ASSERT_TRUE(held.reading.wait_for(kBound));
    const auto seen = held.reports.wait_for(4, 1, 1);
    ASSERT_TRUE(seen.has_value()) << "the files read before the long one wait for it; last seen: "
                                  << (held.reports.last() ? held.reports.last()->completed : 0)
                                  << " completed";
    EXPECT_EQ(seen->last_finished, (FinishedFile{"IMG_2005.JPG", FileOutcome::Failed}));
    expect_whole_and_recorded(h, dest, files, names_of(files, 0, 6));
    // Each file that finished is named once, in the walk's order.
    std::vector<std::string> finished;
    for (const auto& p : held.reports.all())
        if (p.last_finished && (finished.empty() || finished.back() != p.last_finished->filename))
            finished.push_back(p.last_finished->filename);
    EXPECT_EQ(finished, (std::vector<std::string>{"IMG_2000.JPG", "IMG_2002.JPG", "IMG_2003.JPG",
                                                  "IMG_2004.JPG", "IMG_2005.JPG"}));

    held.release();
    const auto out = held.answer();
    ASSERT_TRUE(out.has_value()) << "the released transfer does not end";
    ASSERT_TRUE(out->result.has_value()) << out->error->display();
    EXPECT_EQ(out->result->completed, 8u);
    EXPECT_EQ(out->result->skipped, 1u);
    ASSERT_EQ(out->result->failed.size(), 1u);
    expect_whole_and_recorded(h, dest, files, names_of(files, 0, files.size()));
}

TEST(ALongFile, CancelledWhileItIsReadKeepsEveryFileBeforeItAndTheNextRunCopiesOnlyTheRest) {
    Harness h;
    const auto dest = h / "dest";
    const auto files = card(6, 3);
    HeldTransfer held(h, files, 6, dest);
    ASSERT_TRUE(held.reading.wait_for(kBound));
    ASSERT_TRUE(held.reports.wait_for(6, 0, 0).has_value())
        << "the files read before the long one wait for it";
    held.cancel();
    const auto out = held.answer();
    ASSERT_TRUE(out.has_value()) << "the cancelled transfer does not end";
    ASSERT_TRUE(out->error.has_value());
    EXPECT_EQ(out->error->display(), "device: operation cancelled");
    expect_whole_and_recorded(h, dest, files, names_of(files, 0, 6));
    EXPECT_TRUE(test::run_folders_in(dest).empty());

    FakeWalk again(files);
    const auto next = h.transfer(again, dest);
    ASSERT_TRUE(next.result.has_value()) << next.error->display();
    EXPECT_EQ(next.result->completed, 4u);  // the video and the three photos after it
    EXPECT_EQ(next.result->skipped, 6u);
    expect_whole_and_recorded(h, dest, files, names_of(files, 0, files.size()));
}

// The first photos' conversions go on only once every worker has one, and
// each later one only once every worker is busy (or every photo left has
// begun): a walk that waits for a group while a worker is idle leaves them
// waiting, which the test sees as a conversion that waited its whole bound.
// (Before the first photo is placed the walk reads no more files than there
// are workers, so there only the first ones are held to it.)
TEST(Conversions, RunOnEveryWorkerFromTheFirstPhotoOn) {
    constexpr unsigned kWorkers = 4;
    constexpr std::size_t kPhotos = 24;
    Harness h;
    std::vector<FakeFile> files;
    for (std::size_t i = 0; i < kPhotos; ++i)
        files.push_back(fake_file("IMG_" + std::to_string(3000 + i) + ".HEIC", "DCIM/100APPLE",
                                  "heic " + std::to_string(i)));
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t started = 0, running = 0, ended = 0, starved = 0, most = 0;
    TransferSetup setup;
    setup.convert_heic = true;
    setup.ops.limits.workers = kWorkers;
    // Until the first photo is placed the walk reads no further than a file
    // a worker; a slow disk there (another program writing) is not what this
    // test is about.
    setup.ops.sync = [](const fs::path&) -> Expected<void, IoError> { return {}; };
    setup.ops.convert_heic = [&](const fs::path& src, const fs::path& dst, float,
                                 const std::atomic<bool>&) -> Expected<std::uint64_t, std::string> {
        {
            std::unique_lock g(mutex);
            const bool first = started < kWorkers;
            started += 1;
            running += 1;
            most = std::max(most, running);
            changed.notify_all();
            const bool all_busy = changed.wait_for(g, Ms(5'000), [&] {
                if (first) return started >= kWorkers;
                return running >= std::min<std::size_t>(kWorkers, kPhotos - ended);
            });
            if (!all_busy) starved += 1;
        }
        const std::string in = test::read_file(src);
        test::write_file(dst, "jpeg of " + in);
        {
            std::lock_guard g(mutex);
            running -= 1;
            ended += 1;
        }
        changed.notify_all();
        return static_cast<std::uint64_t>(in.size() + 8);
    };
    FakeWalk walk(files);
    const auto out = h.transfer(walk, h / "dest", setup);
    ASSERT_TRUE(out.result.has_value()) << out.error->display();
    EXPECT_EQ(out.result->completed, kPhotos);
    EXPECT_EQ(starved, 0u) << "conversions waited for want of photos to convert";
    EXPECT_EQ(most, kWorkers);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// A photo whose conversion takes long (a 100-megapixel one among small
// ones): the photos converted before it in the walk's order are placed,
// recorded and reported while it converts, not with it.
TEST(ASlowConversion, DoesNotHoldBackThePhotosConvertedBeforeIt) {
    Harness h;
    const auto dest = h / "dest";
    std::vector<FakeFile> files;
    for (int i = 0; i < 8; ++i)
        files.push_back(fake_file("IMG_" + std::to_string(4000 + i) + ".HEIC", "DCIM/100APPLE",
                                  "heic " + std::to_string(i)));
    test::Latch slow_began, released;
    Reports reports;
    TransferSetup setup;
    setup.convert_heic = true;
    setup.ops.limits.workers = 4;
    setup.on_progress = [&](const TransferProgress& p) { reports.add(p); };
    setup.ops.convert_heic = [&](const fs::path& src, const fs::path& dst, float,
                                 const std::atomic<bool>& stop)
        -> Expected<std::uint64_t, std::string> {
        const std::string in = test::read_file(src);
        if (in == "heic 4") {
            slow_began.open();
            const auto deadline = std::chrono::steady_clock::now() + kBound;
            while (!released.is_open() && !stop.load() &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(Ms(2));
        }
        test::write_file(dst, "jpeg of " + in);
        return static_cast<std::uint64_t>(in.size() + 8);
    };
    FakeWalk walk(files);
    auto answer = std::async(std::launch::async, [&] { return h.transfer(walk, dest, setup); });
    struct ReleaseOnExit {  // a failed check leaves no conversion held
        test::Latch& latch;
        ~ReleaseOnExit() { latch.open(); }
    } releasing{released};

    ASSERT_TRUE(slow_began.wait_for(kBound));
    const auto seen = reports.wait_for(4, 0, 0);
    ASSERT_TRUE(seen.has_value()) << "the photos converted before the slow one wait for it; last "
                                  << (reports.last() ? reports.last()->completed : 0)
                                  << " completed";
    EXPECT_EQ(seen->last_finished, (FinishedFile{"IMG_4003.HEIC", FileOutcome::Copied}));
    EXPECT_EQ(test::files_under(dest),
              (std::vector<std::string>{"IMG_4000.JPG", "IMG_4001.JPG", "IMG_4002.JPG",
                                        "IMG_4003.JPG"}));
    EXPECT_EQ(h.ledger().size(), 4u);

    released.open();
    ASSERT_EQ(answer.wait_for(kBound), std::future_status::ready);
    const auto out = answer.get();
    ASSERT_TRUE(out.result.has_value()) << out.error->display();
    EXPECT_EQ(out.result->completed, 8u);
    EXPECT_EQ(test::files_under(dest).size(), 8u);
    EXPECT_EQ(h.ledger().size(), 8u);
    // Each photo is reported once.
    std::set<std::string> named;
    std::size_t copied_reports = 0;
    std::uint64_t last_completed = 0;
    for (const auto& p : out.snapshots) {
        if (p.completed == last_completed) continue;
        EXPECT_EQ(p.completed, last_completed + 1);
        last_completed = p.completed;
        ++copied_reports;
        ASSERT_TRUE(p.last_finished.has_value());
        EXPECT_TRUE(named.insert(p.last_finished->filename).second) << p.last_finished->filename;
    }
    EXPECT_EQ(copied_reports, 8u);
}

}  // namespace
}  // namespace kv
