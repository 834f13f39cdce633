#include "transfer/temp_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/fs/publish.h"
#include "support/overlay_mount.h"
#include "support/run_process.h"
#include "support/support.h"
#include "support/tmpfs_mount.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// A run folder's lock file as a run of `host` writes it.
void write_lock(const fs::path& folder, const RunHost& host, std::string_view name = kRunLockName) {
    test::write_file(folder / std::string(name), host.lock_text());
}

// A run folder's lock file as this computer's run whose process is gone
// wrote it.
void write_dead_lock(const fs::path& folder, std::string_view name = kRunLockName) {
    const auto gone = test::gone_process();
    ASSERT_TRUE(gone.has_value()) << "/proc does not tell this process";
    test::write_file(folder / std::string(name), test::lock_text_of(RunHost::this_machine(), gone));
}

std::vector<fs::path> run_folders(const fs::path& parent) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(parent))
        if (e.path().filename().string().rfind(std::string(kRunFolderPrefix), 0) == 0)
            out.push_back(e.path());
    return out;
}

TEST(RunTempFolder, IsAPrivateLockedFolderRemovedWithTheRun) {
    test::TempDir root;
    fs::path made;
    {
        auto folder = RunTempFolder::create_in(root.path());
        ASSERT_TRUE(folder.has_value()) << folder.error().display();
        made = folder->path();
        EXPECT_EQ(made.parent_path(), root.path());
        EXPECT_EQ(made.filename().string().size(), kRunFolderPrefix.size() + 6);
        struct stat st {};
        ASSERT_EQ(::stat(made.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_TRUE(fs::exists(made / std::string(kRunLockName)));
        test::write_file(made / "kv-stream-0.tmp", "partial");
    }
    EXPECT_FALSE(fs::exists(made));
    EXPECT_TRUE(run_folders(root.path()).empty());
}

TEST(RunTempFolder, FilesAreCreatedExclusivelyAndNeverThroughALink) {
    test::TempDir root;
    test::write_file(root / "existing", "keep");
    auto again = create_exclusive(root / "existing");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code, EEXIST);
    EXPECT_EQ(test::read_file(root / "existing"), "keep");

    fs::create_symlink(root / "target", root / "link");
    auto through_link = create_exclusive(root / "link");
    ASSERT_FALSE(through_link.has_value());
    EXPECT_FALSE(fs::exists(root / "target"));

    auto fresh = create_exclusive(root / "new");
    ASSERT_TRUE(fresh.has_value());
    struct stat st {};
    ASSERT_EQ(::stat((root / "new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RunTempFolder, ANewRunRemovesDeadRunsFoldersButNeverALiveOne) {
    test::TempDir root;
    // A dead run: its folder and lock file are there, nobody holds the lock.
    const fs::path dead = root / (std::string(kRunFolderPrefix) + "dead01");
    fs::create_directories(dead);
    write_dead_lock(dead);
    test::write_file(dead / "kv-stream-3.tmp", "half a photo");
    // A run that is just starting: its lock file is locked but not yet
    // named.
    const fs::path starting = root / (std::string(kRunFolderPrefix) + "young1");
    fs::create_directories(starting);
    auto pending = create_exclusive(starting / (std::string(kRunLockName) + ".new"));
    ASSERT_TRUE(pending.has_value());
    ASSERT_EQ(::flock(pending->get(), LOCK_EX | LOCK_NB), 0);
    // A dead run that was making its folder: the pending lock file is free.
    const fs::path died_starting = root / (std::string(kRunFolderPrefix) + "young2");
    fs::create_directories(died_starting);
    write_dead_lock(died_starting, std::string(kRunLockName) + ".new");
    // What a run removing its folder leaves once its lock file is gone:
    // nothing, or a file a FUSE driver hid.
    const fs::path emptied = root / (std::string(kRunFolderPrefix) + "gone01");
    fs::create_directories(emptied);
    const fs::path hidden = root / (std::string(kRunFolderPrefix) + "gone02");
    fs::create_directories(hidden);
    test::write_file(hidden / ".fuse_hidden0000000200000001", "");
    // No lock file, and something else in it: not known to be a run's.
    const fs::path unknown = root / (std::string(kRunFolderPrefix) + "what01");
    fs::create_directories(unknown);
    test::write_file(unknown / "notes.txt", "user data");
    // Something else that only looks alike.
    test::write_file(root / (std::string(kRunFolderPrefix) + "file"), "user data");

    auto live = RunTempFolder::create_in(root.path());
    ASSERT_TRUE(live.has_value());
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(starting / (std::string(kRunLockName) + ".new")));
    EXPECT_FALSE(fs::exists(died_starting));
    EXPECT_FALSE(fs::exists(emptied));
    EXPECT_FALSE(fs::exists(hidden));
    EXPECT_EQ(test::read_file(unknown / "notes.txt"), "user data");
    EXPECT_TRUE(fs::exists(root / (std::string(kRunFolderPrefix) + "file")));

    auto second = RunTempFolder::create_in(root.path());
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(fs::exists(live->path()));
    EXPECT_NE(second->path(), live->path());
    EXPECT_EQ(remove_dead_run_folders(root.path()), 0u);
    EXPECT_TRUE(fs::exists(live->path()));
    EXPECT_TRUE(fs::exists(second->path()));
}

// A name reserved in the destination by a run that then died is removed
// while it is still the empty file the run made, and nothing else is: a
// reservation that now holds data, a folder at its name, a record cut short
// by the crash, or anything a live run recorded.
TEST(RunTempFolder, ReservationsADeadRunLeftEmptyAreRemovedAndNothingElse) {
    test::TempDir root;
    const fs::path dest = root / "dest";
    fs::create_directories(dest / "folder");
    test::write_file(dest / "empty.jpg", "");
    test::write_file(dest / "filled.jpg", "a photo written there since");
    test::write_file(dest / "cut.jpg", "");
    test::write_file(dest / "live.jpg", "");
    const auto record = [](const fs::path& folder, const std::string& n, const std::string& text) {
        test::write_file(folder / (std::string(fileops::kReservationRecordPrefix) + n), text);
    };
    const fs::path dead = root / (std::string(kRunFolderPrefix) + "dead01");
    fs::create_directories(dead);
    write_dead_lock(dead);
    record(dead, "aaaaaa", "dest/empty.jpg\n");
    record(dead, "bbbbbb", "dest/filled.jpg\n");
    record(dead, "cccccc", "dest/folder\n");
    record(dead, "dddddd", "dest/cut.jpg");
    record(dead, "eeeeee", "dest/never-made.jpg\n");
    auto live = RunTempFolder::create_in(root.path());
    ASSERT_TRUE(live.has_value());
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_FALSE(fs::exists(dest / "empty.jpg"));
    EXPECT_EQ(test::read_file(dest / "filled.jpg"), "a photo written there since");
    EXPECT_TRUE(fs::is_directory(dest / "folder"));
    EXPECT_TRUE(fs::exists(dest / "cut.jpg"));

    record(live->path(), "ffffff", "dest/live.jpg\n");
    EXPECT_EQ(remove_dead_run_folders(root.path()), 0u);
    EXPECT_TRUE(fs::exists(dest / "live.jpg"));
    // The run's own removal releases what it left reserved.
    live->remove();
    EXPECT_FALSE(fs::exists(dest / "live.jpg"));
    EXPECT_TRUE(run_folders(root.path()).empty());
}

TEST(RunTempFolder, ALinkNamedLikeARunFolderIsNotFollowed) {
    test::TempDir root;
    test::TempDir elsewhere;
    test::write_file(elsewhere / std::string(kRunLockName), "");
    test::write_file(elsewhere / "precious.jpg", "photo");
    fs::create_directory_symlink(elsewhere.path(),
                                 root / (std::string(kRunFolderPrefix) + "link01"));
    EXPECT_EQ(remove_dead_run_folders(root.path()), 0u);
    EXPECT_TRUE(fs::exists(elsewhere / "precious.jpg"));
}

const RunHost kHere{"0123456789abcdef0123456789abcdef", "here"};
const RunHost kThere{"fedcba9876543210fedcba9876543210", "there"};

// A cleaner on the computer `kHere` whose clock reads `ahead` past now.
RunFolderCleaning cleaner_here(std::chrono::hours ahead) {
    RunFolderCleaning c;
    c.host = kHere;
    c.now = [ahead] { return std::chrono::system_clock::now() + ahead; };
    return c;
}

constexpr std::chrono::hours kYear{24 * 365};

// The process a case's lock file names.
enum class Named { Nothing, Gone, PidReused, Alive, OtherBoot, OtherPidNamespace };

std::optional<RunProcess> process_for(Named n) {
    switch (n) {
        case Named::Nothing:
            return std::nullopt;
        case Named::Gone:
            return test::gone_process();
        case Named::PidReused:
            return test::pid_taken_by_another();
        case Named::Alive:
            return RunProcess::this_process();
        case Named::OtherBoot: {
            auto p = test::gone_process();
            if (p) p->boot_id = "00000000-0000-4000-8000-000000000000";
            return p;
        }
        case Named::OtherPidNamespace: {
            auto p = test::gone_process();
            if (p) p->pid_namespace = "pid:[1]";
            return p;
        }
    }
    return std::nullopt;
}

// flock proves little: it holds only within one computer on sshfs, gvfs and
// SMB, only within one mount on FUSE, and not at all where a filesystem
// keeps no locks. A folder is known dead only when its lock file names a
// process of this boot and pid namespace that is gone (or whose pid another
// process has now), or one of an earlier boot of this very computer; one
// whose named process runs is never taken, however its lock looks from here. Any other is taken
// only once its run has left it untouched for a day; a lock that is held is never taken.
TEST(RunTempFolder, AFolderIsTakenAtOnceOnlyWhenTheProcessItNamesIsGone) {
    ASSERT_TRUE(RunProcess::this_process().has_value()) << "/proc does not tell this process";
    const auto a_day = kForeignRunStaleAfter + std::chrono::hours(1);
    const auto now = std::chrono::hours(0);
    struct Case {
        const char* name;
        std::optional<RunHost> writer;  // nothing: an older version's empty lock file
        Named process;
        bool held;
        std::chrono::hours ahead;
        bool taken;
    } cases[] = {
        {"this computer's dead run, just now", kHere, Named::Gone, false, now, true},
        {"a dead run whose pid another process has now", kHere, Named::PidReused, false, now, true},
        {"a live run whose lock is not seen here (another mount), a year on", kHere, Named::Alive,
         false, kYear, false},
        {"a live run holding its lock, a year on", kHere, Named::Alive, true, kYear, false},
        {"this machine id and host name and no process, just now", kHere, Named::Nothing, false,
         now, false},
        {"this machine id and host name and no process, untouched a day", kHere, Named::Nothing,
         false, a_day, true},
        {"only a host name equal to this one, just now", RunHost{"", "here"}, Named::Nothing, false,
         now, false},
        {"only a host name equal to this one, untouched a day", RunHost{"", "here"}, Named::Nothing,
         false, a_day, true},
        // A boot ends all its processes; but only this computer's boots are
        // known to have ended, and it is known by both its names.
        {"this computer's process of another boot, just now", kHere, Named::OtherBoot, false, now,
         true},
        {"another computer's process of another boot, just now", kThere, Named::OtherBoot, false,
         now, false},
        {"another computer's process of another boot, untouched a day", kThere, Named::OtherBoot,
         false, a_day, true},
        {"a process of another boot named by a host name alone, just now", RunHost{"", "here"},
         Named::OtherBoot, false, now, false},
        {"a process of another boot named by this machine id alone, just now",
         RunHost{kHere.machine_id, ""}, Named::OtherBoot, false, now, false},
        {"a process of another boot of this machine id under another host name, just now",
         RunHost{kHere.machine_id, "elsewhere"}, Named::OtherBoot, false, now, false},
        {"this computer's process of another boot whose lock is held, a year on", kHere,
         Named::OtherBoot, true, kYear, false},
        {"a process of another pid namespace, just now", kHere, Named::OtherPidNamespace, false,
         now, false},
        {"another computer's run, just now", kThere, Named::Nothing, false, now, false},
        {"another computer's run, an hour short of a day", kThere, Named::Nothing, false,
         kForeignRunStaleAfter - std::chrono::hours(1), false},
        {"another computer's run, untouched a day", kThere, Named::Nothing, false, a_day, true},
        {"another computer's run holding a lock that holds between computers, a year on", kThere,
         Named::Nothing, true, kYear, false},
        {"an older version's run, just now", std::nullopt, Named::Nothing, false, now, false},
        {"an older version's run, untouched a day", std::nullopt, Named::Nothing, false, a_day,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir root;
        const fs::path folder = root / (std::string(kRunFolderPrefix) + "case01");
        fs::create_directories(folder);
        const auto process = process_for(c.process);
        ASSERT_EQ(process.has_value(), c.process != Named::Nothing);
        test::write_file(folder / std::string(kRunLockName),
                         c.writer ? test::lock_text_of(*c.writer, process) : std::string());
        test::write_file(folder / "kv-stream-0.tmp", "a whole photo");
        UniqueFd holder;
        if (c.held) {
            holder = UniqueFd(::open((folder / std::string(kRunLockName)).c_str(), O_RDWR));
            ASSERT_TRUE(holder);
            ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
        }
        EXPECT_EQ(remove_dead_run_folders(root.path(), cleaner_here(c.ahead)), c.taken ? 1u : 0u);
        EXPECT_EQ(fs::exists(folder), !c.taken);
        if (!c.taken && fs::exists(folder)) {
            EXPECT_EQ(test::read_file(folder / "kv-stream-0.tmp"), "a whole photo");
        }
    }
}

// One process makes many runs: a folder naming this very process is a live
// run's only while that run still has it. One whose run ended while its disk
// was away (its folder left behind) is taken at once when the disk is back.
TEST(RunTempFolder, AFolderNamingThisProcessIsTakenOnceTheRunItNamesHasEnded) {
    ASSERT_TRUE(RunProcess::this_process().has_value()) << "/proc does not tell this process";
    test::TempDir live_root;
    auto live = RunTempFolder::create_in(live_root.path());
    ASSERT_TRUE(live) << live.error().display();
    const std::string live_text = test::read_file(live->path() / std::string(kRunLockName));
    const auto named = RunProcess::from_lock_text(live_text);
    ASSERT_TRUE(named.has_value());
    ASSERT_FALSE(named->run.empty()) << live_text;

    // The same lock text seen where its lock is not (another mount of the
    // share), and one naming a run of this process that has ended.
    test::TempDir root;
    const fs::path copy = root / (std::string(kRunFolderPrefix) + "copy01");
    const fs::path ended = root / (std::string(kRunFolderPrefix) + "ended1");
    fs::create_directories(copy);
    fs::create_directories(ended);
    test::write_file(copy / std::string(kRunLockName), live_text);
    RunProcess ended_run = *named;
    ended_run.run = "a-run-that-ended";
    test::write_file(ended / std::string(kRunLockName), kHere.lock_text() + ended_run.lock_text());
    test::write_file(ended / "kv-stream-0.tmp", "left when the disk went away");

    EXPECT_EQ(remove_dead_run_folders(root.path(), cleaner_here(std::chrono::hours(0))), 1u);
    EXPECT_TRUE(fs::exists(copy));
    EXPECT_FALSE(fs::exists(ended));

    live = fail(IoError{});  // the run ends; its folder goes with it
    EXPECT_EQ(remove_dead_run_folders(root.path(), cleaner_here(std::chrono::hours(0))), 1u);
    EXPECT_FALSE(fs::exists(copy));
}

// The process lines a lock file holds name this process, read back whole;
// a text missing any of them names no process.
TEST(RunTempFolder, ALockFileNamesItsRunsProcessWhole) {
    const auto self = RunProcess::this_process();
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(self->pid, static_cast<long long>(::getpid()));
    const auto back = RunProcess::from_lock_text(kHere.lock_text() + self->lock_text());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->boot_id, self->boot_id);
    EXPECT_EQ(back->pid_namespace, self->pid_namespace);
    EXPECT_EQ(back->pid, self->pid);
    EXPECT_EQ(back->start_time, self->start_time);
    EXPECT_EQ(fate_of(*back, self), ProcessFate::Alive);
    EXPECT_EQ(fate_of(*back, std::nullopt), ProcessFate::Unknown);
    const std::string full = self->lock_text();
    for (const char* key : {"boot-id ", "pid-namespace ", "pid ", "start-time "}) {
        SCOPED_TRACE(key);
        std::string cut;
        for (std::size_t at = 0; at < full.size();) {
            const std::size_t end = full.find('\n', at) + 1;
            const std::string line = full.substr(at, end - at);
            if (!line.starts_with(key)) cut += line;
            at = end;
        }
        EXPECT_FALSE(RunProcess::from_lock_text(cut).has_value()) << cut;
    }
}

// A live run's folder names this computer, and no cleaner takes it however
// late it comes, here or elsewhere.
TEST(RunTempFolder, ALiveRunsFolderNamesItsComputerAndIsNeverTaken) {
    test::TempDir root;
    RunFolderOptions options;
    options.cleaning.host = kHere;
    auto live = RunTempFolder::create_in_with(root.path(), options);
    ASSERT_TRUE(live.has_value()) << live.error().display();
    const std::string text = test::read_file(live->path() / std::string(kRunLockName));
    EXPECT_TRUE(RunHost::from_lock_text(text).same_machine_as(kHere)) << text;
    EXPECT_FALSE(RunHost::from_lock_text(text).same_machine_as(kThere)) << text;

    EXPECT_EQ(remove_dead_run_folders(root.path(), cleaner_here(kYear)), 0u);
    RunFolderCleaning elsewhere = cleaner_here(kYear);
    elsewhere.host = kThere;
    EXPECT_EQ(remove_dead_run_folders(root.path(), elsewhere), 0u);
    EXPECT_TRUE(fs::exists(live->path() / std::string(kRunLockName)));

    // The real computer's names: its machine id when it has one (not yet
    // "uninitialized" on a first boot).
    auto real = RunTempFolder::create_in(root.path());
    ASSERT_TRUE(real.has_value());
    const RunHost named =
        RunHost::from_lock_text(test::read_file(real->path() / std::string(kRunLockName)));
    EXPECT_TRUE(named.same_machine_as(RunHost::this_machine()));
    std::string machine_id;
    if (fs::exists("/etc/machine-id")) machine_id = test::read_file("/etc/machine-id");
    while (!machine_id.empty() && machine_id.back() == '\n') machine_id.pop_back();
    if (machine_id.size() != 32 ||
        machine_id.find_first_not_of("0123456789abcdef") != std::string::npos)
        machine_id.clear();
    EXPECT_EQ(named.machine_id, machine_id);
}

// A live run touches its lock file on its own, without any file to place,
// so that a run on another computer sees it in use.
TEST(RunTempFolder, ALiveRunKeepsTouchingItsLockFile) {
    test::TempDir root;
    std::mutex mutex;
    std::condition_variable touched;
    int touches = 0;
    {
        RunFolderOptions options;
        options.touch_every = std::chrono::milliseconds(1);
        options.after_touch = [&] {
            std::lock_guard lock(mutex);
            ++touches;
            touched.notify_all();
        };
        auto live = RunTempFolder::create_in_with(root.path(), options);
        ASSERT_TRUE(live.has_value());
        const fs::path lock_file = live->path() / std::string(kRunLockName);
        const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, lock_file.c_str(), long_ago, 0), 0);
        const auto before = std::chrono::system_clock::now() - std::chrono::seconds(2);
        {
            std::unique_lock lock(mutex);
            const int seen = touches;
            ASSERT_TRUE(touched.wait_for(lock, std::chrono::seconds(60),
                                         [&] { return touches >= seen + 2; }));
        }
        struct stat st {};
        ASSERT_EQ(::stat(lock_file.c_str(), &st), 0);
        EXPECT_GE(
            static_cast<std::int64_t>(st.st_mtim.tv_sec),
            std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
    }
    EXPECT_TRUE(run_folders(root.path()).empty());
}

TEST(RunTempFolder, CreationFailsWhereNoFolderCanBeMade) {
    test::TempDir root;
    test::write_file(root / "plain-file", "");
    auto folder = RunTempFolder::create_in(root / "plain-file");
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().code, ENOTDIR);
}

// A bind mount for one test, undone (lazily) whatever the test did.
class BindMount {
  public:
    BindMount(const fs::path& from, const fs::path& at) : at_(at) {
        mounted_ = ::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~BindMount() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;
    bool mounted() const { return mounted_; }

  private:
    fs::path at_;
    bool mounted_ = false;
};

// A dead run's folder holds, besides what the run made, a folder another
// disk is mounted on, a file of another name, and a file bind-mounted over
// one of the run's own names; and another disk is mounted on a folder named
// like a run's. The cleaner removes only the run's own files on the run
// folder's own mount: every photo on the other disk stays, and so do the
// folders that still hold what is not a run's.
TEST(RunTempFolder, ACleanerRemovesOnlyARunsOwnFilesAndNeverCrossesAMount) {
    if (!test::TmpfsMount::can_mount()) GTEST_SKIP() << "mounting needs root";
    test::TempDir root;
    test::TmpfsMount other("size=1m");
    test::write_file(other.path() / "IMG_0001.JPG", "a photo on another disk");
    test::write_file(other.path() / "kv-stream-5.tmp", "named like a run's, on another disk");

    const fs::path dead = root / (std::string(kRunFolderPrefix) + "dead01");
    fs::create_directories(dead / "mounted");
    write_dead_lock(dead);
    test::write_file(dead / "kv-stream-3.tmp", "half a photo");
    test::write_file(dead / "kv-stream-4.jpg.part", "half a conversion");
    test::write_file(dead / "notes.txt", "the user's");
    test::write_file(dead / "kv-stream-6.tmp", "");
    BindMount into_dead(other.path(), dead / "mounted");
    ASSERT_TRUE(into_dead.mounted());
    BindMount over_file(other.path() / "kv-stream-5.tmp", dead / "kv-stream-6.tmp");
    ASSERT_TRUE(over_file.mounted());

    const fs::path mounted_run = root / (std::string(kRunFolderPrefix) + "disk01");
    fs::create_directories(mounted_run);
    test::TmpfsMount disk("size=1m");
    write_dead_lock(disk.path());
    test::write_file(disk.path() / "kv-stream-1.tmp", "a photo on a disk of its own");
    BindMount on_run_name(disk.path(), mounted_run);
    ASSERT_TRUE(on_run_name.mounted());

    EXPECT_EQ(remove_dead_run_folders(root.path()), 0u);
    EXPECT_EQ(test::read_file(other.path() / "IMG_0001.JPG"), "a photo on another disk");
    EXPECT_EQ(test::read_file(other.path() / "kv-stream-5.tmp"),
              "named like a run's, on another disk");
    EXPECT_EQ(test::read_file(disk.path() / "kv-stream-1.tmp"), "a photo on a disk of its own");
    EXPECT_TRUE(fs::exists(disk.path() / std::string(kRunLockName)));
    EXPECT_FALSE(fs::exists(dead / "kv-stream-3.tmp"));
    EXPECT_FALSE(fs::exists(dead / "kv-stream-4.jpg.part"));
    EXPECT_FALSE(fs::exists(dead / std::string(kRunLockName)));
    EXPECT_EQ(test::read_file(dead / "notes.txt"), "the user's");
}

// On an overlay over two filesystems a run's files carry their layer's
// device number, not their folder's. A run there leaves nothing; a dead
// run's folder goes whole at the next cleaning; and one holding a bind mount
// keeps everything behind it, as anywhere else.
TEST(RunTempFolder, OnAnOverlayARunLeavesNothingAndACleanerStillNeverCrossesAMount) {
    if (!test::OverlayMount::can_mount()) GTEST_SKIP() << "mounting needs root";
    test::OverlayMount overlay;
    ASSERT_TRUE(overlay.numbers_files_apart()) << "this overlay gives files its own device";
    const fs::path root = overlay.path();

    {
        auto live = RunTempFolder::create_in(root);
        ASSERT_TRUE(live) << live.error().display();
        test::write_file(live->path() / "kv-stream-0.tmp", "a downloaded photo");
        test::write_file(live->path() / "kv-stream-1.jpg.part", "half a conversion");
        test::write_file(root / "IMG_0001.JPG", "");
        test::write_file(live->path() / (std::string(fileops::kReservationRecordPrefix) + "abc"),
                         "IMG_0001.JPG\n");
    }
    EXPECT_EQ(run_folders(root), std::vector<fs::path>{});
    EXPECT_FALSE(fs::exists(root / "IMG_0001.JPG"));

    const fs::path dead = root / (std::string(kRunFolderPrefix) + "dead01");
    fs::create_directories(dead);
    write_dead_lock(dead);
    for (int i = 0; i < 9; ++i)
        test::write_file(dead / ("kv-stream-" + std::to_string(i) + ".tmp"), "part of a photo");
    EXPECT_EQ(remove_dead_run_folders(root), 1u);
    EXPECT_FALSE(fs::exists(dead));

    test::TmpfsMount other("size=1m");
    test::write_file(other.path() / "IMG_0002.JPG", "a photo on another disk");
    test::write_file(other.path() / "kv-stream-5.tmp", "named like a run's, on another disk");
    const fs::path bound = root / (std::string(kRunFolderPrefix) + "dead02");
    fs::create_directories(bound / "mounted");
    write_dead_lock(bound);
    test::write_file(bound / "kv-stream-3.tmp", "half a photo");
    test::write_file(bound / "kv-stream-6.tmp", "");
    BindMount into_dead(other.path(), bound / "mounted");
    ASSERT_TRUE(into_dead.mounted());
    BindMount over_file(other.path() / "kv-stream-5.tmp", bound / "kv-stream-6.tmp");
    ASSERT_TRUE(over_file.mounted());

    EXPECT_EQ(remove_dead_run_folders(root), 0u);
    EXPECT_FALSE(fs::exists(bound / "kv-stream-3.tmp"));
    EXPECT_FALSE(fs::exists(bound / std::string(kRunLockName)));
    EXPECT_EQ(test::read_file(other.path() / "IMG_0002.JPG"), "a photo on another disk");
    EXPECT_EQ(test::read_file(other.path() / "kv-stream-5.tmp"),
              "named like a run's, on another disk");
    EXPECT_EQ(test::read_file(bound / "mounted" / "IMG_0002.JPG"), "a photo on another disk");
}

// The end of a run on a disk lazily unmounted under it: its folder, its
// files and the names it reserved on that disk go through the descriptors it
// held from the start, not by a path that no longer leads there.
void a_runs_end_removes_its_folder_on_a_disk_its_path_no_longer_leads_to() {
    test::TmpfsMount disk("size=1m");
    auto live = RunTempFolder::create_in(disk.path());
    ASSERT_TRUE(live) << live.error().display();
    test::write_file(live->path() / "kv-stream-0.tmp", "a downloaded photo");
    test::write_file(disk.path() / "IMG_0001.JPG", "");
    test::write_file(live->path() / (std::string(fileops::kReservationRecordPrefix) + "abcdef"),
                     "IMG_0001.JPG\n");
    const UniqueFd held(::open(disk.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(held);
    ASSERT_EQ(::umount2(disk.path().c_str(), MNT_DETACH), 0);
    ASSERT_EQ(fileops::names_in_folder(held.get()).size(), 2u);

    live->remove();
    EXPECT_EQ(fileops::names_in_folder(held.get()), std::vector<std::string>{});
}

// Runs `body` in a child process of its own mount namespace in which /proc
// is not mounted; fails the test when the child fails or does not end in
// time (its failures are printed as they happen).
void without_proc(const std::function<void()>& body) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::umount2("/proc", MNT_DETACH) != 0 || ::access("/proc/self", F_OK) == 0)
            ::_exit(3);
        body();
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pid_t done = 0;
    while ((done = ::waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (done == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the child without /proc did not end in time";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: /proc could not be taken away";
}

TEST(RunTempFolder, ARunsEndRemovesItsFolderOnADiskItsPathNoLongerLeadsTo) {
    if (!test::TmpfsMount::can_mount()) GTEST_SKIP() << "mounting needs root";
    a_runs_end_removes_its_folder_on_a_disk_its_path_no_longer_leads_to();
    // Where /proc is not mounted: the run names no process (its folder is
    // never proven dead, only found untouched for long), and its end still
    // removes all it made.
    without_proc([] {
        EXPECT_FALSE(RunProcess::this_process().has_value());
        a_runs_end_removes_its_folder_on_a_disk_its_path_no_longer_leads_to();
    });
}

}  // namespace
}  // namespace kv
