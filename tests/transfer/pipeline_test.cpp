// Files finished in groups while the walk goes on: what the page sees is what
// a file-by-file run reports, the durability order holds across a group,
// what waits is bounded, and a cancelled run places nothing more.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "codec/converter_process.h"
#include "codec/hasher.h"
#include "transfer/harness.h"
#include "transfer/latch.h"
#include "transfer/pipeline.h"
#include "transfer/run_state.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::fake_file;
using test::FakeFile;
using test::FakeWalk;
using test::Harness;
using test::TransferSetup;

constexpr std::int64_t kNow = 1'720'000'000;

// A mixed listing: copies, names taken twice, pictures to convert, files the
// device fails to send (never three in a row) and files that fail to convert.
std::vector<FakeFile> mixed(std::size_t n) {
    std::vector<FakeFile> files;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string stem = "IMG_" + std::to_string(1000 + i % 180);
        const std::string ext = i % 7 == 0 ? ".HEIC" : ".JPG";
        FakeFile f = fake_file(stem + ext, "DCIM/10" + std::to_string(i % 3) + "APPLE",
                               "content " + std::to_string(i) + std::string(i % 50, 'x'));
        if (i % 23 == 5) f.download_error = DeviceError::ffi("AFC read failed");
        files.push_back(std::move(f));
    }
    return files;
}

// `n` photos "IMG_<first>.JPG", "IMG_<first + 1>.JPG", … with distinct content.
std::vector<FakeFile> photos(int n, int first) {
    std::vector<FakeFile> files;
    for (int i = 0; i < n; ++i)
        files.push_back(fake_file("IMG_" + std::to_string(first + i) + ".JPG", "DCIM/100APPLE",
                                  "photo " + std::to_string(i)));
    return files;
}

TransferSetup setup_with(PipelineLimits limits) {
    TransferSetup s;
    s.convert_heic = true;
    s.ops.clock = std::make_shared<FakeClock>(
        std::chrono::system_clock::time_point{std::chrono::seconds{kNow}});
    s.ops.convert_heic = [](const fs::path& src, const fs::path& dst, float,
                            const std::atomic<bool>&) -> Expected<std::uint64_t, std::string> {
        const std::string in = test::read_file(src);
        if (in.find("content 14") == 0) return fail(std::string("not a picture"));
        test::write_file(dst, "jpeg of " + in);
        return static_cast<std::uint64_t>(in.size() + 8);
    };
    // What is on the disk does not matter here, only what is reported.
    s.ops.sync = [](const fs::path&) -> Expected<void, IoError> { return {}; };
    s.ops.limits = limits;
    return s;
}

PipelineLimits one_at_a_time() {
    PipelineLimits l;
    l.max_group_files = 1;
    l.waited_groups = 1'000'000;
    return l;
}

PipelineLimits small_groups() {
    PipelineLimits l;
    l.max_group_files = 8;
    l.waited_groups = 1;
    l.workers = 3;
    return l;
}

struct Seen {
    TransferResult result;
    std::vector<TransferProgress> snapshots;
    std::map<std::string, std::string> placed;  // relative path -> content
    std::vector<std::pair<std::string, std::string>> rows;  // fingerprint, relative path
};

Seen run_twice_into_fresh_destination(const PipelineLimits& limits) {
    Harness h;
    const auto dest = h / "dest";
    Seen seen;
    // Known before: a second run over part of the listing, so skips mix in.
    auto files = mixed(400);
    FakeWalk first(std::vector<FakeFile>(files.begin(), files.begin() + 60));
    auto warm = h.transfer(first, dest, setup_with(limits));
    EXPECT_TRUE(warm.result.has_value());
    FakeWalk walk(files);
    auto out = h.transfer(walk, dest, setup_with(limits));
    EXPECT_TRUE(out.result.has_value()) << (out.error ? out.error->display() : "");
    if (out.result) seen.result = *out.result;
    seen.snapshots = out.snapshots;
    for (const auto& rel : test::files_under(dest)) seen.placed[rel] = test::read_file(dest / rel);
    for (const auto& row : h.ledger()) seen.rows.emplace_back(row.fingerprint, *row.relative_path);
    return seen;
}

