// A destination whose disk goes away mid-run (a lazy unmount of an ext4
// disk, a FUSE share dropped, a FUSE driver killed) leaves its mount point
// behind as an empty folder on the computer's own disk, or a dead mount. The run must make nothing there, stop
// placing, answer that the destination is gone, record only what is whole on
// the disk, refuse a run while the disk is out, and with the disk back the
// next run completes the set exactly once.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "device/ffi/storage/e2e/fuse_daemon.h"
#include "transfer/harness.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::run_command;
using test::fake_file;
using test::FakeFile;
using test::FakeWalk;
using test::Harness;

constexpr std::size_t kFiles = 40;
// The disk goes away as the walk begins this file's download.
constexpr std::size_t kGoneAt = 20;

std::vector<FakeFile> card() {
    std::vector<FakeFile> files;
    for (std::size_t i = 0; i < kFiles; ++i)
        files.push_back(fake_file(fmt::format("IMG_{}.JPG", 1000 + i), "DCIM/100CANON",
                                  std::string(3000 + i, static_cast<char>('A' + i % 26)),
                                  1'715'000'000 + static_cast<std::int64_t>(i) * 86'400 * 20));
    return files;
}

// An ext4 image on a loop device of its own, mounted at a folder.
class Ext4Disk {
  public:
    Ext4Disk(const fs::path& image, fs::path at) : mount_(std::move(at)) {
        { std::ofstream(image.string()).close(); }
        fs::resize_file(image, 16u << 20);
        if (!run_command("mkfs.ext4 -q -F -E nodiscard " + image.string())) return;
        auto loop = run_command("losetup --find --show " + image.string());
        if (!loop) return;
        loop_ = *loop;
        fs::create_directories(mount_);
        mount();
    }
    ~Ext4Disk() {
        if (mounted_) ::umount2(mount_.c_str(), 0);
        if (!loop_.empty()) run_command("losetup -d " + loop_);
    }
    bool mounted() const { return mounted_; }
    // As a desktop's lazy unmount: the mount point stays, empty; whoever
    // holds a descriptor still reaches the disk.
    void go_away() {
        if (::umount2(mount_.c_str(), MNT_DETACH) == 0) mounted_ = false;
    }
    void after_loss() {}
    // The disk is back at the same place. The detached filesystem is let go
    // once its last descriptor is closed; until then the device is busy.
    bool mount() {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        do {
            mounted_ = ::mount(loop_.c_str(), mount_.c_str(), "ext4", 0, nullptr) == 0;
            if (mounted_ || errno != EBUSY) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < give_up);
        if (!mounted_) ADD_FAILURE() << "mount " << loop_ << ": " << std::strerror(errno);
        return mounted_;
    }

  private:
    fs::path mount_;
    std::string loop_;
    bool mounted_ = false;
};

// The tests' FUSE filesystem mirroring a folder, as a network share.
class FuseShare {
  public:
    FuseShare(fs::path at, fs::path under, fs::path log)
        : mount_(std::move(at)), under_(std::move(under)), log_(std::move(log)) {
        fs::create_directories(under_);
        start();
    }
    bool mounted() const { return daemon_ && daemon_->mounted(); }
    void go_away() { ::umount2(mount_.c_str(), MNT_DETACH); }
    void after_loss() {}
    // The daemon of the share that went away ends once the run has let go
    // of it; a new one mounts the same folder again.
    bool mount() {
        daemon_.reset();
        start();
        return mounted();
    }

  private:
    void start() {
        daemon_ = std::make_unique<test::FuseDaemon>(
            mount_,
            std::vector<std::string>{"mirror", mount_.string(), under_.string(), log_.string()});
    }
    fs::path mount_, under_, log_;
    std::unique_ptr<test::FuseDaemon> daemon_;
};

// The tests' FUSE filesystem over a folder, its names and attributes cached
// by the kernel as the drivers of exFAT sticks and network shares have them,
// whose daemon is killed: the mount stays, dead, answering ENOTCONN to every
// create while stat still answers from the cache.
class KilledFuseShare {
  public:
    KilledFuseShare(fs::path at, fs::path under) : mount_(std::move(at)), under_(std::move(under)) {
        fs::create_directories(under_);
        start();
    }
    bool mounted() const { return daemon_ && daemon_->mounted(); }
    void go_away() { daemon_->kill_daemon(); }
    // The user unmounts the dead share; its mount point is left.
    void after_loss() { daemon_.reset(); }
    bool mount() {
        start();
        return mounted();
    }

