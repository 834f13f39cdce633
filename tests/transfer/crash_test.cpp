// A transfer killed in the middle of a run (SIGKILL of the process doing it)
// leaves no partial file under a final name, and the next run into the same
// destination clears the dead run's private folder, leaves a live run's
// folder alone and completes the set without duplicates.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "support/kill_point.h"
#include "support/overlay_mount.h"
#include "support/run_process.h"
#include "transfer/harness.h"
#include "transfer/temp_folder.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::fake_file;
using test::FakeFile;
using test::FakeWalk;
using test::Harness;

std::vector<FakeFile> roll() {
    std::vector<FakeFile> files;
    for (int i = 0; i < 6; ++i)
        files.push_back(fake_file(
            "IMG_" + std::to_string(1000 + i) + ".JPG", "DCIM/100APPLE",
            std::string(static_cast<std::size_t>(20000 + i), static_cast<char>('A' + i))));
    return files;
}

enum class KillPoint {
    MidDownload,  // the fourth file half written into its temporary file
    AfterMove,    // the third file placed, its times and ledger row not yet written
    // The second and third files placed and their folder flushed as a group,
    // the group's ledger rows not yet written.
    BetweenFlushAndRows,
};

// Runs a transfer in a child process that stops at `point` and waits to be
// killed; answers the child's pid once it has stopped there.
pid_t start_doomed_transfer(const fs::path& catalogue, const fs::path& dest, KillPoint point,
                            int& ready_fd) {
    int ready[2];
    int never[2];
    if (::pipe(ready) != 0 || ::pipe(never) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid != 0) {
        ::close(ready[1]);
        ::close(
            never[0]);  // the child's read end never sees data or EOF while we hold the write end
        ready_fd = ready[0];
        return pid;
    }
    // Child: its own catalogue connection; nothing of the parent's is touched.
    ::close(ready[0]);
    ::close(never[1]);
    auto stop_here = [&] {
        const char c = 'x';
        (void)!::write(ready[1], &c, 1);
        char buf;
        while (true) (void)!::read(never[0], &buf, 1);  // until SIGKILL
    };
    auto db = open_catalogue(catalogue);
    if (!db) ::_exit(2);
    FakeWalk walk(roll());
    walk.before_download = [&](std::size_t i, const fs::path& temp) {
        if (point != KillPoint::MidDownload || i != 3) return;
        auto part = create_exclusive(temp.string() + ".part");
        if (!part) ::_exit(3);
        const std::string half(10000, 'D');
        (void)!::write(part->get(), half.data(), half.size());
        stop_here();
    };
    FinishOps ops;
    ops.set_times = [&](const fs::path& p, std::int64_t c, std::optional<std::int64_t> m) {
        if (point == KillPoint::AfterMove && p.filename() == "IMG_1002.JPG") stop_here();
        return with_real_ops({}).set_times(p, c, m);
    };
    int folder_flushes = 0;
    ops.sync_many = [&](const std::vector<fs::path>& paths) {
        auto done = with_real_ops({}).sync_many(paths);
        const bool folders =
            !paths.empty() && std::all_of(paths.begin(), paths.end(),
                                          [](const fs::path& p) { return fs::is_directory(p); });
        if (point == KillPoint::BetweenFlushAndRows && folders && ++folder_flushes == 2)
            stop_here();
        return done;
    };
    auto run = new_transfer_run(*db, make_transfer_options(test::kUdid, dest, false, false),
                                normalize_dest_root(dest.string()), test::kUdid, test::kUdid,
                                "Test Phone", kTransferJpegQuality, {}, ops);
    if (!run) ::_exit(5);
    (void)walk.run(**run);
    ::_exit(4);  // the walk was to be killed before it ended
}