TEST(TransferPipeline, AGroupedRunReportsExactlyWhatAFileByFileRunReports) {
    const Seen serial = run_twice_into_fresh_destination(one_at_a_time());
    const Seen grouped = run_twice_into_fresh_destination(small_groups());
    const Seen defaults = run_twice_into_fresh_destination(PipelineLimits{});
    ASSERT_GT(serial.result.completed, 200u);
    ASSERT_GT(serial.result.skipped, 50u);
    ASSERT_GT(serial.result.failed.size(), 10u);
    for (const Seen* other : {&grouped, &defaults}) {
        EXPECT_EQ(other->result, serial.result);
        EXPECT_EQ(other->snapshots, serial.snapshots);
        EXPECT_EQ(other->placed, serial.placed);
        EXPECT_EQ(other->rows, serial.rows);
    }
}

// Every file reaches the disk before it takes its name, and a group's rows
// come only after the folders of its files were flushed.
TEST(TransferPipeline, AcrossAGroupDataPrecedesNamesAndFoldersPrecedeRows) {
    Harness h;
    std::mutex mutex;
    std::set<std::string> synced_files;
    std::vector<std::string> problems;
    std::set<std::string> placed_unflushed;  // names published since the last folder flush
    std::size_t folder_flushes = 0;
    TransferSetup setup;
    setup.ops.limits = small_groups();
    setup.ops.sync = [&](const fs::path& p) -> Expected<void, IoError> {
        std::lock_guard g(mutex);
        if (!fs::is_directory(p)) {
            synced_files.insert(p.filename().string());
            return {};
        }
        ++folder_flushes;
        for (const auto& row : h.ledger())
            if (placed_unflushed.count(*row.relative_path))
                problems.push_back("row before its folder flush: " + *row.relative_path);
        placed_unflushed.clear();
        return {};
    };
    setup.ops.publish = [&](const fs::path& from, const fs::path& to) {
        {
            std::lock_guard g(mutex);
            if (!synced_files.count(from.filename().string()))
                problems.push_back("published before its flush: " + to.filename().string());
            placed_unflushed.insert(to.filename().string());
        }
        return fileops::publish_no_replace(from, to);
    };
    const std::vector<FakeFile> files = photos(100, 2000);
    FakeWalk walk(files);
    const auto out = h.transfer(walk, h / "dest", setup);
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(out.result->completed, 100u);
    EXPECT_TRUE(problems.empty()) << problems.front();
    EXPECT_EQ(h.ledger().size(), 100u);
    // Flushed a folder per group, not per file.
    EXPECT_LT(folder_flushes, 30u);
    EXPECT_GT(folder_flushes, 1u);
}

