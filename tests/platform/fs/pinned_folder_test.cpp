// A held destination folder: what it makes stays below the folder it was
// opened on, whatever the user's path names later, and what it shows is the
// user's path.
#include "platform/fs/pinned_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "device/ffi/storage/e2e/fuse_daemon.h"
#include "support/support.h"

namespace kv::fileops {
namespace {

namespace fs = std::filesystem;

// Whether the held folder still counts as the user's folder after each way
// its path can stop naming it, or go on naming it.
TEST(PinnedFolder, IsStillThereOnlyWhileThePathNamesTheFolderItHolds) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& root, const fs::path& work)> change;
        bool still_there;
    };
    const std::vector<Case> cases = {
        {"untouched", [](const fs::path&, const fs::path&) {}, true},
        {"a file made inside",
         [](const fs::path& root, const fs::path&) { test::write_file(root / "a.jpg", "x"); },
         true},
        {"deleted", [](const fs::path& root, const fs::path&) { fs::remove_all(root); }, false},
        {"moved away and another folder made at its path",
         [](const fs::path& root, const fs::path& work) {
             fs::rename(root, work / "moved");
             fs::create_directories(root);
         },
         false},
        {"moved away",
         [](const fs::path& root, const fs::path& work) { fs::rename(root, work / "moved"); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir work;
        const fs::path root = work / "dest";
        fs::create_directories(root);
        auto pinned = PinnedFolder::open(root);
        ASSERT_TRUE(pinned.has_value());
        c.change(root, work.path());
        EXPECT_EQ(pinned->still_there(), c.still_there);
    }
}

// A share whose FUSE daemon died (killed, crashed) answers every create with
// ENOTCONN, while stat of its paths and fstat of the held folder still
// answer from the kernel's attribute cache, with the same device and inode.
// The folder is not there: the filesystem is asked, not the cache.
TEST(PinnedFolder, AShareWhoseDaemonDiedIsNotThereThoughTheKernelsCacheStillAnswers) {
    KV_NEED_FUSE();
    test::TempDir work;
    const fs::path mnt = work / "mnt";
    const fs::path under = work / "under";
    fs::create_directories(under / "Photos");
    test::FuseDaemon daemon(mnt, {"quirks", mnt.string(), under.string(), "cached"});
    ASSERT_TRUE(daemon.mounted());
    const fs::path root = mnt / "Photos";
    auto pinned = PinnedFolder::open(root);
    ASSERT_TRUE(pinned.has_value()) << pinned.error().display();
    ASSERT_TRUE(pinned->still_there());

    daemon.kill_daemon();
    // What the kernel still says, and what a write finds.
    struct stat named {};
    struct stat held {};
    ASSERT_EQ(::stat(root.c_str(), &named), 0) << "the cache answers for the dead share";
    ASSERT_EQ(::fstat(pinned->fd(), &held), 0);
    EXPECT_EQ(named.st_ino, held.st_ino);
    EXPECT_FALSE(pinned->make_folders("2024").has_value());
    EXPECT_FALSE(pinned->still_there());
}

// A root given through a link is the folder the link names (and stays so
// while the link does).
TEST(PinnedFolder, ARootGivenThroughALinkIsTheFolderItNames) {
    test::TempDir work;
    fs::create_directories(work / "disk" / "Pictures");
    fs::create_directory_symlink(work / "disk" / "Pictures", work / "Pictures");
    auto pinned = PinnedFolder::open(work / "Pictures");
    ASSERT_TRUE(pinned.has_value());
    EXPECT_TRUE(pinned->still_there());
    EXPECT_TRUE(fs::equivalent(pinned->path(), work / "disk" / "Pictures"));
    EXPECT_EQ(pinned->shown(), work / "Pictures");
}

// Folders are made below the held folder even once the path names another
// one, and never the root or anything above it.
TEST(PinnedFolder, FoldersAreMadeBelowTheHeldFolderAndNeverAboveIt) {
    test::TempDir work;
    const fs::path root = work / "mnt" / "Photos";
    fs::create_directories(root);
    auto pinned = PinnedFolder::open(root);
    ASSERT_TRUE(pinned.has_value());
    fs::rename(work / "mnt", work / "gone");
    fs::create_directories(work / "mnt");  // the empty mount point left behind

    auto made = pinned->make_folders("2024/05");
    ASSERT_TRUE(made.has_value()) << made.error().display();
    EXPECT_EQ(*made, (std::vector<fs::path>{"2024", "2024/05"}));
    EXPECT_TRUE(fs::is_directory(work / "gone" / "Photos" / "2024" / "05"));
    EXPECT_TRUE(fs::is_empty(work / "mnt"));
    auto again = pinned->make_folders("2024/05");
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->empty());
    EXPECT_FALSE(pinned->make_folders("../escape").has_value());
    EXPECT_FALSE(fs::exists(work / "gone" / "escape"));

    test::write_file(work / "gone" / "Photos" / "a.jpg", "x");
    test::write_file(work / "gone" / "Photos" / "2024" / "05" / "not-a-folder", "x");
    EXPECT_EQ(pinned->make_folders("a.jpg/x").error().code, ENOTDIR);
    EXPECT_EQ(pinned->make_folders("2024/05/not-a-folder").error().code, ENOTDIR);
    ASSERT_TRUE(pinned->remove_file("a.jpg").has_value());
    EXPECT_FALSE(fs::exists(work / "gone" / "Photos" / "a.jpg"));
    EXPECT_TRUE(pinned->remove_file("a.jpg").has_value());  // already gone
}

// Paths made from the held folder never reach the user: texts show the
// user's path, and only where a path component ends.
TEST(PinnedFolder, TextsShowTheUsersPathInPlaceOfTheHeldOne) {
    test::TempDir work;
    const fs::path root = work / "dest";
    fs::create_directories(root);
    auto pinned = PinnedFolder::open(root);
    ASSERT_TRUE(pinned.has_value());
    const std::string held = pinned->path().string();
    ASSERT_NE(held, root.string());  // reached through the descriptor
    EXPECT_TRUE(fs::equivalent(pinned->path(), root));
    EXPECT_EQ(pinned->shown_for(pinned->path() / "2024" / "a.jpg"), root / "2024" / "a.jpg");
    EXPECT_EQ(pinned->shown_text("CreateFileW(" + held + "/a.jpg): Permission denied"),
              "CreateFileW(" + root.string() + "/a.jpg): Permission denied");
    EXPECT_EQ(pinned->shown_text(held), root.string());
    const std::string bare = held.substr(0, held.size() - 2);  // without the trailing "/."
    EXPECT_EQ(pinned->shown_text(bare + "/b.jpg"), root.string() + "/b.jpg");
    EXPECT_EQ(pinned->shown_text(bare + "1/b.jpg"), bare + "1/b.jpg");
    EXPECT_EQ(pinned->shown_text("no path here"), "no path here");
}

TEST(PinnedFolder, AFolderThatIsNotThereOrNoFolderIsNotOpened) {
    test::TempDir work;
    test::write_file(work / "file", "");
    EXPECT_EQ(PinnedFolder::open(work / "missing").error().code, ENOENT);
    EXPECT_EQ(PinnedFolder::open(work / "file").error().code, ENOTDIR);
}

}  // namespace
}  // namespace kv::fileops
