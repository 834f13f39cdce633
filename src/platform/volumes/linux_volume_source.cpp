/*
 * Turns the mount table into the list of removable volumes. enumerate parses the table, follows
 * each mount to its block device in sysfs, keeps one mount per eligible device number and then
 * identifies each kept device from the udev database, the /dev/disk links or the probe, in that
 * order. A lookup that fails on the way yields an empty result, so an odd mount drops out without
 * ending the listing. generation works apart from this, with one descriptor on the table and a
 * counter, both guarded by watch_mutex_.
 */
#include "platform/volumes/linux_volume_source.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>
#include <system_error>

#include "platform/volumes/mountinfo.h"
#include "platform/volumes/volume_text.h"

namespace kv {

namespace fs = std::filesystem;

std::optional<SpaceFigures> statvfs_figures(const fs::path& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    // Block counts are in units of f_frsize, with f_bsize standing in when that is zero: 1000
    // blocks of 4096 bytes are 4096000 bytes. The counts are widened to 64 bits before the
    // product, so large disks do not overflow.
    const auto unit = static_cast<std::uint64_t>(st.f_frsize ? st.f_frsize : st.f_bsize);
    return SpaceFigures{static_cast<std::uint64_t>(st.f_bavail) * unit,
                        static_cast<std::uint64_t>(st.f_blocks) * unit,
                        static_cast<std::uint64_t>(st.f_bfree) * unit};
}

namespace {

// Reads to the end of the stream and does not ask for the size first, because files in /proc and
// sysfs do not report their real length. An empty file gives an empty string; nothing means it
// could not be opened.
std::optional<std::string> read_small_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A sysfs attribute without its trailing new line.
std::string attribute(const fs::path& p) {
    // A missing attribute reads as empty, so it matches none of the values inspect compares with
    // and parse_device_number rejects it.
    std::string v = read_small_file(p).value_or("");
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ' || v.back() == '\r')) v.pop_back();
    return v;
}

// The ordering makes this a map key in enumerate. The text form, such as "8:17", is both the entry
// name under sysfs dev/block and, after a "b", the file name in the udev database.
struct DeviceNumber {
    unsigned major = 0;
    unsigned minor = 0;
    auto operator<=>(const DeviceNumber&) const = default;
    std::string text() const { return std::to_string(major) + ":" + std::to_string(minor); }
};

std::optional<DeviceNumber> parse_device_number(std::string_view s) {
    const auto colon = s.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == s.size()) return std::nullopt;
    DeviceNumber n;
    for (char c : s.substr(0, colon)) {
        if (c < '0' || c > '9') return std::nullopt;
        n.major = n.major * 10 + static_cast<unsigned>(c - '0');
    }
    for (char c : s.substr(colon + 1)) {
        if (c < '0' || c > '9') return std::nullopt;
        n.minor = n.minor * 10 + static_cast<unsigned>(c - '0');
    }
    return n;
}

struct BlockDevice {
    std::string name;  // the partition's (or unpartitioned disk's) kernel name
    bool eligible = false;
};

// What sysfs says of the device behind a mount.
BlockDevice inspect(const fs::path& sysfs, const DeviceNumber& dev, const std::string& fs_type) {
    std::error_code ec;
    // The entry is a symbolic link into the device tree, where a partition's folder lies inside
    // its disk's: 8:17 may resolve to ".../block/sdb/sdb1", whose parent "sdb" holds the removable
    // flag. Without canonical, parent_path would give dev/block instead.
    const fs::path node = fs::canonical(sysfs / "dev" / "block" / dev.text(), ec);
    if (ec) return {};
    const bool partition = fs::exists(node / "partition", ec);
    const fs::path disk = partition ? node.parent_path() : node;
    const std::string name = node.filename().string();
    const std::string disk_name = disk.filename().string();
    const std::string type = attribute(disk / "device" / "type");

    // Optical drives call themselves removable, but a disc is not a card.
    const bool optical =
        disk_name.starts_with("sr") || type == "5" || fs_type == "iso9660" || fs_type == "udf";
    // Has to come before the removable test, which an optical drive would pass. The filesystem
    // type alone is enough, so an iso9660 image on a USB stick is turned away too.
    if (optical) return {name, false};
    if (attribute(disk / "removable") == "1") return {name, true};
    // The MMC driver marks SD slots as fixed; an SD card is still a card,
    // while eMMC ("MMC") is the machine's own storage.
    if (disk_name.starts_with("mmcblk") && type == "SD") return {name, true};
    return {name, false};
}

std::optional<DeviceNumber> device_of(const MountEntry& m, const fs::path& sysfs) {
    // Major 0 marks an anonymous number, which has no block device of its own in sysfs.
    if (m.major != 0) return DeviceNumber{m.major, m.minor};
    // Anonymous device numbers (fuseblk): find the device by the source's name.
    if (!m.source.starts_with("/dev/")) return std::nullopt;
    const std::string name = fs::path(m.source).filename().string();
    if (name.empty()) return std::nullopt;
    return parse_device_number(attribute(sysfs / "class" / "block" / name / "dev"));
}

// Mounts of one device: the whole filesystem first, then the shortest mount
// point, then byte order.
bool better_mount(const MountEntry& a, const MountEntry& b) {
    // A bind mount of a subfolder has a root such as "/DCIM"; preferring "/" keeps the listed
    // volume from showing only part of the card, even when the subfolder's mount point is shorter.
    const bool ra = a.root == "/", rb = b.root == "/";
    if (ra != rb) return ra;
    const auto la = a.mount_point.native().size(), lb = b.mount_point.native().size();
    if (la != lb) return la < lb;
    return a.mount_point.native() < b.mount_point.native();
}

struct Identity {
    std::string uuid;
    std::string label;
};

// Takes the properties from the "E:" lines of the device's record. No UUID means no identity at
// all, even if a label is there, so that enumerate goes on to the next source.
std::optional<Identity> from_udev(const fs::path& udev_data, const DeviceNumber& dev) {
    const auto text = read_small_file(udev_data / ("b" + dev.text()));
    if (!text) return std::nullopt;
    std::map<std::string, std::string> env;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("E:")) continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        // Splits at the first '=', so a value may contain more of them. In
        // "E:ID_FS_UUID=1A2B-3C4D" the sign is at 12, and the key is the 10 characters from
        // position 2.
        env[line.substr(2, eq - 2)] = line.substr(eq + 1);
    }
    const auto uuid = env.find("ID_FS_UUID");
    if (uuid == env.end() || uuid->second.empty()) return std::nullopt;
    Identity id{uuid->second, {}};
    // The encoded label comes first because its escapes give back the exact bytes, while udev
    // replaces unsafe characters in the plain one.
    if (auto enc = env.find("ID_FS_LABEL_ENC"); enc != env.end())
        id.label = decode_hex_escapes(enc->second);
    else if (auto plain = env.find("ID_FS_LABEL"); plain != env.end())
        id.label = plain->second;
    return id;
}

