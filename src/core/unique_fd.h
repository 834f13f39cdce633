// An owned file descriptor: closed when the owner goes away, movable, never
// copied.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include "core/io_error.h"

namespace kv {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now and answers close(2)'s own error: for a file just written,
    // that can be the first report of a failed write-back.
    std::optional<IoError> close() {
        const int fd = std::exchange(fd_, -1);
        if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return last_io_error();
        return std::nullopt;
    }

  private:
    int fd_ = -1;
};

}  // namespace kv