// A group whose successor is already waiting keeps its rows back until the
// successor's flush, which carries its folders too: one flush where there
// were two, and still no row before its folder is on disk.
TEST(TransferPipeline, AHeldGroupsFoldersGoOutWithTheNextGroupsFilesBeforeItsRows) {
    Harness h;
    std::mutex mutex;
    std::set<std::string> placed_unflushed;
    std::vector<std::string> problems;
    std::size_t flushes = 0;
    std::size_t shared_flushes = 0;  // files and folders in one call
    TransferSetup setup;
    setup.ops.limits = small_groups();
    setup.ops.sync_many = [&](const std::vector<fs::path>& paths) {
        std::lock_guard g(mutex);
        ++flushes;
        bool files = false;
        bool folders = false;
        for (const auto& p : paths) (fs::is_directory(p) ? folders : files) = true;
        shared_flushes += files && folders;
        for (const auto& row : h.ledger())
            if (placed_unflushed.count(*row.relative_path))
                problems.push_back("row before its folder flush: " + *row.relative_path);
        if (folders) placed_unflushed.clear();
        return std::vector<Expected<void, IoError>>(paths.size());
    };
    // Each move waits until the walk is most of a group ahead (or a second
    // has passed), so that the next group is mostly closed when this one is
    // placed.
    const std::vector<FakeFile> files = photos(120, 5000);
    std::atomic<std::size_t> walked{0};
    std::size_t published = 0;  // the finishing thread's
    FakeWalk walk(files);
    walk.before_download = [&](std::size_t i, const fs::path&) { walked.store(i + 1); };
    setup.ops.publish = [&](const fs::path& from, const fs::path& to) {
        const std::size_t wanted = std::min(files.size(), ++published + 7);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (walked.load() < wanted && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        {
            std::lock_guard g(mutex);
            placed_unflushed.insert(to.filename().string());
        }
        return fileops::publish_no_replace(from, to);
    };
    const auto out = h.transfer(walk, h / "dest", setup);
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(out.result->completed, 120u);
    EXPECT_EQ(h.ledger().size(), 120u);
    EXPECT_TRUE(problems.empty()) << problems.front();
    EXPECT_GT(shared_flushes, 0u);
    // Groups of 1, 2, 4 and then 8: 18 groups, 36 flushes if none shared.
    EXPECT_LT(flushes, 36u);
}

// The device never runs more than a full group ahead of the group being
// finished: what waits in the private folder is bounded.
TEST(TransferPipeline, TheWalkWaitsWhenOneGroupIsBeingFinishedAndTheNextIsFull) {
    Harness h;
    std::atomic<std::size_t> published{0};
    std::size_t most_waiting = 0;
    TransferSetup setup;
    setup.ops.limits = small_groups();
    setup.ops.publish = [&](const fs::path& from, const fs::path& to) {
        published.fetch_add(1);
        return fileops::publish_no_replace(from, to);
    };
    std::vector<FakeFile> files;
    for (int i = 0; i < 300; ++i)
        files.push_back(fake_file("IMG_" + std::to_string(3000 + i) + ".JPG", "DCIM/100APPLE",
                                  std::string(2000, static_cast<char>('a' + i % 26))));
    FakeWalk walk(files);
    walk.before_download = [&](std::size_t i, const fs::path&) {
        most_waiting = std::max(most_waiting, i - std::min(i, published.load()));
    };
    const auto out = h.transfer(walk, h / "dest", setup);
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(out.result->completed, 300u);
    // One group being finished, one full and waiting, one being filled.
    EXPECT_LE(most_waiting, 3 * small_groups().max_group_files);
}

// A cancel while groups are pending: whatever is under a final name is whole
// and recorded, nothing waiting is placed later, and the next run completes
// the set once.
TEST(TransferPipeline, ACancelledRunPlacesNothingMoreAndTheNextRunCompletesTheSet) {
    Harness h;
    const auto dest = h / "dest";
    const std::vector<FakeFile> files = photos(200, 4000);
    std::stop_source stop;
    FakeWalk walk(files);
    walk.before_download = [&](std::size_t i, const fs::path&) {
        if (i == 150) stop.request_stop();
    };
    TransferSetup setup;
    setup.ops.limits = small_groups();
    {
        fs::create_directories(dest);
        TransferOptions options = make_transfer_options(setup.device_id, dest, false, false);
        auto run = new_transfer_run(h.db(), options, normalize_dest_root(dest.string()),
                                    derive_device_key(setup.device_id, setup.device_name),
                                    setup.device_id, setup.device_name, kTransferJpegQuality, {},
                                    setup.ops);
        ASSERT_TRUE(run);
        auto walked = walk.run(**run, stop.get_token());
        ASSERT_FALSE(walked);
        EXPECT_TRUE(walked.error().is(DeviceError::Kind::Cancelled));
    }  // the run is dropped, as the job drops a cancelled one
    const auto placed = test::files_under(dest);
    EXPECT_LT(placed.size(), 150u);
    EXPECT_EQ(h.ledger().size(), placed.size());
    for (const auto& name : placed) {
        const auto it = std::find_if(files.begin(), files.end(),
                                     [&](const FakeFile& f) { return f.asset.filename == name; });
        ASSERT_NE(it, files.end());
        EXPECT_EQ(test::read_file(dest / name), it->content);
    }
    EXPECT_TRUE(test::run_folders_in(dest).empty());

    FakeWalk again(files);
    const auto next = h.transfer(again, dest);
    ASSERT_TRUE(next.result.has_value());
    EXPECT_EQ(next.result->completed + next.result->skipped, files.size());
    EXPECT_EQ(test::files_under(dest).size(), files.size());
    EXPECT_EQ(h.ledger().size(), files.size());
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// What throws on the finishing thread (a poisoned catalogue lock, a callback
// that fails) leaves through the walk's thread, as it did when files were
// finished there, instead of ending the process.
TEST(TransferPipeline, AnExceptionWhileFinishingIsThrownOnTheWalksThread) {
    Harness h;
    const auto dest = h / "dest";
    const std::vector<FakeFile> files = photos(100, 5000);
    TransferSetup setup;
    setup.ops.limits = small_groups();
    std::atomic<int> snapshots{0};
    fs::create_directories(dest);
    TransferOptions options = make_transfer_options(setup.device_id, dest, false, false);
    auto run = new_transfer_run(
        h.db(), options, normalize_dest_root(dest.string()),
        derive_device_key(setup.device_id, setup.device_name), setup.device_id, setup.device_name,
        kTransferJpegQuality,
        [&](const TransferProgress&) {
            if (snapshots.fetch_add(1) == 20) throw std::runtime_error("callback failed");
        },
        setup.ops);
    ASSERT_TRUE(run);
    FakeWalk walk(files);
    EXPECT_THROW(
        {
            auto walked = walk.run(**run);
            if (walked) (void)finish_transfer_run(std::move(*run));
        },
        std::runtime_error);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// A backend that hashed the bytes on their way through its buffer tells the
// run, which then does not read the file again; a converted picture is still
// hashed, since its bytes are new.
TEST(TransferPipeline, AHashToldByTheBackendIsKeptAndTheFileNotReadAgain) {
    Harness h;
    std::mutex mutex;
    std::vector<std::string> hashed;
    TransferSetup setup;
    setup.convert_heic = true;
    setup.ops.hash = [&](const fs::path& p) {
        {
            std::lock_guard g(mutex);
            hashed.push_back(p.filename().string());
        }
        return hash_file_blake3(p);
    };
    setup.ops.convert_heic = [](const fs::path& src, const fs::path& dst, float,
                                const std::atomic<bool>&) -> Expected<std::uint64_t, std::string> {
        test::write_file(dst, "jpeg of " + test::read_file(src));
        return 8 + test::read_file(src).size();
    };
    const auto dest = h / "dest";
    fs::create_directories(dest);
    TransferOptions options = make_transfer_options(setup.device_id, dest, false, true);
    auto run = new_transfer_run(h.db(), options, normalize_dest_root(dest.string()),
                                derive_device_key(setup.device_id, setup.device_name),
                                setup.device_id, setup.device_name, kTransferJpegQuality, {},
                                setup.ops);
    ASSERT_TRUE(run);
    const auto deliver = [&](const std::string& name, const std::string& content, bool tell) {
        RemoteAsset a = fake_file(name, "DCIM", content).asset;
        const fs::path temp = (*run)->temp_path();
        test::write_file(temp, content);
        if (tell) (*run)->content_hashed(temp, *hash_file_blake3(temp));
        ASSERT_TRUE((*run)->file_downloaded(a, temp));
    };
    deliver("told.jpg", "told content", true);
    deliver("untold.jpg", "untold content", false);
    deliver("told.HEIC", "heic content", true);
    auto result = finish_transfer_run(std::move(*run));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->completed, 3u);
    EXPECT_EQ(hashed, (std::vector<std::string>{"kv-stream-1.tmp", "kv-stream-3.jpg"}));
    for (const auto& row : h.ledger())
        EXPECT_EQ(row.hash_full, *hash_file_blake3(dest / *row.relative_path)) << row.filename;
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

using test::Latch;

std::unique_ptr<TransferRun> make_run(Harness& h, const fs::path& dest, const TransferSetup& setup) {
    fs::create_directories(dest);  // a run never makes its destination root
    TransferOptions options =
        make_transfer_options(setup.device_id, dest, false, setup.convert_heic);
    auto run = new_transfer_run(h.db(), options, normalize_dest_root(dest.string()),
                                derive_device_key(setup.device_id, setup.device_name),
                                setup.device_id, setup.device_name, kTransferJpegQuality, {},
                                setup.ops);
    if (!run) {
        ADD_FAILURE() << run.error().display();
        return nullptr;
    }
    return std::move(*run);
}

// Walks `files` into `dest` and cancels just before file `at` is downloaded,
// once `ready` has opened; the run is then dropped, as the job drops a
// cancelled run.
void walk_and_cancel_at(Harness& h, const fs::path& dest, const TransferSetup& setup,
                        const std::vector<FakeFile>& files, std::size_t at, Latch& ready) {
    std::stop_source stop;
    FakeWalk walk(files);
    walk.before_download = [&](std::size_t i, const fs::path&) {
        if (i != at) return;
        EXPECT_TRUE(ready.wait_for(std::chrono::seconds(20)));
        stop.request_stop();
    };
    auto run = make_run(h, dest, setup);
    ASSERT_TRUE(run);
    auto walked = walk.run(*run, stop.get_token());
    ASSERT_FALSE(walked);
    EXPECT_TRUE(walked.error().is(DeviceError::Kind::Cancelled));
    run.reset();
}

// Whatever a dropped run left under a final name is a finished file: whole,
// converted where it was to be, and recorded with its own hash.
void expect_every_placed_file_finished_and_recorded(Harness& h, const fs::path& dest,
                                                    const std::vector<FakeFile>& files,
                                                    bool converted) {
    const auto placed = test::files_under(dest);
    const auto rows = h.ledger();
    EXPECT_EQ(rows.size(), placed.size());
    for (const auto& row : rows) {
        ASSERT_TRUE(row.relative_path.has_value());
        const auto it = std::find(placed.begin(), placed.end(), *row.relative_path);
        EXPECT_NE(it, placed.end()) << "a row without its file: " << *row.relative_path;
        if (it == placed.end()) continue;
        EXPECT_EQ(row.hash_full, *hash_file_blake3(dest / *row.relative_path))
            << *row.relative_path;
        const auto source = std::find_if(files.begin(), files.end(), [&](const FakeFile& f) {
            return f.asset.filename == row.filename;
        });
        ASSERT_NE(source, files.end()) << row.filename;
        EXPECT_EQ(test::read_file(dest / *row.relative_path),
                  converted ? "jpeg of " + source->content : source->content)
            << *row.relative_path;
    }
    EXPECT_TRUE(test::run_folders_in(dest).empty());
}

// Small files go to the workers a few at a time, but a conversion is never
// queued behind another on one worker while a worker is free: the second
// group's two small photos convert at once, each waiting here for the other.
TEST(TransferPipeline, TheConversionsOfSmallPhotosInOneGroupRunAtOnce) {
    Harness h;
    std::vector<FakeFile> files;
    for (int i = 0; i < 3; ++i)
        files.push_back(fake_file("IMG_" + std::to_string(7000 + i) + ".HEIC", "DCIM",
                                  "heic " + std::to_string(i)));
    std::mutex mutex;
    std::condition_variable changed;
    int converting = 0;
    int met_another = 0;
    TransferSetup setup;
    setup.convert_heic = true;
    setup.ops.limits.waited_groups = 0;
    setup.ops.limits.workers = 4;
    setup.ops.convert_heic = [&](const fs::path& src, const fs::path& dst, float,
                                 const std::atomic<bool>&) -> Expected<std::uint64_t, std::string> {
        const std::string in = test::read_file(src);
        // The first group is the first photo alone; the second the other two.
        if (in != "heic 0") {
            std::unique_lock g(mutex);
            ++converting;
            changed.notify_all();
            if (changed.wait_for(g, std::chrono::seconds(10), [&] { return converting >= 2; }))
                ++met_another;
        }
        test::write_file(dst, "jpeg of " + in);
        return static_cast<std::uint64_t>(in.size() + 8);
    };
    FakeWalk walk(files);
    const auto out = h.transfer(walk, h / "dest", setup);
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(out.result->completed, 3u);
    EXPECT_EQ(met_another, 2);
}

// The run is dropped while a group waits for a conversion that is still
// going: the files whose conversion had not begun are never placed (one
// would be the HEIC itself under a ".JPG" name, without its mode and with
// an empty hash in its row).
TEST(TransferPipeline, AFileNotYetConvertedWhenTheRunIsDroppedIsNeverPlaced) {
    Harness h;
    const auto dest = h / "dest";
    std::vector<FakeFile> files;
    for (int i = 0; i < 6; ++i)
        files.push_back(
            fake_file("IMG_" + std::to_string(6000 + i) + ".HEIC", "DCIM", "heic " + std::to_string(i)));
    Latch converting;  // the second file's conversion has begun
    Latch released;    // and may end
    Latch third_placed;
    TransferSetup setup;
    setup.convert_heic = true;
    setup.ops.limits.max_group_files = 2;
    setup.ops.limits.waited_groups = 0;
    setup.ops.limits.workers = 1;  // the third file's conversion waits for the second's
    setup.ops.convert_heic = [&](const fs::path& src, const fs::path& dst, float,
                                 const std::atomic<bool>&) -> Expected<std::uint64_t, std::string> {
        const std::string in = test::read_file(src);
        if (in == "heic 1") {
            converting.open();
            EXPECT_TRUE(released.wait_for(std::chrono::seconds(20)));
        }
        test::write_file(dst, "jpeg of " + in);
        return static_cast<std::uint64_t>(in.size() + 8);
    };
    setup.ops.publish = [&](const fs::path& from, const fs::path& to) {
        auto done = fileops::publish_no_replace(from, to);
        if (to.filename() == "IMG_6002.JPG") third_placed.open();
        return done;
    };
    // Once the run is marked as stopped, the finishing thread gets all the
    // time it wants to take the group further.
    setup.ops.after_abandon_marked = [&] {
        released.open();
        (void)third_placed.wait_for(std::chrono::milliseconds(500));
    };
    walk_and_cancel_at(h, dest, setup, files, 3, converting);

    EXPECT_FALSE(fs::exists(dest / "IMG_6002.JPG"));
    expect_every_placed_file_finished_and_recorded(h, dest, files, true);
}

// A cancel while a large group is being placed: the file being moved is the
// last one placed; the rest of the group is removed from the private folder
// and gets no row, and the cancel does not wait for the group.
TEST(TransferPipeline, ACancelDuringAGroupsPlacementPlacesNothingAfterTheFileInFlight) {
    Harness h;
    const auto dest = h / "dest";
    const std::vector<FakeFile> files = photos(100, 7000);
    // Groups of 1, 2, 4, 8, 16 and 32 files: the 40th file placed is in the
    // middle of the sixth, while the walk fills the seventh.
    constexpr std::size_t kInFlight = 40;
    std::atomic<std::size_t> published{0};
    Latch placing;
    Latch released;
    TransferSetup setup;
    setup.ops.limits.max_group_files = 64;
    setup.ops.limits.waited_groups = 0;
    setup.ops.limits.workers = 2;
    setup.ops.limits.max_group_age = std::chrono::hours(1);
    setup.ops.publish = [&](const fs::path& from, const fs::path& to) {
        if (published.fetch_add(1) + 1 == kInFlight) {
            placing.open();
            EXPECT_TRUE(released.wait_for(std::chrono::seconds(20)));
        }
        return fileops::publish_no_replace(from, to);
    };
    std::size_t published_when_cancelled = 0;
    setup.ops.after_abandon_marked = [&] {
        published_when_cancelled = published.load();
        released.open();
    };
    walk_and_cancel_at(h, dest, setup, files, 80, placing);

    EXPECT_EQ(published_when_cancelled, kInFlight);
    EXPECT_EQ(published.load(), kInFlight);
    EXPECT_EQ(test::files_under(dest).size(), kInFlight);
    expect_every_placed_file_finished_and_recorded(h, dest, files, false);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// The pid a "hang" stand-in converter writes into its part file, once it has.
std::optional<pid_t> hanging_converter_pid(const fs::path& part) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        if (fs::exists(part, ec)) {
            const std::string text = test::read_file(part);
            if (text.rfind("pid ", 0) == 0 && text.find('\n') != std::string::npos)
                return static_cast<pid_t>(std::stol(text.substr(4)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

// A cancel while a converter process decodes: the run's stop reaches it, it
// is killed and reaped at once (long before its own bound), and nothing of
// the photo is placed or recorded.
TEST(TransferPipeline, ACancelDuringAConversionEndsItsConverterProcessAtOnce) {
    Harness h;
    const auto dest = h / "dest";
    const std::vector<FakeFile> files = {fake_file("IMG_7000.HEIC", "DCIM", "heic 0"),
                                         fake_file("IMG_7001.HEIC", "DCIM", "heic 1"),
                                         fake_file("IMG_7002.HEIC", "DCIM", "heic 2")};
    fs::create_symlink(KV_CONVERTER_STANDIN, h / "hang");
    Latch converting;
    std::atomic<pid_t> converter{0};
    std::atomic<int> ended_as{-1};
    TransferSetup setup;
    setup.convert_heic = true;
    setup.ops.limits.waited_groups = 0;
    setup.ops.convert_heic =
        [&](const fs::path& src, const fs::path& dst, float quality,
            const std::atomic<bool>& stop) -> Expected<std::uint64_t, std::string> {
        ConverterProcessOptions options;
        options.program = h / "hang";
        options.stop = &stop;
        options.answer_within = std::chrono::seconds(60);
        std::thread watch([&, part = conversion_part_path(dst)] {
            if (auto pid = hanging_converter_pid(part)) {
                converter = *pid;
                converting.open();
            }
        });
        auto r = convert_heic_in_process(src, dst, quality, options);
        watch.join();
        ended_as = r ? -1 : static_cast<int>(r.error().kind);
        if (!r) return fail(r.error().display());
        return *r;
    };
    walk_and_cancel_at(h, dest, setup, files, 1, converting);

    EXPECT_EQ(ended_as.load(), static_cast<int>(ConvertError::Kind::Stopped));
    ASSERT_NE(converter.load(), 0);
    EXPECT_NE(::kill(converter.load(), 0), 0) << "the converter process is still there";
    EXPECT_EQ(errno, ESRCH);
    EXPECT_TRUE(test::files_under(dest).empty());
    EXPECT_TRUE(h.ledger().empty());
    EXPECT_TRUE(test::run_folders_in(dest).empty());
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// A cancel that comes once every file is placed and recorded stops nothing:
// the run answers its counts, as they are on the destination, not a
// cancellation that would have the user think the photos were left behind.
// One that comes before the last group is finished still answers cancelled.
TEST(TransferPipeline, ACancelOnceEverythingIsPlacedAndRecordedLeavesTheCountsStanding) {
    for (const bool before_the_end : {false, true}) {
        SCOPED_TRACE(before_the_end ? "cancelled while a file waits" : "cancelled after the end");
        Harness h;
        const auto dest = h / "dest";
        TransferSetup setup;
        setup.ops.limits.waited_groups = 0;
        std::stop_source stop;
        auto run = make_run(h, dest, setup);
        ASSERT_TRUE(run);
        run->stop_on(stop.get_token());
        for (int i = 0; i < 3; ++i) {
            RemoteAsset a = fake_file("IMG_" + std::to_string(i) + ".JPG", "DCIM",
                                      "photo " + std::to_string(i))
                                .asset;
            const fs::path temp = run->temp_path();
            test::write_file(temp, "photo " + std::to_string(i));
            ASSERT_TRUE(run->file_downloaded(a, temp));
        }
        if (before_the_end) {
            stop.request_stop();
        } else {
            EXPECT_FALSE(run->state().pipeline->drain().has_value());
            stop.request_stop();
        }
        auto result = finish_transfer_run(std::move(run));
        if (before_the_end) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().display(), "device: operation cancelled");
            continue;
        }
        ASSERT_TRUE(result) << result.error().display();
        EXPECT_EQ(result->completed, 3u);
        EXPECT_EQ(h.ledger().size(), 3u);
        EXPECT_EQ(test::files_under(dest).size(), 3u);
    }
}

}  // namespace
}  // namespace kv