// The name of the link in `folder` that points at the device `name`.
std::optional<std::string> link_to(const fs::path& folder, const std::string& name) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        // Each entry has its own error code, so one unreadable link is skipped while an error in
        // ec ends the walk.
        std::error_code lec;
        const fs::path target = fs::read_symlink(it->path(), lec);
        // Targets are usually relative, such as "../../sdb1", so only the last component is
        // compared.
        if (!lec && target.filename() == name)
            return decode_hex_escapes(it->path().filename().string());
    }
    return std::nullopt;
}

std::optional<Identity> from_dev_disk(const fs::path& dev_disk, const std::string& name) {
    auto uuid = link_to(dev_disk / "by-uuid", name);
    if (!uuid) return std::nullopt;
    return Identity{*uuid, link_to(dev_disk / "by-label", name).value_or("")};
}

}  // namespace

LinuxVolumeSource::LinuxVolumeSource(LinuxVolumeRoots roots, FilesystemProbe probe)
    : roots_(std::move(roots)), probe_(std::move(probe)) {}

LinuxVolumeSource::~LinuxVolumeSource() {
    if (watch_fd_ >= 0) ::close(watch_fd_);
}

std::optional<std::uint64_t> LinuxVolumeSource::generation() {
    // The lock covers the poll as well as the counter: a poll uses up the pending change, so it
    // and the increment must stay together.
    std::lock_guard g(watch_mutex_);
    if (watch_fd_ == -2) {
        watch_fd_ = ::open(roots_.mountinfo.c_str(), O_RDONLY | O_CLOEXEC);
        struct statfs sf {};
        // A regular file would never signal a change, and the count would stand still as if
        // nothing had been mounted. Answering nothing makes callers enumerate again.
        if (watch_fd_ >= 0 && (::fstatfs(watch_fd_, &sf) != 0 || sf.f_type != PROC_SUPER_MAGIC)) {
            ::close(watch_fd_);
            watch_fd_ = -1;
        }
        if (watch_fd_ < 0) watch_fd_ = -1;
    }
    if (watch_fd_ < 0) return std::nullopt;
    // The kernel flags a descriptor of the mount table with POLLPRI once per
    // change since its last poll; poll itself re-arms it.
    pollfd p{watch_fd_, POLLPRI, 0};
    const int n = ::poll(&p, 1, 0);
    if (n < 0) return std::nullopt;
    // One call adds at most one, however many mounts changed since the last, so the number tells
    // that something changed, not how much.
    if (n > 0 && (p.revents & (POLLPRI | POLLERR))) ++changes_;
    return changes_;
}

