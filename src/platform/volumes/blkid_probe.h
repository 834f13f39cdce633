// Reads a filesystem's UUID, label and type from its superblock with
// libblkid. Needs read access to the device (usually root or the "disk"
// group), which is why the volume source asks udev first.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kv {

struct FilesystemIds {
    std::optional<std::string> uuid;   // "1A2B-3C4D", "3e6be9de-8139-...", ...
    std::optional<std::string> label;  // raw bytes as stored
    std::optional<std::string> type;   // "vfat", "exfat", "ext4", ...

    bool operator==(const FilesystemIds&) const = default;
};

// The ids of the filesystem on a block device or in an image file; nothing
// when the file cannot be opened or holds no single recognisable filesystem.
std::optional<FilesystemIds> probe_filesystem(const std::filesystem::path& device);

}  // namespace kv
