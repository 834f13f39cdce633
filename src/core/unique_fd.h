// An owned file descriptor (closed when the owner goes away, movable, never
// copied) and whole writes to a descriptor.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <cstddef>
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

// Writes all `size` bytes, retrying interrupted and short writes. Answers 0,
// or the errno of the write that failed (EIO for a write that made no
// progress).
inline int write_all_fd(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace kv