std::vector<MountedVolume> LinuxVolumeSource::enumerate() {
    const auto text = read_small_file(roots_.mountinfo);
    if (!text) return {};

    struct Candidate {
        MountEntry mount;
        std::string name;
    };
    // Keyed by device number, so bind mounts of one filesystem meet in one entry. Only the mount
    // is replaced by a better one, since the kernel name belongs to the device and stays the same.
    std::map<DeviceNumber, Candidate> chosen;
    for (auto& m : parse_mountinfo(*text)) {
        const auto dev = device_of(m, roots_.sysfs);
        if (!dev) continue;
        const BlockDevice bd = inspect(roots_.sysfs, *dev, m.fs_type);
        if (!bd.eligible) continue;
        auto it = chosen.find(*dev);
        if (it == chosen.end())
            chosen.emplace(*dev, Candidate{std::move(m), bd.name});
        else if (better_mount(m, it->second.mount))
            it->second.mount = std::move(m);
    }

    std::vector<MountedVolume> out;
    for (const auto& [dev, c] : chosen) {
        std::optional<Identity> id = from_udev(roots_.udev_data, dev);
        if (!id) id = from_dev_disk(roots_.dev_disk, c.name);
        // The probe comes last because it needs read access to the device node. An empty function
        // switches it off.
        if (!id && probe_) {
            if (auto ids = probe_(roots_.dev / c.name); ids && ids->uuid)
                id = Identity{*ids->uuid, ids->label.value_or("")};
        }
        if (!id) continue;
        const auto vid = volume_id_from_uuid(id->uuid);
        if (!vid) continue;
        out.push_back(MountedVolume{*vid, lossy_utf8(id->label), c.mount.mount_point, c.name});
    }
    // The map yields devices in number order, so the mount-point order promised by VolumeSource
    // has to be made here.
    std::sort(out.begin(), out.end(), [](const MountedVolume& a, const MountedVolume& b) {
        return a.root.native() < b.root.native();
    });
    return out;
}

std::optional<SpaceFigures> LinuxVolumeSource::free_space(const fs::path& root) {
    return statvfs_figures(root);
}

}  // namespace kv
