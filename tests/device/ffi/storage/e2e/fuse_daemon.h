// The tests' own FUSE filesystem (tests/support/fuse_fs.cpp, built as
// KV_TEST_FUSE) mounted for a test: what reaches a disk seen from below the
// filesystem, or a card whose folders the system refuses to read.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace kv::test {

// Why the FUSE tests cannot run here, or nothing when they can.
inline std::string fuse_unavailable() {
    if (::geteuid() != 0) return "needs root (to mount FUSE and loop filesystems)";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "needs /dev/fuse";
    return {};
}

#define KV_NEED_FUSE()                                                          \
    do {                                                                        \
        if (const std::string why = kv::test::fuse_unavailable(); !why.empty()) \
            GTEST_SKIP() << "FUSE test skipped: " << why;                       \
        if (std::string(KV_TEST_FUSE).empty())                                  \
            FAIL() << "built without libfuse3 (scripts/setup.sh installs it)";  \
    } while (0)

inline bool is_mount_point(const std::filesystem::path& p) {
    struct stat here {};
    struct stat parent {};
    return ::stat(p.c_str(), &here) == 0 && ::stat(p.parent_path().c_str(), &parent) == 0 &&
           here.st_dev != parent.st_dev;
}

// The FUSE helper mounted at `mount` for the object's life.
class FuseDaemon {
  public:
    FuseDaemon(const std::filesystem::path& mount, std::vector<std::string> args) : mount_(mount) {
        std::filesystem::create_directories(mount_);
        std::vector<std::string> all{KV_TEST_FUSE};
        all.insert(all.end(), args.begin(), args.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            std::vector<char*> argv;
            for (auto& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!is_mount_point(mount_) && std::chrono::steady_clock::now() < give_up) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        mounted_ = is_mount_point(mount_);
    }
    ~FuseDaemon() { stop(); }
    bool mounted() const { return mounted_; }
    // Kills the daemon with SIGKILL and reaps it, as a driver that crashed
    // or was killed: its mount stays, dead (ENOTCONN), until `stop()`
    // unmounts it.
    void kill_daemon() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    // Unmounts and waits for the daemon, so that everything it was sent is
    // in its log.
    void stop() {
        if (mounted_ && ::umount2(mount_.c_str(), 0) != 0) ::umount2(mount_.c_str(), MNT_DETACH);
        // A daemon that mounted but never answered leaves a dead mount that
        // no later test could remove its folder through.
        if (!mounted_ && pid_ > 0) ::umount2(mount_.c_str(), MNT_DETACH);
        mounted_ = false;
        if (pid_ <= 0) return;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) != pid_) {
            if (std::chrono::steady_clock::now() > give_up) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
    }

  private:
    std::filesystem::path mount_;
    pid_t pid_ = -1;
    bool mounted_ = false;
};

}  // namespace kv::test