  private:
    void start() {
        daemon_ = std::make_unique<test::FuseDaemon>(
            mount_, std::vector<std::string>{"quirks", mount_.string(), under_.string(), "cached"});
    }
    fs::path mount_, under_;
    std::unique_ptr<test::FuseDaemon> daemon_;
};

std::map<std::string, std::string> content_by_name(const std::vector<FakeFile>& files) {
    std::map<std::string, std::string> out;
    for (const auto& f : files) out[f.asset.filename] = f.content;
    return out;
}

// The three runs around a disk that goes away, for a destination `rel`
// below the mount point `mnt`. `disk` is mounted at `mnt`; `on_disk` is where
// the disk's files are seen while it is mounted again.
template <typename Disk>
void lose_the_disk_mid_run(Disk& disk, const fs::path& mnt, const std::string& rel) {
    SCOPED_TRACE(rel);
    Harness h;
    const fs::path dest = mnt / rel;
    fs::create_directories(dest);
    const auto files = card();
    const auto contents = content_by_name(files);
    test::TransferSetup setup;
    setup.device_id = test::kVolumeId;
    setup.date_folders = true;  // folders below the root are made during the run
    setup.make_destination = false;

    FakeWalk walk(files);
    walk.before_download = [&](std::size_t i, const fs::path&) {
        if (i == kGoneAt) disk.go_away();
    };
    const auto out = h.transfer(walk, dest, setup);
    disk.after_loss();

    // Nothing made on the computer's own disk, and the answer names the
    // destination, not the device.
    EXPECT_TRUE(fs::is_empty(mnt)) << ::testing::PrintToString(test::tree(mnt));
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(out.error->display(),
              fmt::format("io: the destination folder \"{}\" is no longer there", dest.string()));
    // A file the lost destination failed is no failure of the device's: the
    // walk ends at the first, not after three in a row.
    EXPECT_LE(out.calls.failed, 1u);
    // How far the walk got before the run found the disk gone depends on
    // the finishing thread's pace (the walk may read every file into the
    // private folder first), so only what was placed and recorded is held
    // to the moment the disk went away.
    const auto rows_while_gone = h.ledger();
    EXPECT_LE(rows_while_gone.size(), kGoneAt);
    // No snapshot told a file copied that has no row.
    std::set<std::string> copied;
    for (const auto& s : out.snapshots)
        if (s.last_finished && s.last_finished->outcome == FileOutcome::Copied)
            copied.insert(s.last_finished->filename);
    std::set<std::string> recorded;
    for (const auto& r : rows_while_gone) recorded.insert(r.filename);
    EXPECT_EQ(copied, recorded);

    // While the disk is out a run is refused, and makes nothing either.
    FakeWalk while_out(files);
    const auto refused = h.transfer(while_out, dest, setup);
    ASSERT_TRUE(refused.error.has_value());
    EXPECT_EQ(refused.error->display(),
              fmt::format("configuration: destination folder not found: \"{}\"", dest.string()));
    EXPECT_EQ(refused.calls.should_copy, 0u);
    EXPECT_TRUE(fs::is_empty(mnt));
    EXPECT_EQ(h.ledger().size(), rows_while_gone.size());

    // Back at its place: every row recorded is a whole file on the disk.
    ASSERT_TRUE(disk.mount());
    for (const auto& r : rows_while_gone) {
        SCOPED_TRACE(r.relative_path.value_or(""));
        ASSERT_TRUE(fs::is_regular_file(dest / r.relative_path.value_or("")));
        EXPECT_EQ(test::read_file(dest / r.relative_path.value_or("")), contents.at(r.filename));
    }
    // Whatever the disk holds under a final name is whole.
    for (const auto& name : test::files_under(dest)) {
        SCOPED_TRACE(name);
        const std::string base = fs::path(name).filename().string();
        ASSERT_TRUE(contents.count(base));
        EXPECT_EQ(test::read_file(dest / name), contents.at(base));
    }

    // The next run completes the set, each photo once.
    FakeWalk again(files);
    const auto completed = h.transfer(again, dest, setup);
    ASSERT_TRUE(completed.result.has_value()) << completed.error->display();
    EXPECT_TRUE(completed.result->failed.empty());
    const auto placed = test::files_under(dest);
    std::set<std::string> names;
    for (const auto& name : placed) names.insert(fs::path(name).filename().string());
    EXPECT_EQ(placed.size(), kFiles) << ::testing::PrintToString(placed);
    EXPECT_EQ(names.size(), kFiles);
    for (const auto& name : placed)
        EXPECT_EQ(test::read_file(dest / name), contents.at(fs::path(name).filename().string()));
    const auto rows = h.ledger();
    EXPECT_EQ(rows.size(), kFiles);
    for (const auto& r : rows)
        EXPECT_TRUE(fs::is_regular_file(dest / r.relative_path.value_or("")));
    EXPECT_TRUE(test::run_folders_in(dest).empty());
}

