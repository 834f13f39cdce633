#include "platform/fs/mount_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/unique_fd.h"
#include "support/overlay_mount.h"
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

// An overlay over layers on two filesystems numbers its folders with its own
// device and its files with their layer's: a file is on its folder's mount
// all the same, and a bind mount inside the overlay is still another.
TEST(MountIdentity, OnAnOverlayAFileIsOnItsFoldersMountThoughItsDeviceDiffers) {
    if (!test::OverlayMount::can_mount()) GTEST_SKIP() << "mounting needs root";
    test::OverlayMount overlay;
    ASSERT_TRUE(overlay.numbers_files_apart()) << "this overlay gives files its own device";
    test::TmpfsMount other("size=1m");
    const fsys::path root = overlay.path();
    test::write_file(overlay.lower() / "from-below", "x");
    fsys::create_directories(root / "bound");
    test::write_file(root / "made-here", "x");
    test::write_file(root / "file-bound", "");
    test::write_file(other.path() / "file", "x");
    ASSERT_EQ(::mount(other.path().c_str(), (root / "bound").c_str(), nullptr, MS_BIND, nullptr),
              0);
    ASSERT_EQ(::mount((other.path() / "file").c_str(), (root / "file-bound").c_str(), nullptr,
                      MS_BIND, nullptr),
              0);
    const UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    const auto top = fileops::node_at(fd.get(), "");
    ASSERT_TRUE(top && top->mount);
    struct Case {
        const char* name;
        bool same_mount;
    } cases[] = {
        {"from-below", true}, {"made-here", true}, {"bound", false}, {"file-bound", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto n = fileops::node_at(fd.get(), c.name);
        ASSERT_TRUE(n && n->mount);
        EXPECT_EQ(fileops::same_mount(*n, *top), c.same_mount);
    }
    EXPECT_NE(fileops::node_at(fd.get(), "made-here")->dev, top->dev);
    ::umount2((root / "file-bound").c_str(), MNT_DETACH);
    ::umount2((root / "bound").c_str(), MNT_DETACH);
}

// Where the kernel tells no mount, the device number is all there is, and an
// overlay's files do not share their folder's: it tells two folders apart,
// never a file from its folder.
TEST(MountIdentity, WithoutMountIdsOnlyFoldersAreToldApartByTheirDevice) {
    const auto node = [](mode_t mode, dev_t dev, std::optional<std::uint64_t> mount) {
        fileops::NodeAt n;
        n.mode = mode;
        n.dev = dev;
        n.mount = mount;
        return n;
    };
    struct Case {
        const char* name;
        fileops::NodeAt a, b;
        bool same_mount;
    } cases[] = {
        {"two folders of one device", node(S_IFDIR, 7, {}), node(S_IFDIR, 7, {}), true},
        {"two folders of two devices", node(S_IFDIR, 7, {}), node(S_IFDIR, 8, {}), false},
        {"a file of its layer's device", node(S_IFREG, 8, {}), node(S_IFDIR, 7, {}), true},
        {"mount ids that differ on one device", node(S_IFDIR, 7, 30), node(S_IFDIR, 7, 31), false},
        {"one mount id on two devices", node(S_IFREG, 8, 30), node(S_IFDIR, 7, 30), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fileops::same_mount(c.a, c.b), c.same_mount);
        EXPECT_EQ(fileops::same_mount(c.b, c.a), c.same_mount);
    }
}

}  // namespace
}  // namespace kv
