#include "platform/fs/mount_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/unique_fd.h"
#include "support/support.h"
#include "support/tmpfs_mount.h"

namespace kv {
namespace {

namespace fsys = std::filesystem;

// A bind mount of a folder of the same filesystem shares its device number:
// only the mount tells it apart, by statx and by the handle's mount id
// alike. A plain folder, a file and a link are on their folder's mount.
TEST(MountIdentity, ABindMountOfTheSameFilesystemIsAnotherMountAndAPlainFolderIsNot) {
    if (!test::TmpfsMount::can_mount()) GTEST_SKIP() << "mounting needs root";
    test::TmpfsMount disk("size=1m");
    const fsys::path root = disk.path();
    fsys::create_directories(root / "plain");
    fsys::create_directories(root / "elsewhere");
    fsys::create_directories(root / "bound");
    test::write_file(root / "file", "x");
    fsys::create_directory_symlink(root / "elsewhere", root / "link");
    ASSERT_EQ(
        ::mount((root / "elsewhere").c_str(), (root / "bound").c_str(), nullptr, MS_BIND, nullptr),
        0);
    const UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    const auto top = fileops::node_at(fd.get(), "");
    ASSERT_TRUE(top && top->mount);
    struct Case {
        const char* name;
        bool same_mount;
    } cases[] = {{"plain", true}, {"file", true}, {"link", true}, {"bound", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto n = fileops::node_at(fd.get(), c.name);
        ASSERT_TRUE(n && n->mount);
        EXPECT_EQ(n->dev, top->dev);
        EXPECT_EQ(fileops::same_mount(*n, *top), c.same_mount);
        // Where statx gives the mount, the handle's mount id is the same
        // number (the fallback tells mounts apart as well).
        const auto by_handle = fileops::mount_from_handle(fd.get(), c.name);
        ASSERT_TRUE(by_handle.has_value());
        EXPECT_EQ(*by_handle, *n->mount);
    }
    EXPECT_TRUE(S_ISLNK(fileops::node_at(fd.get(), "link")->mode));
    ::umount2((root / "bound").c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace kv
