// Destinations that are not ext4: the folder a user picks on a Windows disk,
// an exFAT or FAT card, or a network share is reached through a FUSE driver
// that lacks some of what the kernel's own filesystems offer. The tests' own
// FUSE filesystem lacks the same, one thing or all at once, and a card is
// copied onto it through the device service.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>

#include "device/ffi/storage/e2e/fuse_daemon.h"
#include "device/ffi/storage/e2e/volume_job.h"
#include "platform/fs/publish.h"
#include "transfer/finish_ops.h"
#include "transfer/keys.h"
#include "support/kill_point.h"
#include "support/run_process.h"
#include "support/support.h"
#include "transfer/temp_folder.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::run_command;
using test::FuseDaemon;
using test::kVolId;
using test::VolumeJob;

// The tests' filesystem over a backing folder, mounted for the object's life.
struct QuirkyMount {
    test::TempDir work;
    fs::path under = work / "under";
    fs::path mount = work / "mnt";
    std::unique_ptr<FuseDaemon> daemon;

    explicit QuirkyMount(const std::string& faults) {
        fs::create_directories(under);
        daemon = std::make_unique<FuseDaemon>(
            mount, std::vector<std::string>{"quirks", mount.string(), under.string(), faults});
    }
    bool mounted() const { return daemon->mounted(); }
};

// What a run may leave and must not: its private folders and the hidden
// names a FUSE driver gives files deleted while open, anywhere below `root`.
std::vector<std::string> leftovers(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(kRunFolderPrefix) || name.starts_with(".fuse_hidden") ||
            name.starts_with(fileops::kReservationRecordPrefix) || name.starts_with(".kv-"))
            out.push_back(fs::relative(it->path(), root).generic_string());
    }
    return out;
}

// Regular files below `root` (relative paths) with their content.
std::map<std::string, std::string> contents(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& rel : test::tree(root))
        if (!rel.ends_with("/")) out[rel] = test::read_file(root / rel);
    return out;
}

// The run folders directly in `root`.
std::vector<fs::path> run_folders(const fs::path& root) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(root))
        if (e.path().filename().string().starts_with(kRunFolderPrefix)) out.push_back(e.path());
    return out;
}

std::int64_t mtime_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

// Three camera files, one of them named like a photo the user keeps there.
struct CardFile {
    const char* on_card;
    std::size_t size;
    unsigned seed;
    const char* placed_as;
};
const CardFile kCard[] = {
    {"DCIM/100CANON/IMG_0001.JPG", 4000, 1, "DCIM/IMG_0001_1.JPG"},
    {"DCIM/100CANON/MVI_0002.MOV", (3u << 20) / 2, 2, "DCIM/MVI_0002.MOV"},
    {"DCIM/101CANON/IMG_0003.CR3", 5000, 3, "DCIM/IMG_0003.CR3"},
};
time_t card_time(const CardFile& f) {
    return 1500000000 + 2 * static_cast<time_t>(f.seed);
}

constexpr const char* kUsersOwn = "DCIM/IMG_0001.JPG";
const std::string kUsersBytes = "the user's own photo, not from this card";

