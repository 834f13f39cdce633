// A tmpfs of a given size mounted for one test (needs root, which CI has):
// a real full disk, and a filesystem of its own for cross-filesystem moves.
#pragma once

#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace kv::test {

class TmpfsMount {
  public:
    // `options` e.g. "size=2m".
    explicit TmpfsMount(const std::string& options) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kvtmpfs-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
        if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            int e = errno;
            ::rmdir(path_.c_str());
            throw std::runtime_error("mount -t tmpfs failed: " + std::string(std::strerror(e)));
        }
    }
    ~TmpfsMount() {
        ::umount2(path_.c_str(), MNT_DETACH);
        ::rmdir(path_.c_str());
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    const std::filesystem::path& path() const { return path_; }

    static bool can_mount() { return ::geteuid() == 0; }

  private:
    std::filesystem::path path_;
};

}  // namespace kv::test
