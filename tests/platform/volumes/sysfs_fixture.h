// Builds the files a Linux volume source reads (mountinfo, sysfs, the udev
// database, /dev/disk links) in a temporary folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/volumes/linux_volume_source.h"
#include "support/support.h"

namespace kv::test {

class VolumeFixture {
  public:
    struct Disk {
        std::string name;         // "sdb", "mmcblk0", "sr0"
        std::string removable;    // content of `removable` ("1", "0")
        std::string device_type;  // content of device/type ("0", "5", "SD", "MMC"); "" for none
    };

    VolumeFixture() { std::filesystem::create_directories(dir_.path() / "sys" / "dev" / "block"); }

    LinuxVolumeRoots roots() const {
        return {dir_ / "mountinfo", dir_ / "sys", dir_ / "udev", dir_ / "disk", dir_ / "dev"};
    }
    const std::filesystem::path& path() const { return dir_.path(); }

    // One mountinfo line: "<id> 1 <maj>:<min> <root> <mount point> rw,relatime shared:1 - <type>
    // <source> rw". Paths are written as given (escapes included).
    void mount(unsigned major, unsigned minor, const std::string& root,
               const std::string& mount_point, const std::string& type, const std::string& source) {
        const std::string id = std::to_string(++next_id_);
        lines_ += id + " 1 " + std::to_string(major) + ":" + std::to_string(minor) + " " + root +
                  " " + mount_point + " rw,relatime shared:" + id + " - " + type + " " + source +
                  " rw\n";
        write_file(dir_ / "mountinfo", lines_);
    }
    void raw_mountinfo(const std::string& text) {
        lines_ += text;
        write_file(dir_ / "mountinfo", lines_);
    }

    // A disk and, when `partition` is not empty, one partition of it with
    // the device number; sysfs dev/block/<maj>:<min> and class/block/<name>
    // point at the partition (or the disk).
    void block(const Disk& disk, const std::string& partition, unsigned major, unsigned minor) {
        const auto disk_dir = dir_ / "sys" / "devices" / "bus" / "block" / disk.name;
        std::filesystem::create_directories(disk_dir);
        write_file(disk_dir / "removable", disk.removable + "\n");
        if (!disk.device_type.empty())
            write_file(disk_dir / "device" / "type", disk.device_type + "\n");
        auto node = disk_dir;
        if (!partition.empty()) {
            node = disk_dir / partition;
            write_file(node / "partition", "1\n");
        }
        const std::string num = std::to_string(major) + ":" + std::to_string(minor);
        write_file(node / "dev", num + "\n");
        link(node, dir_ / "sys" / "dev" / "block" / num);
        std::filesystem::create_directories(dir_ / "sys" / "class" / "block");
        link(node, dir_ / "sys" / "class" / "block" / node.filename());
    }

    // /run/udev/data/b<maj>:<min> with the given E: properties.
    void udev(unsigned major, unsigned minor,
              const std::vector<std::pair<std::string, std::string>>& env) {
        std::string text = "S:disk/by-id/usb-fixture\nI:123456\n";
        for (const auto& [k, v] : env) text += "E:" + k + "=" + v + "\n";
        text += "G:systemd\n";
        write_file(dir_ / "udev" / ("b" + std::to_string(major) + ":" + std::to_string(minor)),
                   text);
    }

    // /dev/disk/<folder>/<link> -> ../../<device>
    void dev_disk_link(const std::string& folder, const std::string& link_name,
                       const std::string& device) {
        std::filesystem::create_directories(dir_ / "disk" / folder);
        std::filesystem::create_symlink("../../" + device, dir_ / "disk" / folder / link_name);
    }

  private:
    static void link(const std::filesystem::path& target, const std::filesystem::path& at) {
        std::filesystem::create_directories(at.parent_path());
        std::filesystem::create_symlink(target, at);
    }

    TempDir dir_;
    std::string lines_;
    int next_id_ = 20;
};

}  // namespace kv::test
