/*
 * Checks which mounts become volumes and where their id and label come from. The tests write a
 * mount table, sysfs entries, udev data and disk links into a VolumeFixture, then hand its roots
 * and a filesystem probe to the source under test. By turns they leave one supplier of the UUID
 * silent, which shows the order: udev, then the links, then the probe. The generation and free
 * space tests use the running system instead.
 */
#include "platform/volumes/linux_volume_source.h"

#include <gtest/gtest.h>

#include "platform/volumes/sysfs_fixture.h"
#include "support/tmpfs_mount.h"

namespace kv {
namespace {

using test::VolumeFixture;

// The partition is passed apart from the disk: block() puts sdb1 below sdb and links it as 8:17.
const VolumeFixture::Disk kUsbReader{"sdb", "1", "0"};

// A probe that finds nothing, so a test that passes it gets an id from udev or the links, or none
// at all.
FilesystemProbe no_probe() {
    return [](const std::filesystem::path&) { return std::optional<FilesystemIds>{}; };
}

TEST(LinuxVolumeSource, TheUdevDatabaseGivesIdAndDecodedLabel) {
    VolumeFixture fx;
    fx.block(kUsbReader, "sdb1", 8, 17);
    fx.mount(8, 17, "/", "/media/user/CARD", "vfat", "/dev/sdb1");
    fx.udev(8, 17,
            {{"ID_FS_UUID", "1A2B-3C4D"},
             {"ID_FS_LABEL", "My_Card"},
             {"ID_FS_LABEL_ENC", "My\\x20Card"},
             {"ID_FS_TYPE", "vfat"}});
    // The links disagree on purpose: udev comes first.
    fx.dev_disk_link("by-uuid", "FFFF-0000", "sdb1");
    // The label comes from the encoded property: \x20 turns into a space, where the plain property
    // has an underscore. The id is the UUID without its dash.
    LinuxVolumeSource src(fx.roots(), no_probe());
    EXPECT_EQ(src.enumerate(),
              (std::vector<MountedVolume>{{"1A2B3C4D", "My Card", "/media/user/CARD", "sdb1"}}));
}

TEST(LinuxVolumeSource, WithoutUdevDataTheDevDiskLinksGiveIdAndLabel) {
    VolumeFixture fx;
    fx.block(kUsbReader, "sdb1", 8, 17);
    fx.mount(8, 17, "/", "/media/user/CARD", "exfat", "/dev/sdb1");
    // This link must be passed over by its target's name. The fixture creates no device nodes, so
    // the match cannot depend on opening the target.
    fx.dev_disk_link("by-uuid", "0000-1111", "sda1");  // another device
    fx.dev_disk_link("by-uuid", "64F2-9A01", "sdb1");
    fx.dev_disk_link("by-label", "EOS\\x20R", "sdb1");
    LinuxVolumeSource src(fx.roots(), no_probe());
    EXPECT_EQ(src.enumerate(),
              (std::vector<MountedVolume>{{"64F29A01", "EOS R", "/media/user/CARD", "sdb1"}}));
}

TEST(LinuxVolumeSource, LastTheFilesystemProbeReadsTheDeviceNode) {
    VolumeFixture fx;
    fx.block(kUsbReader, "sdb1", 8, 17);
    fx.mount(8, 17, "/", "/media/user/CARD", "vfat", "/dev/sdb1");
    std::vector<std::filesystem::path> probed;
    LinuxVolumeSource src(fx.roots(), [&](const std::filesystem::path& p) {
        probed.push_back(p);
        // Each lone E9 byte is not valid UTF-8 and comes out as EF BF BD, while the t between them
        // stays.
        return std::optional<FilesystemIds>(FilesystemIds{"0A0B-0C0D", "\xE9t\xE9", "vfat"});
    });
    const auto volumes = src.enumerate();
    // One call, with the device name put under the fixture's dev root rather than the real /dev.
    EXPECT_EQ(probed, (std::vector<std::filesystem::path>{fx.path() / "dev" / "sdb1"}));
    // A label that is not UTF-8 is shown with replacement characters.
    EXPECT_EQ(volumes, (std::vector<MountedVolume>{
                           {"0A0B0C0D", "\xEF\xBF\xBDt\xEF\xBF\xBD", "/media/user/CARD", "sdb1"}}));
}

TEST(LinuxVolumeSource, AVolumeWithoutAnyUuidIsLeftOut) {
    VolumeFixture fx;
    fx.block(kUsbReader, "sdb1", 8, 17);
    fx.mount(8, 17, "/", "/media/user/CARD", "vfat", "/dev/sdb1");
    fx.udev(8, 17, {{"ID_FS_TYPE", "vfat"}});  // udev knows the device, not its UUID
    LinuxVolumeSource src(fx.roots(), no_probe());
    EXPECT_TRUE(src.enumerate().empty());
}

TEST(LinuxVolumeSource, AnAnonymousDeviceNumberIsResolvedThroughItsSourceName) {
    // FUSE filesystems (exfat-fuse, ntfs-3g) show 0:N in mountinfo.
    VolumeFixture fx;
    fx.block(kUsbReader, "sdb1", 8, 17);
    fx.mount(0, 52, "/", "/media/user/NTFS", "fuseblk", "/dev/sdb1");
    // The udev record is filed under 8:17 while the mount says 0:52, so it is found only by way of
    // the name sdb1. The id is the first eight digits of the UUID, and the label stays empty as
    // nothing supplies one.
    fx.udev(8, 17, {{"ID_FS_UUID", "0123456789ABCDEF"}});
    LinuxVolumeSource src(fx.roots(), no_probe());
    EXPECT_EQ(src.enumerate(),
              (std::vector<MountedVolume>{{"01234567", "", "/media/user/NTFS", "sdb1"}}));
}

TEST(LinuxVolumeSource, AnUnreadableMountTableGivesNoVolumes) {
    VolumeFixture fx;  // no mountinfo written
    LinuxVolumeSource src(fx.roots(), no_probe());
    EXPECT_TRUE(src.enumerate().empty());
}

// The kernel's mount table tells when it changed, so a walk need not list the
// volumes again for every file; a fixture file cannot tell.
TEST(LinuxVolumeSource, TheGenerationMovesOnAMountAndUnmountAndIsUnknownForAFixture) {
    VolumeFixture fx;
    LinuxVolumeSource fixture(fx.roots(), no_probe());
    EXPECT_FALSE(fixture.generation().has_value());

    // Without the fixture's roots the source follows the mount table of the running system.
    LinuxVolumeSource live({}, no_probe());
    const auto before = live.generation();
    ASSERT_TRUE(before.has_value());
    std::optional<std::uint64_t> mounted;
    {
        // The inner scope matters: its end destroys the mount object, and the generation read
        // after it must show the unmount.
        test::TmpfsMount tmpfs("size=1m");
        mounted = live.generation();
        ASSERT_TRUE(mounted.has_value());
        EXPECT_GT(*mounted, *before);
    }
    const auto unmounted = live.generation();
    ASSERT_TRUE(unmounted.has_value());
    // Compared with the value while mounted, not the first one: an unmount moves the number on and
    // never back to an earlier state.
    EXPECT_GT(*unmounted, *mounted);
}

TEST(LinuxVolumeSource, AMountWhoseDeviceVanishedFromSysfsIsNotListed) {
    VolumeFixture fx;
    fx.mount(8, 33, "/", "/media/user/PULLED", "vfat", "/dev/sdc1");  // no sysfs entry
    // The UUID is known here, so the missing sysfs entry alone keeps the volume out.
    fx.udev(8, 33, {{"ID_FS_UUID", "1111-2222"}});
    LinuxVolumeSource src(fx.roots(), no_probe());
    EXPECT_TRUE(src.enumerate().empty());
}

TEST(LinuxVolumeSource, FreeSpaceIsTheStatvfsOfTheRoot) {
    test::TempDir dir;
    LinuxVolumeSource src;
    const auto figures = src.free_space(dir.path());
    ASSERT_TRUE(figures);
    EXPECT_GT(figures->total, 0u);
    // Blocks reserved for root count as free but not as available, so the two may differ.
    EXPECT_LE(figures->available, figures->free);
    EXPECT_LE(figures->free, figures->total);
    EXPECT_FALSE(src.free_space(dir / "missing"));
}

}  // namespace
}  // namespace kv