void put_card(VolumeJob& job) {
    for (const auto& f : kCard) {
        const fs::path p = job.card.put(f.on_card, f.size, f.seed);
        // A time far from now, so a time left unset shows; even, as FAT keeps
        // two-second steps.
        const timespec times[2] = {{card_time(f), 0}, {card_time(f), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }
}

// Every photo of the card whole at its name, with its time, recorded once;
// the user's own file as it was; nothing of the run left.
void expect_card_placed(VolumeJob& job, const fs::path& dest) {
    std::map<std::string, std::string> want{{kUsersOwn, kUsersBytes}};
    for (const auto& f : kCard) want[f.placed_as] = test::pattern(f.size, f.seed);
    EXPECT_EQ(contents(dest), want);
    for (const auto& f : kCard)
        EXPECT_EQ(mtime_of(dest / f.placed_as), card_time(f)) << f.placed_as;
    const auto rows = job.ledger();
    std::set<std::string> recorded;
    for (const auto& row : rows) {
        ASSERT_TRUE(row.relative_path.has_value());
        recorded.insert(*row.relative_path);
    }
    EXPECT_EQ(rows.size(), std::size(kCard));
    std::set<std::string> placed;
    for (const auto& f : kCard) placed.insert(f.placed_as);
    EXPECT_EQ(recorded, placed);
    EXPECT_EQ(leftovers(dest), std::vector<std::string>{});
}

struct Quirk {
    const char* faults;
    const char* like;
};
const Quirk kQuirks[] = {
    {"hidden", "sshfs, ntfs-3g: files deleted while open stay hidden"},
    {"no-write-open", "gvfs: an existing file is never opened for writing"},
    {"no-chmod", "fusefat: no modes"},
    {"no-exclusive", "exfat-fuse: neither RENAME_NOREPLACE nor link"},
    {"hidden,no-write-open,no-chmod,no-exclusive", "all of them"},
    {"no-locks,no-exclusive", "a share with neither locks, an exclusive rename nor links"},
};

// The system's temporary folder for one test: set before any thread of the
// test starts, restored after the last ends.
class SystemTempFolder {
  public:
    explicit SystemTempFolder(const fs::path& p) {
        if (const char* was = ::getenv("TMPDIR")) was_ = was;
        ::setenv("TMPDIR", p.c_str(), 1);
    }
    ~SystemTempFolder() {
        if (was_)
            ::setenv("TMPDIR", was_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    SystemTempFolder(const SystemTempFolder&) = delete;
    SystemTempFolder& operator=(const SystemTempFolder&) = delete;

  private:
    std::optional<std::string> was_;
};

TEST(FuseDestination, EveryPhotoIsPlacedWholeOnceWithItsTimeAndARerunCopiesNothing) {
    KV_NEED_FUSE();
    // As on a user's computer, the system's temporary folder holds no
    // destination: a run that fell back to it could record no reservation
    // of a name in the destination there.
    test::TempDir system_temp;
    for (const auto& q : kQuirks) {
        SCOPED_TRACE(fmt::format("{} ({})", q.faults, q.like));
        QuirkyMount fuse(q.faults);
        ASSERT_TRUE(fuse.mounted());
        const SystemTempFolder elsewhere(system_temp.path());
        VolumeJob job;
        put_card(job);
        job.discover();
        const fs::path dest = fuse.mount / "Photos";
        test::write_file(dest / kUsersOwn, kUsersBytes);

        for (int run = 0; run < 3; ++run) {
            SCOPED_TRACE(run);
            auto r = job.run(dest);
            ASSERT_TRUE(r) << r.error().display();
            std::vector<std::string> failed;
            for (const auto& f : r->failed) failed.push_back(f.filename + ": " + f.error);
            EXPECT_EQ(failed, std::vector<std::string>{});
            EXPECT_EQ(r->completed, run == 0 ? std::size(kCard) : 0u);
            EXPECT_EQ(r->skipped, run == 0 ? 0u : std::size(kCard));
            expect_card_placed(job, dest);
            // What the driver keeps below, too.
            EXPECT_EQ(leftovers(fuse.under), std::vector<std::string>{});
        }
    }
}

// A disk image made by Debian's tools and mounted by its own FUSE driver,
// for the object's life. Every command is bounded in time; the mount is
// undone, lazily if it is busy, whatever the test did.
class DriverMount {
  public:
    struct Driver {
        const char* name;
        const char* tool;   // what must be installed
        const char* mkfs;   // "{}": the image
        const char* mount;  // "{}": the image or its loop device, then the folder
        bool block_device;  // the driver wants a block device, not a file
    };

    DriverMount(const Driver& d, const fs::path& work) : mount_(work / "mnt") {
        const fs::path image = work / "disk.img";
        fs::create_directories(mount_);
        { std::ofstream(image.string()).close(); }
        fs::resize_file(image, 64u << 20);
        if (!run_command("timeout 60 " + fmt::format(fmt::runtime(d.mkfs), image.string()))) return;
        std::string source = image.string();
        if (d.block_device) {
            auto loop = run_command("timeout 20 losetup --find --show " + image.string());
            if (!loop) return;
            loop_ = *loop;
            source = loop_;
        }
        mount_command_ = "timeout 20 " + fmt::format(fmt::runtime(d.mount), source, mount_.string());
        mounted_ = run_command(mount_command_) && test::is_mount_point(mount_);
    }
    // Kills the driver serving the mount with SIGKILL, as a driver that
    // crashed: the mount stays, dead. True once it has ended.
    bool kill_driver() {
        const auto pid = driver_pid();
        if (!pid || ::kill(*pid, SIGKILL) != 0) return false;
        // Not this process's child (the driver went to the background): it
        // has ended once it is gone or a zombie, its descriptors closed.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < give_up) {
            std::ifstream stat(fmt::format("/proc/{}/stat", *pid));
            std::string line;
            if (!std::getline(stat, line)) return true;
            const auto close = line.rfind(')');
            if (close != std::string::npos && line.compare(close, 3, ") Z") == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // The user unmounts what the dead driver left and mounts the disk again.
    bool remount() {
        ::umount2(mount_.c_str(), MNT_DETACH);
        mounted_ = run_command(mount_command_) && test::is_mount_point(mount_);
        return mounted_;
    }
    ~DriverMount() {
        if (mounted_ &&
            ::system(
                ("timeout 20 fusermount3 -u " + mount_.string() + " >/dev/null 2>&1").c_str()) != 0)
            ::umount2(mount_.c_str(), MNT_DETACH);
        if (!loop_.empty()) (void)::system(("timeout 20 losetup -d " + loop_).c_str());
    }
    bool mounted() const { return mounted_; }
    const fs::path& root() const { return mount_; }

  private:
    // The driver process the mount command started: the one whose command
    // line names this mount folder.
    std::optional<pid_t> driver_pid() const {
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream in(e.path() / "cmdline", std::ios::binary);
            const std::string cmdline((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
            std::vector<std::string> args;
            for (std::size_t at = 0; at < cmdline.size();) {
                const std::size_t end = cmdline.find('\0', at);
                args.push_back(cmdline.substr(at, end == std::string::npos ? end : end - at));
                if (end == std::string::npos) break;
                at = end + 1;
            }
            if (args.size() >= 2 && args.back() == mount_.string() &&
                args.front().find("timeout") == std::string::npos)
                return static_cast<pid_t>(std::stol(name));
        }
        return std::nullopt;
    }

    fs::path mount_;
    std::string loop_;
    std::string mount_command_;
    bool mounted_ = false;
};

const DriverMount::Driver kDrivers[] = {
    {"ntfs-3g", "ntfs-3g", "mkntfs -q -F -f {}", "ntfs-3g -o windows_names {} {}", false},
    {"exfat-fuse", "mount.exfat-fuse", "mkfs.exfat {}", "mount.exfat-fuse {} {}", true},
    {"fusefat", "fusefat", "mkfs.vfat -F 32 {}", "fusefat -o rw+ {} {}", false},
};

// The same on the disks a user brings from other systems, through the
// drivers Debian mounts them with.
TEST(FuseDestination, OnDebiansDriversEveryPhotoIsPlacedWholeOnceAndARerunCopiesNothing) {
    KV_NEED_FUSE();
    for (const auto& d : kDrivers) {
        SCOPED_TRACE(d.name);
        ASSERT_EQ(::system((std::string("command -v ") + d.tool + " >/dev/null").c_str()), 0)
            << d.tool << " is missing (scripts/setup.sh installs it)";
        test::TempDir work;
        DriverMount disk(d, work.path());
        ASSERT_TRUE(disk.mounted());
        VolumeJob job;
        put_card(job);
        job.discover();
        const fs::path dest = disk.root() / "Photos";
        test::write_file(dest / kUsersOwn, kUsersBytes);
        for (int run = 0; run < 3; ++run) {
            SCOPED_TRACE(run);
            auto r = job.run(dest);
            ASSERT_TRUE(r) << r.error().display();
            std::vector<std::string> failed;
            for (const auto& f : r->failed) failed.push_back(f.filename + ": " + f.error);
            EXPECT_EQ(failed, std::vector<std::string>{});
            EXPECT_EQ(r->completed, run == 0 ? std::size(kCard) : 0u);
            EXPECT_EQ(r->skipped, run == 0 ? 0u : std::size(kCard));
            expect_card_placed(job, dest);
            EXPECT_EQ(leftovers(disk.root()), std::vector<std::string>{});
        }
    }
}

// An exFAT stick whose driver is killed mid-run: the mount answers ENOTCONN
// to every create while the kernel still answers stat of it from its cache.
// The answer is the lost destination, never a disconnected card; every row
// is a whole file on the stick, and with the stick mounted again the next
// run completes the set, each photo once.
TEST(FuseDestination, AnExfatStickWhoseDriverIsKilledMidRunIsAnsweredAsTheLostDestination) {
    KV_NEED_FUSE();
    const DriverMount::Driver& exfat = kDrivers[1];
    ASSERT_EQ(::system("command -v mount.exfat-fuse >/dev/null"), 0)
        << "mount.exfat-fuse is missing (scripts/setup.sh installs it)";
    test::TempDir work;
    DriverMount stick(exfat, work.path());
    ASSERT_TRUE(stick.mounted());
    VolumeJob job;
    constexpr unsigned kPhotos = 12;
    std::map<std::string, std::string> want;
    for (unsigned i = 0; i < kPhotos; ++i) {
        const std::string name = fmt::format("IMG_{:04}.JPG", i);
        job.card.put("DCIM/100CANON/" + name, 200'000 + i, i);
        want["DCIM/" + name] = test::pattern(200'000 + i, i);
    }
    job.discover();
    const fs::path dest = stick.root() / "Photos";
    std::atomic<bool> killed{false};
    job.on_progress = [&](const TransferProgress& p) {
        if (p.completed == 3 && !killed.exchange(true)) ASSERT_TRUE(stick.kill_driver());
    };
    auto first = job.run(dest);
    job.on_progress = nullptr;
    ASSERT_TRUE(killed.load());
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().display(),
              fmt::format("io: the destination folder \"{}\" is no longer there", dest.string()));
    const auto rows = job.ledger();
    EXPECT_GE(rows.size(), 3u);
    EXPECT_LT(rows.size(), std::size_t{kPhotos});

    ASSERT_TRUE(stick.remount());
    const auto on_stick = contents(dest);
    for (const auto& row : rows) {
        ASSERT_TRUE(row.relative_path.has_value());
        ASSERT_TRUE(on_stick.count(*row.relative_path)) << *row.relative_path;
        EXPECT_EQ(on_stick.at(*row.relative_path), want.at(*row.relative_path));
    }
    // Whatever is there under a final name is whole.
    for (const auto& [rel, bytes] : on_stick) {
        if (rel.starts_with(kRunFolderPrefix)) continue;
        ASSERT_TRUE(want.count(rel)) << rel;
        EXPECT_EQ(bytes, want.at(rel)) << rel;
    }

    auto second = job.run(dest);
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_TRUE(second->failed.empty());
    EXPECT_EQ(contents(dest), want);
    EXPECT_EQ(job.ledger().size(), std::size_t{kPhotos});
    EXPECT_EQ(leftovers(stick.root()), std::vector<std::string>{});
}

// A run stopped by the user or by a card pulled out also removes all of its
// own, on a filesystem that keeps deleted open files hidden; the next run
// completes the set.
TEST(FuseDestination, ACancelledOrFailedRunLeavesNothingBehindAndTheNextCompletesTheSet) {
    KV_NEED_FUSE();
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancelled" : "card pulled");
        QuirkyMount fuse("hidden");
        ASSERT_TRUE(fuse.mounted());
        VolumeJob job;
        put_card(job);
        job.discover();
        const fs::path dest = fuse.mount / "Photos";
        test::write_file(dest / kUsersOwn, kUsersBytes);
        std::stop_source stop;
        std::optional<fs::path> ejected;
        job.on_progress = [&](const TransferProgress& p) {
            if (p.completed != 1 || ejected) return;
            if (cancel)
                stop.request_stop();
            else
                ejected = job.card.source->eject(test::kCardId);
        };
        auto first = job.run(dest, stop.get_token());
        ASSERT_FALSE(first);
        EXPECT_EQ(leftovers(dest), std::vector<std::string>{});
        EXPECT_EQ(leftovers(fuse.under), std::vector<std::string>{});
        EXPECT_LT(job.ledger().size(), std::size(kCard));

        job.on_progress = nullptr;
        if (!cancel) {
            ASSERT_TRUE(ejected.has_value());
            fs::rename(*ejected, job.card.root);
            job.card.source->add(MountedVolume{test::kCardId, "CANON", job.card.root, "sdb1"});
            job.discover();
        }
        auto second = job.run(dest);
        ASSERT_TRUE(second) << second.error().display();
        EXPECT_TRUE(second->failed.empty());
        expect_card_placed(job, dest);
        EXPECT_EQ(leftovers(fuse.under), std::vector<std::string>{});
    }
}

// A live run's folder is never taken for a dead one's, while a dead run's
// folder is removed by the next run, also the forms only these filesystems
// leave: no lock file any more, or nothing in it but a hidden file.
TEST(FuseDestination, TheNextRunRemovesDeadRunsFoldersAndNeverALiveOne) {
    KV_NEED_FUSE();
    QuirkyMount fuse("hidden");
    ASSERT_TRUE(fuse.mounted());
    const fs::path dest = fuse.mount / "Photos";
    fs::create_directories(dest);
    auto live = RunTempFolder::create_in(dest);
    ASSERT_TRUE(live) << live.error().display();
    test::write_file(live->path() / "kv-stream-0.tmp", "a photo being written");

    const std::string prefix(kRunFolderPrefix);
    const fs::path crashed = dest / (prefix + "dead01");
    fs::create_directories(crashed);
    const auto gone = test::gone_process();
    ASSERT_TRUE(gone.has_value());
    test::write_file(crashed / std::string(kRunLockName),
                     test::lock_text_of(RunHost::this_machine(), gone));
    test::write_file(crashed / "kv-stream-4.tmp", "half a photo");
    const fs::path lockless = dest / (prefix + "dead02");
    fs::create_directories(lockless);
    const fs::path hidden_only = dest / (prefix + "dead03");
    fs::create_directories(hidden_only);
    test::write_file(hidden_only / ".fuse_hidden0000000300000001", "");

    EXPECT_EQ(remove_dead_run_folders(dest), 3u);
    EXPECT_EQ(run_folders(dest), std::vector<fs::path>{live->path()});
    EXPECT_EQ(test::read_file(live->path() / "kv-stream-0.tmp"), "a photo being written");

    // Another run starts and ends beside the live one.
    {
        auto other = RunTempFolder::create_in(dest);
        ASSERT_TRUE(other);
        EXPECT_TRUE(fs::exists(live->path() / std::string(kRunLockName)));
    }
    EXPECT_EQ(run_folders(dest), std::vector<fs::path>{live->path()});
    live->remove();
    EXPECT_EQ(leftovers(fuse.under), std::vector<std::string>{});
}

// A stop in the child, at the rename over a reservation, until it is killed.
class StopBeforeRenameOver : public fileops::PublishSyscalls {
  public:
    StopBeforeRenameOver(std::string name, test::StopHere stop_here)
        : name_(std::move(name)), stop_here_(std::move(stop_here)) {}
    int rename_noreplace(const fs::path& from, const fs::path& to) override {
        return fileops::system_publish_syscalls().rename_noreplace(from, to);
    }
    int link(const fs::path& from, const fs::path& to) override {
        return fileops::system_publish_syscalls().link(from, to);
    }
    int rename_over(const fs::path& from, const fs::path& to) override {
        if (to.filename() == name_) stop_here_();
        return fileops::system_publish_syscalls().rename_over(from, to);
    }

  private:
    std::string name_;
    test::StopHere stop_here_;
};

// Runs a transfer of the card into `dest` in a child process that is killed
// after IMG_0003.CR3's name was reserved and before the photo was renamed
// over the reservation.
void kill_between_the_reservation_and_the_rename(VolumeJob& job, const fs::path& dest) {
    ASSERT_TRUE(test::killed_at_stop([&](const test::StopHere& stop_here) {
        auto db = open_catalogue(job.data / "kestrovan-0.db");
        if (!db) ::_exit(2);
        DeviceServiceParts parts;
        parts.storage = job.card.backend;
        auto service = new_device_service(std::move(parts));
        if (!service->discover_devices()) ::_exit(3);
        StopBeforeRenameOver calls("IMG_0003.CR3", stop_here);
        FinishOps ops;
        // The file to place lies in the run's private folder, which keeps
        // the reservations.
        ops.publish = [&](const fs::path& from, const fs::path& to) {
            return fileops::publish_no_replace(from, to, calls, from.parent_path());
        };
        auto run = new_transfer_run(*db, make_transfer_options(kVolId, dest, false, false),
                                    normalize_dest_root(dest.string()),
                                    derive_device_key(kVolId, "CANON (sdb1)"), kVolId,
                                    "CANON (sdb1)", kTransferJpegQuality, {}, ops);
        if (!run) ::_exit(5);
        (void)service->stream_transfer_device(kVolId, {}, **run);
        (void)finish_transfer_run(std::move(*run));
    }));

    // The name is reserved by an empty file; the dead run's folder records it.
    ASSERT_TRUE(fs::exists(dest / "DCIM" / "IMG_0003.CR3"));
    EXPECT_EQ(fs::file_size(dest / "DCIM" / "IMG_0003.CR3"), 0u);
    EXPECT_EQ(run_folders(dest).size(), 1u);
}

// Killed after a photo's name was reserved and before the photo was renamed
// over the reservation: the next run removes the empty reservation the dead
// run left, and places that photo whole under its own name, not beside it.
TEST(FuseDestination, AKillBetweenTheReservationAndTheRenameLeavesTheNextRunAWholePhoto) {
    KV_NEED_FUSE();
    QuirkyMount fuse("hidden,no-exclusive");
    ASSERT_TRUE(fuse.mounted());
    VolumeJob job;
    put_card(job);
    const fs::path dest = fuse.mount / "Photos";
    test::write_file(dest / kUsersOwn, kUsersBytes);
    kill_between_the_reservation_and_the_rename(job, dest);
    if (HasFatalFailure()) return;

    job.discover();
    auto next = job.run(dest);
    ASSERT_TRUE(next) << next.error().display();
    EXPECT_TRUE(next->failed.empty());
    expect_card_placed(job, dest);
    EXPECT_EQ(leftovers(fuse.under), std::vector<std::string>{});

    auto again = job.run(dest);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->completed, 0u);
    expect_card_placed(job, dest);
}

// The same, with the disk mounted elsewhere when the next run comes (its
// mount point taken by another disk of the same label, another user's, or
// another computer's): the reservation is released where the disk is now,
// the photo takes its own name there, and an empty file at the old path,
// which is no longer the disk's, is left alone.
TEST(FuseDestination, AKilledRunsReservationIsReleasedWhereverTheDiskIsMountedNext) {
    KV_NEED_FUSE();
    QuirkyMount fuse("hidden,no-exclusive");
    ASSERT_TRUE(fuse.mounted());
    VolumeJob job;
    put_card(job);
    const fs::path old_dest = fuse.mount / "Photos";
    test::write_file(old_dest / kUsersOwn, kUsersBytes);
    kill_between_the_reservation_and_the_rename(job, old_dest);
    if (HasFatalFailure()) return;

    fuse.daemon->stop();
    ASSERT_FALSE(test::is_mount_point(fuse.mount));
    const fs::path elsewhere = fuse.work / "mnt-1";
    FuseDaemon again(elsewhere,
                     {"quirks", elsewhere.string(), fuse.under.string(), "hidden,no-exclusive"});
    ASSERT_TRUE(again.mounted());
    const fs::path not_the_disks = old_dest / "DCIM" / "IMG_0003.CR3";
    test::write_file(not_the_disks, "");

    const fs::path dest = elsewhere / "Photos";
    job.discover();
    auto next = job.run(dest);
    ASSERT_TRUE(next) << next.error().display();
    std::vector<std::string> failed;
    for (const auto& f : next->failed) failed.push_back(f.filename + ": " + f.error);
    EXPECT_EQ(failed, std::vector<std::string>{});
    std::map<std::string, std::string> want{{kUsersOwn, kUsersBytes}};
    for (const auto& f : kCard) want[f.placed_as] = test::pattern(f.size, f.seed);
    const auto placed = contents(dest);
    std::set<std::string> names;
    for (const auto& [name, bytes] : placed) names.insert(name);
    std::set<std::string> wanted_names;
    for (const auto& [name, bytes] : want) wanted_names.insert(name);
    EXPECT_EQ(names, wanted_names);
    for (const auto& [name, bytes] : want) {
        const auto at = placed.find(name);
        EXPECT_TRUE(at != placed.end() && at->second == bytes) << name << " is not whole";
    }
    EXPECT_EQ(leftovers(dest), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(not_the_disks));
}

// Locks on shares: NFS locks only a file open for writing, and a client
// whose lock service does not answer cannot lock at all; gvfs opens no
// existing file for writing. A run makes its folder there all the same. A
// dead run's folder whose lock file names its gone process is removed at
// once; one of an older version, which names no process, once it has been
// untouched for a day; a live run's never, however late (here the clock only
// seems to jump ahead, so its touches do not show).
TEST(FuseDestination, OnSharesADeadRunsFolderIsRemovedAndALiveOnesIsNot) {
    KV_NEED_FUSE();
    const Quirk cases[] = {
        {"write-locks", "NFS"},
        {"no-locks", "NFS without its lock service"},
        {"no-write-open", "gvfs"},
        {"no-write-open,write-locks", "a share that does both"},
    };
    const auto gone = test::gone_process();
    ASSERT_TRUE(gone.has_value());
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} ({})", c.faults, c.like));
        QuirkyMount fuse(c.faults);
        ASSERT_TRUE(fuse.mounted());
        const fs::path dest = fuse.mount / "Photos";
        fs::create_directories(dest);
        auto live = RunTempFolder::create_in(dest);
        ASSERT_TRUE(live) << live.error().display();
        test::write_file(live->path() / "kv-stream-0.tmp", "a photo being written");
        const fs::path crashed = dest / (std::string(kRunFolderPrefix) + "dead01");
        fs::create_directories(crashed);
        test::write_file(crashed / std::string(kRunLockName),
                         test::lock_text_of(RunHost::this_machine(), gone));
        test::write_file(crashed / "kv-stream-4.tmp", "a whole photo");
        const fs::path older = dest / (std::string(kRunFolderPrefix) + "old001");
        fs::create_directories(older);
        test::write_file(older / std::string(kRunLockName), RunHost::this_machine().lock_text());
        test::write_file(older / "kv-stream-2.tmp", "a whole photo");

        for (const auto ahead :
             {std::chrono::hours(0), kForeignRunStaleAfter + std::chrono::hours(1),
              std::chrono::hours(24 * 365)}) {
            SCOPED_TRACE(fmt::format("{} h on", ahead.count()));
            RunFolderCleaning cleaning;
            cleaning.now = [ahead] { return std::chrono::system_clock::now() + ahead; };
            remove_dead_run_folders(dest, cleaning);
            EXPECT_FALSE(fs::exists(crashed));
            EXPECT_EQ(fs::exists(older), ahead < kForeignRunStaleAfter);
            EXPECT_EQ(test::read_file(live->path() / "kv-stream-0.tmp"), "a photo being written");
        }
        live->remove();
        EXPECT_EQ(leftovers(fuse.under), std::vector<std::string>{});
    }
}

// One share mounted twice on this computer (a gvfs and an sshfs mount of one
// NAS): a FUSE file's flock holds only within its mount, so a run starting
// through the second mount can take the lock of a run writing through the
// first. A transfer there, and its cleaner, leave the live run's folder
// alone all the same, and that run then still places its photo and removes
// its own folder.
TEST(FuseDestination, ARunThroughAnotherMountOfTheSameShareLeavesALiveRunsFolderAlone) {
    KV_NEED_FUSE();
    QuirkyMount first("hidden");
    ASSERT_TRUE(first.mounted());
    const fs::path second_mount = first.work / "mnt-2";
    FuseDaemon second(second_mount,
                      {"quirks", second_mount.string(), first.under.string(), "hidden"});
    ASSERT_TRUE(second.mounted());
    fs::create_directories(first.mount / "Photos");
    auto live = RunTempFolder::create_in(first.mount / "Photos");
    ASSERT_TRUE(live) << live.error().display();
    test::write_file(live->path() / "kv-stream-0.tmp", "a photo being written");
    const fs::path seen_there = second_mount / "Photos" / live->path().filename();
    // The premise: through the other mount the live run's lock can be taken.
    {
        UniqueFd lock(::open((seen_there / std::string(kRunLockName)).c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(lock);
        const int locked = ::flock(lock.get(), LOCK_EX | LOCK_NB);
        ASSERT_EQ(locked, 0);
    }

    // A whole transfer through the other mount, and its cleaner once more.
    VolumeJob job;
    put_card(job);
    job.discover();
    auto other = job.run(second_mount / "Photos");
    ASSERT_TRUE(other) << other.error().display();
    EXPECT_EQ(other->completed, std::size(kCard));
    EXPECT_TRUE(other->failed.empty());
    EXPECT_EQ(remove_dead_run_folders(second_mount / "Photos"), 0u);
    EXPECT_EQ(run_folders(second_mount / "Photos"), std::vector<fs::path>{seen_there});
    EXPECT_EQ(test::read_file(seen_there / "kv-stream-0.tmp"), "a photo being written");
    auto placed = fileops::publish_no_replace(live->path() / "kv-stream-0.tmp",
                                              first.mount / "Photos" / "IMG_0001.JPG");
    ASSERT_TRUE(placed) << placed.error().io.display();
    live->remove();
    EXPECT_EQ(test::read_file(second_mount / "Photos" / "IMG_0001.JPG"), "a photo being written");
    EXPECT_EQ(leftovers(first.under), std::vector<std::string>{});
}

}  // namespace
}  // namespace kv
