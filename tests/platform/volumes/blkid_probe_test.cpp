/*
 * Checks what the probe reads from real FAT images, blank files and missing paths, and that the
 * volume source reports the same id. The images are ordinary files made by `mkfs.vfat`, so no
 * device is needed.
 */
#include "platform/volumes/blkid_probe.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/volumes/linux_volume_source.h"
#include "platform/volumes/sysfs_fixture.h"

namespace kv {
namespace {

// A 2 MiB FAT image with the serial 1A2B3C4D (dosfstools comes from the
// setup script).
void make_fat_image(const std::filesystem::path& image, const std::string& label) {
    std::string cmd = "mkfs.vfat -i 1A2B3C4D ";
    if (!label.empty()) cmd += "-n '" + label + "' ";
    // `-C` creates the file, with its size in blocks of 1 KiB: 2048 of them make 2 MiB.
    cmd += "-C '" + image.string() + "' 2048 >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "mkfs.vfat failed (is dosfstools installed?)";
}

TEST(BlkidProbe, AFatImageAnswersItsSerialLabelAndType) {
    test::TempDir dir;
    make_fat_image(dir / "card.img", "CANON");
    const auto ids = probe_filesystem(dir / "card.img");
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->uuid, "1A2B-3C4D");
    EXPECT_EQ(ids->label, "CANON");
    EXPECT_EQ(ids->type, "vfat");
}

TEST(BlkidProbe, FilesWithoutAFilesystemAnswerNothing) {
    test::TempDir dir;
    test::write_file(dir / "zeros.img", std::string(1 << 20, '\0'));
    EXPECT_FALSE(probe_filesystem(dir / "zeros.img"));
    EXPECT_FALSE(probe_filesystem(dir / "missing.img"));
}

TEST(BlkidProbe, TheVolumeSourceReadsTheIdOfAFatImageAsItsDevice) {
    test::VolumeFixture fx;
    fx.block({"sdb", "1", "0"}, "sdb1", 8, 17);
    fx.mount(8, 17, "/", "/media/user/CARD", "vfat", "/dev/sdb1");
    std::filesystem::create_directories(fx.path() / "dev");
    // The image stands in the fixture's own `dev` directory under the name of the mounted
    // partition, where the source looks for the device.
    make_fat_image(fx.path() / "dev" / "sdb1", "");
    LinuxVolumeSource src(fx.roots());
    // The source gives the serial without the hyphen that the probe reports: `1A2B-3C4D` becomes
    // `1A2B3C4D`.
    EXPECT_EQ(src.enumerate(),
              (std::vector<MountedVolume>{{"1A2B3C4D", "", "/media/user/CARD", "sdb1"}}));
}

}  // namespace
}  // namespace kv
