#include "platform/fs/file_times.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::fileops {

namespace {

timespec to_timespec(const std::optional<std::int64_t>& t) {
    timespec ts{};
    if (!t) {
        ts.tv_nsec = UTIME_OMIT;
        return ts;
    }
    ts.tv_sec = static_cast<time_t>(*t);
    ts.tv_nsec = 0;
    return ts;
}

class LinuxFileTimes : public FileTimes {
  public:
    Expected<void, FileTimesError> set_times(const std::filesystem::path& path,
                                             const FileTimeValues& times) override {
        // Write access is what the change needs on other systems; O_NONBLOCK
        // keeps a FIFO put in the file's place from hanging the open.
        int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return fail(FileTimesError{FileTimesError::Stage::Open, last_io_error()});
        timespec ts[2] = {to_timespec(times.access), to_timespec(times.write)};
        int r = ::futimens(fd, ts);
        IoError set_error = r == 0 ? IoError{} : last_io_error();
        ::close(fd);
        if (r != 0) return fail(FileTimesError{FileTimesError::Stage::Set, set_error});
        return {};
    }
};

}  // namespace

FileTimes& system_file_times() {
    static LinuxFileTimes times;
    return times;
}

}  // namespace kv::fileops
