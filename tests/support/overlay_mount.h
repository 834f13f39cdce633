// An overlay mounted for one test (needs root, which CI has), as a live
// system with persistence or an overlay root has one: its upper layer on a
// tmpfs of its own, its lower layer a folder on the disk the temporary
// folder is on. With the layers on two filesystems and `xino=off` (the
// default of Debian's kernel), the overlay's folders report the overlay's device number and
// its files their layer's.
#pragma once

#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/tmpfs_mount.h"

namespace kv::test {

class OverlayMount {
  public:
    OverlayMount() : upper_("size=64m") {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kvoverlay-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        base_ = tmpl;
        std::filesystem::create_directories(lower());
        std::filesystem::create_directories(base_ / "merged");
        std::filesystem::create_directories(upper_.path() / "upper");
        std::filesystem::create_directories(upper_.path() / "work");
        const std::string options =
            "lowerdir=" + lower().string() + ",upperdir=" + (upper_.path() / "upper").string() +
            ",workdir=" + (upper_.path() / "work").string() +
            ",xino=off";  // Debian's default, whatever the kernel was built with
        if (::mount("overlay", path().c_str(), "overlay", MS_NOSUID | MS_NODEV, options.c_str()) !=
            0) {
            const int e = errno;
            std::error_code ec;
            std::filesystem::remove_all(base_, ec);
            throw std::runtime_error("mount -t overlay failed: " + std::string(std::strerror(e)));
        }
    }
    ~OverlayMount() {
        ::umount2(path().c_str(), MNT_DETACH);
        std::error_code ec;
        std::filesystem::remove_all(base_, ec);
    }
    OverlayMount(const OverlayMount&) = delete;
    OverlayMount& operator=(const OverlayMount&) = delete;

    // Where the overlay is seen.
    std::filesystem::path path() const { return base_ / "merged"; }
    // The read-only layer beneath, on the temporary folder's disk.
    std::filesystem::path lower() const { return base_ / "lower"; }

    static bool can_mount() { return TmpfsMount::can_mount(); }

    // True when the overlay gives a file another device number than its
    // folder: what the tests on it are about.
    bool numbers_files_apart() const {
        const std::filesystem::path probe = path() / ".kv-probe";
        std::filesystem::create_directories(probe);
        if (FILE* f = std::fopen((probe / "file").c_str(), "w")) std::fclose(f);
        struct stat folder {
        }, file{};
        const bool apart = ::stat(probe.c_str(), &folder) == 0 &&
                           ::stat((probe / "file").c_str(), &file) == 0 &&
                           folder.st_dev != file.st_dev;
        std::error_code ec;
        std::filesystem::remove_all(probe, ec);
        return apart;
    }

  private:
    TmpfsMount upper_;
    std::filesystem::path base_;
};

}  // namespace kv::test
