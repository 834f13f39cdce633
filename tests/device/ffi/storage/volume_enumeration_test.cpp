// The removable volumes of a Linux system, read from fixture files, as the
// storage backend lists them.
#include <gtest/gtest.h>

#include "device/ffi/storage/storage_backend.h"
#include "platform/volumes/linux_volume_source.h"
#include "platform/volumes/sysfs_fixture.h"

namespace kv {
namespace {

using test::VolumeFixture;

// Builds fake Linux systems out of mount, block device and udev records, runs the storage backend
// over them and compares the id, name and mount point of each listed volume with a table. Each row
// gets its own fixture, which a volume source reads through the fixture's roots. Devices and
// volumes come from two separate backend calls and are joined by index, so both must list in the
// same order. A second test puts one file system id under other devices and mount points and
// expects the same card id each time.
struct Listed {
    std::string id, name;
    std::filesystem::path root;
    bool operator==(const Listed&) const = default;
};

// Googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Listed; without it a failed comparison would print raw bytes.
std::ostream& operator<<(std::ostream& os, const Listed& l) {
    return os << "{" << l.id << ", " << l.name << ", " << l.root << "}";
}

const VolumeFixture::Disk kSystemDisk{"vda", "0", ""};
const VolumeFixture::Disk kFixedSata{"sda", "0", "0"};
const VolumeFixture::Disk kUsbReader{"sdb", "1", "0"};
const VolumeFixture::Disk kUsbStick{"sdc", "1", "0"};
const VolumeFixture::Disk kOptical{"sr0", "1", "5"};
// This slot and the eMMC below both carry "0" as their second field, yet the first is listed and
// the second is not, so that field alone cannot decide. The optical drive shows the reverse: a "1"
// that is still left out.
const VolumeFixture::Disk kSdSlot{"mmcblk0", "0", "SD"};
const VolumeFixture::Disk kEmmc{"mmcblk1", "0", "MMC"};

// A background of mounts that no row expects in its result: a whole disk mounted without a
// partition, and two mounts that have no block device behind them.
void system_mounts(VolumeFixture& fx) {
    fx.block(kSystemDisk, "", 254, 0);
    fx.mount(254, 0, "/", "/", "ext4", "/dev/vda");
    fx.udev(254, 0, {{"ID_FS_UUID", "aaaaaaaa-0000-0000-0000-000000000000"}});
    fx.mount(0, 25, "/", "/run", "tmpfs", "tmpfs");
    fx.mount(0, 5, "/", "/proc", "proc", "proc");
}

struct Row {
    const char* what;
    std::function<void(VolumeFixture&)> build;
    std::vector<Listed> expected;
};

TEST(VolumeEnumeration, RemovableVolumesAreListedFromTheSystemsFiles) {
    // The row without volumes has to stay first, because the log check after the loop reads the
    // first captured line and expects a count of 0.
    const Row rows[] = {
        {"no removable mount", [](VolumeFixture& fx) { system_mounts(fx); }, {}},
        {"a USB card reader partition with a FAT serial",
         [](VolumeFixture& fx) {
             system_mounts(fx);
             fx.block(kUsbReader, "sdb1", 8, 17);
             fx.mount(8, 17, "/", "/media/user/EOS", "vfat", "/dev/sdb1");
             // The id is the UUID without its hyphen, 1A2B-3C4D to 1A2B3C4D, and the name is the
             // label followed by the partition in brackets.
             fx.udev(8, 17, {{"ID_FS_UUID", "1A2B-3C4D"}, {"ID_FS_LABEL_ENC", "EOS"}});
         },
         {{"1A2B3C4D", "EOS (sdb1)", "/media/user/EOS"}}},
        {"a fixed disk, an optical drive and a bind-mount duplicate left out",
         [](VolumeFixture& fx) {
             system_mounts(fx);
             fx.block(kFixedSata, "sda1", 8, 1);
             fx.mount(8, 1, "/", "/data", "ext4", "/dev/sda1");
             fx.udev(8, 1, {{"ID_FS_UUID", "bbbbbbbb-1111-2222-3333-444444444444"}});
             fx.block(kOptical, "", 11, 0);
             fx.mount(11, 0, "/", "/media/user/DISC", "iso9660", "/dev/sr0");
             fx.udev(11, 0, {{"ID_FS_UUID", "2023-01-01-00-00-00-00"}});
             fx.block(kUsbReader, "sdb1", 8, 17);
             // This mount comes first and "/a" also sorts first, so leaving it out must rest on
             // its root "/DCIM" not being "/". Of the two whole mounts that follow, one entry
             // remains.
             fx.mount(8, 17, "/DCIM", "/a", "vfat", "/dev/sdb1");  // bind of a sub-folder
             fx.mount(8, 17, "/", "/media/user/CARD", "vfat", "/dev/sdb1");
             fx.mount(8, 17, "/", "/media/user/CARD-again", "vfat", "/dev/sdb1");
             fx.udev(8, 17, {{"ID_FS_UUID", "5E6F-7A8B"}, {"ID_FS_LABEL_ENC", "CARD"}});
         },
         {{"5E6F7A8B", "CARD (sdb1)", "/media/user/CARD"}}},
        {"an SD card on an mmcblk slot included, eMMC not; ordered by mount point",
         [](VolumeFixture& fx) {
             system_mounts(fx);
             // ZED is added before ALPHA and has the smaller id, 0C0D0E0F against AAAA0001, so the
             // expected order can come neither from insertion nor from the id.
             fx.block(kSdSlot, "mmcblk0p1", 179, 1);
             fx.mount(179, 1, "/", "/media/user/ZED", "exfat", "/dev/mmcblk0p1");
             fx.udev(179, 1, {{"ID_FS_UUID", "0C0D-0E0F"}, {"ID_FS_LABEL_ENC", "ZED"}});
             fx.block(kEmmc, "mmcblk1p2", 179, 34);
             fx.mount(179, 34, "/", "/home", "ext4", "/dev/mmcblk1p2");
             fx.udev(179, 34, {{"ID_FS_UUID", "cccccccc-0000-0000-0000-000000000000"}});
             fx.block(kUsbStick, "sdc1", 8, 33);
             fx.mount(8, 33, "/", "/media/user/ALPHA", "vfat", "/dev/sdc1");
             fx.udev(8, 33, {{"ID_FS_UUID", "AAAA-0001"}, {"ID_FS_LABEL_ENC", "ALPHA"}});
         },
         {{"AAAA0001", "ALPHA (sdc1)", "/media/user/ALPHA"},
          {"0C0D0E0F", "ZED (mmcblk0p1)", "/media/user/ZED"}}},
        {"a mount point with escaped spaces",
         [](VolumeFixture& fx) {
             fx.block(kUsbReader, "sdb1", 8, 17);
             // Mount tables write a blank as octal \040, always three digits, so \0402 is a blank
             // followed by the digit 2 and the path ends in two blanks and "2". The label below
             // uses the hexadecimal form \x20 instead.
             fx.mount(8, 17, "/", "/media/user/My\\040Card\\040\\0402", "vfat", "/dev/sdb1");
             fx.udev(8, 17, {{"ID_FS_UUID", "1A2B-3C4D"}, {"ID_FS_LABEL_ENC", "My\\x20Card"}});
         },
         {{"1A2B3C4D", "My Card (sdb1)", "/media/user/My Card  2"}}},
        {"an ext4 UUID gives its first eight digits",
         [](VolumeFixture& fx) {
             fx.block(kUsbStick, "sdc1", 8, 33);
             fx.mount(8, 33, "/", "/media/user/linux", "ext4", "/dev/sdc1");
             // The hyphens and the length differ from a FAT serial, but the id keeps the same
             // shape: 3e6be9de becomes 3E6BE9DE and the rest is dropped.
             fx.udev(8, 33,
                     {{"ID_FS_UUID", "3e6be9de-8139-11d1-9106-a43f08d823a6"},
                      {"ID_FS_LABEL_ENC", "linux"}});
         },
         {{"3E6BE9DE", "linux (sdc1)", "/media/user/linux"}}},
        {"a blank label",
         [](VolumeFixture& fx) {
             fx.block(kUsbReader, "sdb1", 8, 17);
             fx.mount(8, 17, "/", "/media/user/1A2B-3C4D", "vfat", "/dev/sdb1");
             // Three escaped blanks decode and trim to nothing, which has to give the same "SD
             // Card" name as a missing label.
             fx.udev(8, 17, {{"ID_FS_UUID", "1A2B-3C4D"}, {"ID_FS_LABEL_ENC", "\\x20\\x20\\x20"}});
         },
         {{"1A2B3C4D", "SD Card (sdb1)", "/media/user/1A2B-3C4D"}}},
        {"no label at all",
         [](VolumeFixture& fx) {
             fx.block(kUsbReader, "sdb1", 8, 17);
             fx.mount(8, 17, "/", "/media/user/x", "vfat", "/dev/sdb1");
             fx.udev(8, 17, {{"ID_FS_UUID", "1A2B-3C4D"}});
         },
         {{"1A2B3C4D", "SD Card (sdb1)", "/media/user/x"}}},
        {"a label with blanks around it",
         [](VolumeFixture& fx) {
             fx.block(kUsbReader, "sdb1", 8, 17);
             fx.mount(8, 17, "/", "/media/user/Canon", "vfat", "/dev/sdb1");
             fx.udev(8, 17,
                     {{"ID_FS_UUID", "1A2B-3C4D"}, {"ID_FS_LABEL_ENC", "\\x20Canon\\x20\\x09"}});
         },
         {{"1A2B3C4D", "Canon (sdb1)", "/media/user/Canon"}}},
    };

    test::LogCapture log;
    for (const auto& row : rows) {
        VolumeFixture fx;
        row.build(fx);
        // The lookup passed here answers nothing for each path, so the expected ids can come only
        // from the udev records of the fixture.
        StorageBackend backend(std::make_shared<LinuxVolumeSource>(
            fx.roots(),
            [](const std::filesystem::path&) { return std::optional<FilesystemIds>{}; }));
        const auto devices = backend.list_devices();
        ASSERT_TRUE(devices) << row.what;
        const auto volumes = backend.enumerate_removable_volumes();
        // Checked before the loop because volumes is indexed with the positions of devices.
        ASSERT_EQ(volumes.size(), devices->size()) << row.what;
        std::vector<Listed> got;
        for (std::size_t i = 0; i < devices->size(); ++i) {
            const DeviceInfo& d = (*devices)[i];
            got.push_back({d.id, d.name, volumes[i].root});
            EXPECT_EQ(d.kind, DeviceKind::Storage) << row.what;
            EXPECT_EQ(d.source, DeviceSource::Storage) << row.what;
            // Expected for each listed volume, the card in the mmcblk slot included.
            EXPECT_EQ(d.transport, Transport::Usb) << row.what;
            EXPECT_EQ(d.connection_status, ConnectionStatus::Connected) << row.what;
            EXPECT_FALSE(d.is_locked) << row.what;
            EXPECT_FALSE(d.requires_user_trust) << row.what;
        }
        EXPECT_EQ(got, row.expected) << row.what;
    }
    const auto lines = log.with_message("storage: enumerated removable volumes");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().level, log::Level::Debug);
    EXPECT_EQ(lines.front().target, "kestrovan_lib::device::ffi::storage");
    EXPECT_EQ(*lines.front().field("count"), "0");
}

// The first two entries are identical and stand for two runs; the third changes disk, partition,
// minor number and mount point and keeps only the UUID.
TEST(VolumeEnumeration, TheIdOfACardIsTheSameAcrossRunsDevicesAndMountPoints) {
    // The ledger is keyed by it: reinserting the card elsewhere must not
    // make it a new device.
    std::vector<std::string> ids;
    for (const auto& [disk, part, minor, mount_point] :
         {std::tuple{kUsbReader, "sdb1", 17u, "/media/user/EOS"},
          std::tuple{kUsbReader, "sdb1", 17u, "/media/user/EOS"},
          std::tuple{kUsbStick, "sdc1", 33u, "/run/media/other/EOS1"}}) {
        VolumeFixture fx;
        fx.block(disk, part, 8, minor);
        fx.mount(8, minor, "/", mount_point, "vfat", std::string("/dev/") + part);
        fx.udev(8, minor, {{"ID_FS_UUID", "1A2B-3C4D"}});
        StorageBackend backend(std::make_shared<LinuxVolumeSource>(fx.roots()));
        const auto devices = backend.list_devices();
        ASSERT_TRUE(devices && devices->size() == 1);
        ids.push_back(devices->front().id);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"1A2B3C4D", "1A2B3C4D", "1A2B3C4D"}));
}

}  // namespace
}  // namespace kv
