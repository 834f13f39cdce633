// File access below a volume root that cannot be led off the volume: every
// name is opened relative to its parent folder with O_NOFOLLOW, so neither a
// symbolic link nor a mount point inside the volume (another device number)
// is ever passed through.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "core/expected.h"

namespace kv::storage {

// Owns one file descriptor.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset();
    // Closes and answers close(2)'s errno (0 on success).
    int close_checked();

  private:
    int fd_ = -1;
};

// An errno, or a description of our own when `code` is 0.
struct OpenFailure {
    int code = 0;
    std::string description;
};

// Opens the folder or file reached from `root` through `names` (raw bytes,
// none of them "." or ".."; empty: the root itself). Folders on the way are
// opened O_DIRECTORY|O_NOFOLLOW, the last name with `last_flags` |
// O_NOFOLLOW | O_CLOEXEC. A name on another device than `root_dev` fails
// with EXDEV.
Expected<UniqueFd, OpenFailure> open_beneath(int root, const std::vector<std::string>& names,
                                             int last_flags, dev_t root_dev);

// The entry names of an open folder ("." and ".." left out), sorted by
// bytes. Fails with the errno of opendir/readdir.
Expected<std::vector<std::string>, int> read_folder_names(int dir);

// The errors with which a pulled card answers reads.
bool errno_means_gone(int code);

// Splits a "/"-joined relative path of raw names ("" gives no name).
std::vector<std::string> split_relative(const std::string& rel);

}  // namespace kv::storage
