#include "transfer/temp_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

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
    // A folder without a lock file may be a run that is just starting.
    const fs::path unlocked = root / (std::string(kRunFolderPrefix) + "young1");
    fs::create_directories(unlocked);
    // Something else that only looks alike.
    test::write_file(root / (std::string(kRunFolderPrefix) + "file"), "user data");

    auto live = RunTempFolder::create_in(root.path());
    ASSERT_TRUE(live.has_value());
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(unlocked));
    EXPECT_TRUE(fs::exists(root / (std::string(kRunFolderPrefix) + "file")));

    auto second = RunTempFolder::create_in(root.path());
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(fs::exists(live->path()));
    EXPECT_NE(second->path(), live->path());
    EXPECT_EQ(remove_dead_run_folders(root.path()), 0u);
    EXPECT_TRUE(fs::exists(live->path()));
    EXPECT_TRUE(fs::exists(second->path()));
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