// A transfer into `dest` killed with SIGKILL once it reached `point`: true
// when it stopped there and died of the kill.
bool killed_at(const fs::path& catalogue, const fs::path& dest, KillPoint point) {
    int ready_fd = -1;
    const pid_t child = start_doomed_transfer(catalogue, dest, point, ready_fd);
    if (child <= 0) return false;
    char c = 0;
    const bool stopped = ::read(ready_fd, &c, 1) == 1;
    ::close(ready_fd);
    EXPECT_TRUE(stopped) << "the child ended before its stop";
    ::kill(child, SIGKILL);
    int status = 0;
    return ::waitpid(child, &status, 0) == child && stopped && WIFSIGNALED(status) &&
           WTERMSIG(status) == SIGKILL;
}

// Where the destination is: a folder of the test's disk, or an overlay over
// two filesystems (a live system's persistence), whose files carry their
// layer's device number and its folders the overlay's.
enum class Disk { Plain, Overlay };

class CrashSafety : public ::testing::TestWithParam<std::tuple<KillPoint, Disk>> {
  protected:
    KillPoint point() const { return std::get<0>(GetParam()); }
    // The destination folder, on the disk the case asks for.
    fs::path destination(const Harness& h) {
        if (std::get<1>(GetParam()) == Disk::Plain) {
            fs::create_directories(h / "dest");
            return h / "dest";
        }
        overlay_.emplace();
        if (!overlay_->numbers_files_apart()) ADD_FAILURE() << "this overlay numbers files alike";
        fs::create_directories(overlay_->path() / "dest");
        return overlay_->path() / "dest";
    }
    void SetUp() override {
        if (std::get<1>(GetParam()) == Disk::Overlay && !test::OverlayMount::can_mount())
            GTEST_SKIP() << "mounting needs root";
    }

  private:
    std::optional<test::OverlayMount> overlay_;
};

TEST_P(CrashSafety, AKilledRunLeavesNoPartialFileAndTheNextRunCompletesTheSet) {
    Harness h;
    const auto dest = destination(h);

    // A live run into the same destination, started before the crash and
    // still going after it.
    auto made = new_transfer_run(h.db(), make_transfer_options(test::kUdid, dest, false, false),
                                 normalize_dest_root(dest.string()), "other", "other", "Other",
                                 kTransferJpegQuality, {});
    ASSERT_TRUE(made) << made.error().display();
    std::unique_ptr<TransferRun> live = std::move(*made);
    const fs::path live_folder = live->temp_folder();
    ASSERT_EQ(live_folder.parent_path(), dest);

    ASSERT_TRUE(killed_at(h / "data" / "kestrovan.db", dest, point()));

    // Only complete files under final names.
    const auto files = roll();
    const auto placed = test::files_under(dest);
    EXPECT_EQ(placed.size(), 3u);
    for (const auto& name : placed) {
        const auto it = std::find_if(files.begin(), files.end(),
                                     [&](const FakeFile& f) { return f.asset.filename == name; });
        ASSERT_NE(it, files.end()) << name;
        EXPECT_EQ(test::read_file(dest / name), it->content) << name;
    }
    // The dead run's folder is still there beside the live one.
    const auto folders = test::run_folders_in(dest);
    ASSERT_EQ(folders.size(), 2u);
    const fs::path dead_folder = folders[0] == live_folder ? folders[1] : folders[0];
    if (point() == KillPoint::MidDownload) {
        EXPECT_FALSE(test::files_under(dead_folder, true).empty());
    }
    if (point() == KillPoint::BetweenFlushAndRows) {
        // Placed and flushed, but only the first group is in the ledger: the
        // next run finds the others identical and records them.
        EXPECT_EQ(h.ledger().size(), 1u);
    }

    // The next run.
    FakeWalk walk(files);
    const auto out = h.transfer(walk, dest);
    ASSERT_TRUE(out.result.has_value());
    EXPECT_FALSE(fs::exists(dead_folder));
    EXPECT_TRUE(fs::exists(live_folder));
    EXPECT_EQ(out.result->completed + out.result->skipped, files.size());
    EXPECT_TRUE(out.result->failed.empty());

    std::vector<std::string> expected;
    for (const auto& f : files) expected.push_back(f.asset.filename);
    EXPECT_EQ(test::files_under(dest), expected);  // each once: no "_1" copies
    for (const auto& f : files) EXPECT_EQ(test::read_file(dest / f.asset.filename), f.content);
    EXPECT_EQ(h.ledger().size(), files.size());

    (void)finish_transfer_run(std::move(live));
    EXPECT_TRUE(test::run_folders_in(dest).empty());
}

