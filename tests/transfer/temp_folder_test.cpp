#include "transfer/temp_folder.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/fs/publish.h"
#include "support/support.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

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
    test::write_file(dead / std::string(kRunLockName), "");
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
    test::write_file(died_starting / (std::string(kRunLockName) + ".new"), "");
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
    test::write_file(dead / std::string(kRunLockName), "");
    record(dead, "aaaaaa", (dest / "empty.jpg").string() + "\n");
    record(dead, "bbbbbb", (dest / "filled.jpg").string() + "\n");
    record(dead, "cccccc", (dest / "folder").string() + "\n");
    record(dead, "dddddd", (dest / "cut.jpg").string());
    record(dead, "eeeeee", (dest / "never-made.jpg").string() + "\n");
    auto live = RunTempFolder::create_in(root.path());
    ASSERT_TRUE(live.has_value());
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_FALSE(fs::exists(dest / "empty.jpg"));
    EXPECT_EQ(test::read_file(dest / "filled.jpg"), "a photo written there since");
    EXPECT_TRUE(fs::is_directory(dest / "folder"));
    EXPECT_TRUE(fs::exists(dest / "cut.jpg"));

    record(live->path(), "ffffff", (dest / "live.jpg").string() + "\n");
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

TEST(RunTempFolder, CreationFailsWhereNoFolderCanBeMade) {
    test::TempDir root;
    test::write_file(root / "plain-file", "");
    auto folder = RunTempFolder::create_in(root / "plain-file");
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().code, ENOTDIR);
}

}  // namespace
}  // namespace kv