const std::vector<std::string> kDestinations = {"Photos", "Backup/Photos"};

TEST(LostDestination, AnExt4DiskLazilyUnmountedMidRunGetsNothingBeneathAndIsCompletedOnceBack) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (loop devices and mounts)";
    for (const auto& rel : kDestinations) {
        test::TempDir work;
        const fs::path mnt = work / "mnt";
        Ext4Disk disk(work / "disk.img", mnt);
        ASSERT_TRUE(disk.mounted());
        lose_the_disk_mid_run(disk, mnt, rel);
    }
}

TEST(LostDestination, AFuseShareUnmountedMidRunGetsNothingBeneathAndIsCompletedOnceBack) {
    KV_NEED_FUSE();
    for (const auto& rel : kDestinations) {
        test::TempDir work;
        const fs::path mnt = work / "mnt";
        FuseShare share(mnt, work / "under", work / "ops.log");
        ASSERT_TRUE(share.mounted());
        lose_the_disk_mid_run(share, mnt, rel);
    }
}

// A share whose FUSE driver is killed mid-run: every create fails at once,
// as the kernel still answers stat of the share from its cache; the answer
// is the lost destination, never a disconnected device, and what was
// recorded is whole on the share's disk.
TEST(LostDestination, AFuseShareWhoseDaemonIsKilledMidRunIsAnsweredAsTheLostDestination) {
    KV_NEED_FUSE();
    for (const auto& rel : kDestinations) {
        test::TempDir work;
        const fs::path mnt = work / "mnt";
        KilledFuseShare share(mnt, work / "under");
        ASSERT_TRUE(share.mounted());
        lose_the_disk_mid_run(share, mnt, rel);
    }
}

// The folder moved away mid-run and another one made at its path (a share
// mounted again elsewhere, a folder renamed): the new folder gets nothing,
// the run answers that its destination is gone, and what it recorded is
// whole in the folder it started in.
TEST(LostDestination, ADestinationReplacedMidRunGetsNothingInTheFolderNowAtItsPath) {
    Harness h;
    const fs::path dest = h / "dest";
    const fs::path moved = h / "moved";
    fs::create_directories(dest);
    const auto files = card();
    const auto contents = content_by_name(files);
    test::TransferSetup setup;
    setup.device_id = test::kVolumeId;
    setup.date_folders = true;
    setup.make_destination = false;
    FakeWalk walk(files);
    walk.before_download = [&](std::size_t i, const fs::path&) {
        if (i != kGoneAt) return;
        fs::rename(dest, moved);
        fs::create_directories(dest);
    };
    const auto out = h.transfer(walk, dest, setup);
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(out.error->display(),
              fmt::format("io: the destination folder \"{}\" is no longer there", dest.string()));
    EXPECT_TRUE(test::tree(dest).empty()) << ::testing::PrintToString(test::tree(dest));
    const auto rows = h.ledger();
    EXPECT_LE(rows.size(), kGoneAt);
    for (const auto& r : rows)
        EXPECT_EQ(test::read_file(moved / r.relative_path.value_or("")), contents.at(r.filename));
    // Nothing left whole there under a final name without its row, nor the
    // run's private folder.
    EXPECT_EQ(test::files_under(moved).size(), rows.size());
    EXPECT_TRUE(test::run_folders_in(moved).empty());
}

}  // namespace
}  // namespace kv