// A run killed, then the computer restarted: the dead run's lock file names
// this computer by both its names and a boot that has ended, so the next run
// removes its folder with its partial download at once. A folder of another
// computer, and one of this boot in a pid namespace of its own (a
// container's run, whose process cannot be asked from here), stay.
TEST(CrashSafetyAcrossAReboot, AKilledRunsFolderOfAnEarlierBootGoesWithTheNextRun) {
    const RunHost here = RunHost::this_machine();
    if (here.machine_id.empty() || here.host_name.empty())
        GTEST_SKIP() << "this computer has no machine id or host name to name it by";
    Harness h;
    const auto dest = h / "dest";
    fs::create_directories(dest);
    ASSERT_TRUE(killed_at(h / "data" / "kestrovan.db", dest, KillPoint::MidDownload));

    const auto folders = test::run_folders_in(dest);
    ASSERT_EQ(folders.size(), 1u);
    const fs::path dead = folders[0];
    ASSERT_FALSE(test::files_under(dead, true).empty());
    const std::string text = test::read_file(dead / std::string(kRunLockName));
    ASSERT_TRUE(RunHost::from_lock_text(text).same_machine_as(here)) << text;
    auto named = RunProcess::from_lock_text(text);
    ASSERT_TRUE(named.has_value()) << text;
    // As the file reads after a restart: the process lines of a boot gone.
    RunProcess earlier = *named;
    earlier.boot_id = "00000000-0000-4000-8000-000000000001";
    test::write_file(dead / std::string(kRunLockName), here.lock_text() + earlier.lock_text());

    const fs::path foreign = dest / (std::string(kRunFolderPrefix) + "other1");
    fs::create_directories(foreign);
    test::write_file(
        foreign / std::string(kRunLockName),
        RunHost{"fedcba9876543210fedcba9876543210", "there"}.lock_text() + earlier.lock_text());
    test::write_file(foreign / "kv-stream-0.tmp", "another computer's download");
    const fs::path contained = dest / (std::string(kRunFolderPrefix) + "contnr");
    fs::create_directories(contained);
    auto in_container = test::gone_process();
    ASSERT_TRUE(in_container.has_value());
    in_container->pid_namespace = "pid:[1]";
    test::write_file(contained / std::string(kRunLockName), test::lock_text_of(here, in_container));
    test::write_file(contained / "kv-stream-0.tmp", "a container's download");

    const auto files = roll();
    FakeWalk walk(files);
    const auto out = h.transfer(walk, dest);
    ASSERT_TRUE(out.result.has_value());
    EXPECT_TRUE(out.result->failed.empty());
    EXPECT_EQ(out.result->completed + out.result->skipped, files.size());
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_EQ(test::read_file(foreign / "kv-stream-0.tmp"), "another computer's download");
    EXPECT_EQ(test::read_file(contained / "kv-stream-0.tmp"), "a container's download");
    std::vector<std::string> expected;
    for (const auto& f : files) expected.push_back(f.asset.filename);
    EXPECT_EQ(test::files_under(dest), expected);
}

// Four folders of a card that use the same six names: most photos take a
// collision name ("_1", "_2", ...). Sizes differ, so the ledger tells them
// apart.
std::vector<FakeFile> shared_names_roll() {
    std::vector<FakeFile> files;
    for (int i = 0; i < 24; ++i)
        files.push_back(fake_file(
            "IMG_000" + std::to_string(i % 6) + ".JPG", "DCIM/10" + std::to_string(i / 6) + "APPLE",
            std::string(static_cast<std::size_t>(1000 + i), static_cast<char>('a' + i))));
    return files;
}

