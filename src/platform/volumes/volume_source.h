// Where the removable-volume backend learns which removable volumes are
// mounted: their stable ids, labels and mount points, and their free space.
//
// Contract:
//  - `enumerate` never fails: a source it cannot read gives fewer (or no)
//    volumes. The list is ordered by mount point (byte order) and holds each
//    volume once. A volume stays in the list while it is mounted and its
//    device exists; the backend treats "no longer listed" as "pulled".
//  - `free_space` answers nothing when the system cannot report the figures.
//  - `generation` changes whenever the list `enumerate` gives may have
//    changed (a mount or unmount); nothing when the source cannot tell, and
//    then callers enumerate again whenever they need a fresh picture.
//
// Threads: implementations are safe to call from any thread, concurrently;
// they keep no state between calls except what a test fake is told.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kv {

struct MountedVolume {
    // Eight upper-case hexadecimal digits, the same for the same card on
    // every run (it keys the copy ledger).
    std::string id;
    // As the filesystem stores it, made valid UTF-8 (U+FFFD for invalid
    // bytes); may be empty or blank.
    std::string label;
    // The mount point, where the volume's files are read.
    std::filesystem::path root;
    // The kernel's name of the block device ("sdb1", "mmcblk0p1"), shown in
    // the device name in place of a drive letter.
    std::string device_name;

    bool operator==(const MountedVolume&) const = default;
};

// Byte counts of one mounted filesystem.
struct SpaceFigures {
    std::uint64_t available = 0;  // free to the calling user
    std::uint64_t total = 0;
    std::uint64_t free = 0;  // free in all, the reserve included

    bool operator==(const SpaceFigures&) const = default;
};

class VolumeSource {
  public:
    virtual ~VolumeSource() = default;
    virtual std::vector<MountedVolume> enumerate() = 0;
    virtual std::optional<SpaceFigures> free_space(const std::filesystem::path& root) = 0;
    virtual std::optional<std::uint64_t> generation() { return std::nullopt; }
};

// statvfs(2) of a path: nothing when the call fails.
std::optional<SpaceFigures> statvfs_figures(const std::filesystem::path& path);

}  // namespace kv
