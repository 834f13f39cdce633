/*
 * Feeds mount table text to the parser and compares whole entries. Lines that cannot be read are
 * skipped without ending the parse, and empty input gives an empty list.
 */
#include "platform/volumes/mountinfo.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(Mountinfo, EntriesCarryDeviceRootMountPointTypeAndSource) {
    const std::string text =
        "22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
        "36 22 8:17 / /media/user/My\\040Card rw,nosuid shared:40 master:2 - vfat /dev/sdb1 "
        "rw,uid=1000\n"
        "37 22 8:17 /DCIM /mnt/bind rw - vfat /dev/sdb1 rw\n"
        "40 22 0:52 / /media/user/NTFS rw - fuseblk /dev/sdc1 rw,user_id=0\n"
        "garbage line\n"
        "41 22 0:5 / /proc rw - proc\n";  // too few fields
    const auto entries = parse_mountinfo(text);
    // Six lines give four entries. The good lines carry one, two or no optional fields before the
    // lone dash, so type and source cannot be found by a fixed column.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0], (MountEntry{254, 0, "/", "/", "ext4", "/dev/vda"}));
    EXPECT_EQ(entries[1], (MountEntry{8, 17, "/", "/media/user/My Card", "vfat", "/dev/sdb1"}));
    EXPECT_EQ(entries[2], (MountEntry{8, 17, "/DCIM", "/mnt/bind", "vfat", "/dev/sdb1"}));
    EXPECT_EQ(entries[3], (MountEntry{0, 52, "/", "/media/user/NTFS", "fuseblk", "/dev/sdc1"}));
}

TEST(Mountinfo, AnEmptyFileHasNoEntries) {
    EXPECT_TRUE(parse_mountinfo("").empty());
    EXPECT_TRUE(parse_mountinfo("\n\n").empty());
}

}  // namespace
}  // namespace kv
