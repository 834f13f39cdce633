#include "transfer/temp_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/fs/publish.h"
#include "support/support.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// A run folder's lock file as a run of `host` writes it.
void write_lock(const fs::path& folder, const RunHost& host, std::string_view name = kRunLockName) {
    test::write_file(folder / std::string(name), host.lock_text());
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
    write_lock(dead, RunHost::this_machine());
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
    write_lock(died_starting, RunHost::this_machine(), std::string(kRunLockName) + ".new");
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
    write_lock(dead, RunHost::this_machine());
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

// flock holds only within one computer on sshfs, gvfs and SMB: a folder
// whose lock a cleaner can take is known dead only when this computer's run
// made it. Any other is taken only once its run has left it untouched for a
// day; a lock that is held (a live run here, or on NFS, whose locks hold
// between computers) is never taken.
TEST(RunTempFolder, AFolderARunOfAnotherComputerMayUseIsTakenOnlyOnceUntouchedForADay) {
    struct Case {
        const char* name;
        std::optional<RunHost> writer;  // nothing: an older version's empty lock file
        bool held;
        std::chrono::hours ahead;
        bool taken;
    } cases[] = {
        {"this computer's dead run, just now", kHere, false, std::chrono::hours(0), true},
        {"this computer's live run, a year on", kHere, true, kYear, false},
        {"this computer's run that named only its host name", RunHost{"", "here"}, false,
         std::chrono::hours(0), true},
        {"another computer's run, just now", kThere, false, std::chrono::hours(0), false},
        {"another computer's run, an hour short of a day", kThere, false,
         kForeignRunStaleAfter - std::chrono::hours(1), false},
        {"another computer's run, untouched a day", kThere, false,
         kForeignRunStaleAfter + std::chrono::hours(1), true},
        {"another computer's run holding a lock that holds between computers, a year on", kThere,
         true, kYear, false},
        {"another computer of the same host name", RunHost{kThere.machine_id, "here"}, false,
         std::chrono::hours(0), false},
        {"this machine id under another host name", RunHost{kHere.machine_id, "renamed"}, false,
         std::chrono::hours(0), false},
        {"an older version's run, just now", std::nullopt, false, std::chrono::hours(0), false},
        {"an older version's run, untouched a day", std::nullopt, false,
         kForeignRunStaleAfter + std::chrono::hours(1), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir root;
        const fs::path folder = root / (std::string(kRunFolderPrefix) + "case01");
        fs::create_directories(folder);
        if (c.writer)
            write_lock(folder, *c.writer);
        else
            test::write_file(folder / std::string(kRunLockName), "");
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

}  // namespace
}  // namespace kv
