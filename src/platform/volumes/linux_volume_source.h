// The volume source of a Linux system: the mounts of /proc/self/mountinfo
// whose block device is a removable disk (a USB card reader or stick with
// sysfs `removable` = 1, or an SD card on an mmcblk slot), optical drives
// excepted.
//
// For each mounted device, in order:
//  - the device: the mount's major:minor, or for an anonymous one (fuseblk)
//    the kernel name of its "/dev/<name>" source looked up in sysfs;
//  - sysfs dev/block/<maj>:<min> gives the partition and, through its
//    `partition` file, the disk whose `removable` and `device/type` decide;
//  - a device mounted several times (bind mounts) is listed once, at the
//    mount of its whole filesystem ("/"), else the shortest mount point;
//  - id and label: the udev database (b<maj>:<min>, ID_FS_UUID and
//    ID_FS_LABEL_ENC/ID_FS_LABEL), else the /dev/disk/by-uuid and by-label
//    links, else the filesystem probe of /dev/<name>; a device without a
//    UUID is left out.
// Every root is a constructor parameter, so tests run on fixture trees.
//
// Threads: holds only its configuration; safe from any thread.
#pragma once

#include <filesystem>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/volumes/blkid_probe.h"
#include "platform/volumes/volume_source.h"

namespace kv {

struct LinuxVolumeRoots {
    std::filesystem::path mountinfo = "/proc/self/mountinfo";
    std::filesystem::path sysfs = "/sys";
    std::filesystem::path udev_data = "/run/udev/data";
    std::filesystem::path dev_disk = "/dev/disk";  // holds by-uuid/ and by-label/
    std::filesystem::path dev = "/dev";            // device nodes for the probe
};

using FilesystemProbe = std::function<std::optional<FilesystemIds>(const std::filesystem::path&)>;

class LinuxVolumeSource final : public VolumeSource {
  public:
    explicit LinuxVolumeSource(LinuxVolumeRoots roots = {},
                               FilesystemProbe probe = probe_filesystem);
    ~LinuxVolumeSource() override;
    LinuxVolumeSource(const LinuxVolumeSource&) = delete;
    LinuxVolumeSource& operator=(const LinuxVolumeSource&) = delete;

    std::vector<MountedVolume> enumerate() override;
    std::optional<SpaceFigures> free_space(const std::filesystem::path& root) override;
    // Counts the mount-table changes the kernel reports on the mountinfo file
    // (poll(2) with POLLPRI, without waiting); nothing when that file is not
    // the kernel's (a fixture) or cannot be opened.
    std::optional<std::uint64_t> generation() override;

  private:
    LinuxVolumeRoots roots_;
    FilesystemProbe probe_;
    // The one state kept between calls: the watched mountinfo descriptor and
    // the changes seen on it.
    std::mutex watch_mutex_;
    int watch_fd_ = -2;  // -2: not opened yet; -1: cannot be watched
    std::uint64_t changes_ = 0;
};

}  // namespace kv