// Killed after a group's files were placed under their names, collision
// names among them, and before the group's rows were written: the next run
// finds each of those files where it lies and records it, so that every
// photo of the card is in the destination exactly once.
TEST(CrashSafetyWithSharedNames, AKillBetweenAGroupsPlacementAndItsRowsLeavesEveryPhotoOnce) {
    Harness h;
    const auto dest = h / "dest";
    fs::create_directories(dest);
    const auto files = shared_names_roll();

    ASSERT_TRUE(test::killed_at_stop([&](const test::StopHere& stop_here) {
        auto db = open_catalogue(h / "data" / "kestrovan.db");
        if (!db) ::_exit(2);
        FakeWalk walk(files);
        FinishOps ops;
        // The 13th photo ("IMG_0000.JPG" of the third folder) is placed as
        // IMG_0000_2.JPG in the fourth group (the 8th to 15th photos), after
        // the five before it in that group, all under "_1" names.
        ops.set_times = [&](const fs::path& p, std::int64_t c, std::optional<std::int64_t> m) {
            if (p.filename() == "IMG_0000_2.JPG") stop_here();
            return with_real_ops({}).set_times(p, c, m);
        };
        // Groups close by their size only, whatever the machine's pace.
        ops.limits.max_group_age = std::chrono::hours(1);
        auto run = new_transfer_run(*db, make_transfer_options(test::kUdid, dest, false, false),
                                    normalize_dest_root(dest.string()), test::kUdid, test::kUdid,
                                    "Test Phone", kTransferJpegQuality, {}, ops);
        if (!run) ::_exit(5);
        (void)walk.run(**run);
        // The walk may hand over its last files before the finishing thread
        // reaches the stop: the rest of the run waits for it there.
        (void)finish_transfer_run(std::move(*run));
    }));

    // Placed without rows: the group's files so far, "_1" names among them.
    const auto placed = test::files_under(dest);
    EXPECT_GT(placed.size(), h.ledger().size());
    EXPECT_TRUE(std::find(placed.begin(), placed.end(), "IMG_0002_1.JPG") != placed.end());

    FakeWalk walk(files);
    const auto out = h.transfer(walk, dest);
    ASSERT_TRUE(out.result.has_value());
    EXPECT_TRUE(out.result->failed.empty());
    EXPECT_EQ(out.result->completed + out.result->skipped, files.size());

    // Byte for byte: each photo of the card once, nothing else.
    std::multiset<std::string> on_disk;
    for (const auto& name : test::files_under(dest)) on_disk.insert(test::read_file(dest / name));
    std::multiset<std::string> on_card;
    for (const auto& f : files) on_card.insert(f.content);
    EXPECT_EQ(on_disk.size(), on_card.size());
    EXPECT_TRUE(on_disk == on_card);
    EXPECT_EQ(h.ledger().size(), files.size());
    for (const auto& row : h.ledger())
        EXPECT_EQ(static_cast<std::int64_t>(test::read_file(dest / *row.relative_path).size()),
                  row.bytes)
            << *row.relative_path;
}

INSTANTIATE_TEST_SUITE_P(KillPoints, CrashSafety,
                         ::testing::Combine(::testing::Values(KillPoint::MidDownload,
                                                              KillPoint::AfterMove,
                                                              KillPoint::BetweenFlushAndRows),
                                            ::testing::Values(Disk::Plain, Disk::Overlay)),
                         [](const ::testing::TestParamInfo<std::tuple<KillPoint, Disk>>& p) {
                             std::string name;
                             switch (std::get<0>(p.param)) {
                                 case KillPoint::MidDownload:
                                     name = "MidDownload";
                                     break;
                                 case KillPoint::AfterMove:
                                     name = "AfterMove";
                                     break;
                                 case KillPoint::BetweenFlushAndRows:
                                     name = "BetweenFlushAndRows";
                                     break;
                             }
                             return name +
                                    (std::get<1>(p.param) == Disk::Overlay ? "OnAnOverlay" : "");
                         });

}  // namespace
}  // namespace kv
