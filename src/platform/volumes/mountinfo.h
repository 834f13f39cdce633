// A reader of /proc/self/mountinfo (proc(5)): one entry per mount.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

struct MountEntry {
    unsigned major = 0;  // field 3; 0 for anonymous devices (fuseblk, btrfs)
    unsigned minor = 0;
    std::string root;                   // the mounted folder of the filesystem ("/" for all of it)
    std::filesystem::path mount_point;  // escapes decoded
    std::string fs_type;
    std::string source;  // "/dev/sdb1", "tmpfs", ...; escapes decoded

    bool operator==(const MountEntry&) const = default;
};

// Entries in file order. Lines that do not have the documented shape are
// left out.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

}  // namespace kv
