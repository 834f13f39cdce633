#include "platform/fs/file_times.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "core/unique_fd.h"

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
        // Set through the folder, by the name, without opening the file: a
        // write open is refused by some network shares (gvfs), and a final
        // link is not followed. The folder's descriptor keeps a folder
        // swapped in on the way from redirecting the change.
        std::filesystem::path folder = path.parent_path();
        if (folder.empty()) folder = ".";
        const std::string name = path.filename().string();
        UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir) return fail(open_error(last_io_error()));
        struct stat st {};
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return fail(open_error(last_io_error()));
        // Only a file: never a folder, a link or a device node in its place.
        if (S_ISDIR(st.st_mode)) return fail(open_error(io_error_from_errno(EISDIR)));
        if (S_ISLNK(st.st_mode)) return fail(open_error(io_error_from_errno(ELOOP)));
        if (!S_ISREG(st.st_mode)) return fail(open_error(io_error_from_errno(ENXIO)));
        timespec ts[2] = {to_timespec(times.access), to_timespec(times.write)};
        if (::utimensat(dir.get(), name.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
            return fail(FileTimesError{FileTimesError::Stage::Set, last_io_error()});
        return {};
    }

  private:
    static FileTimesError open_error(IoError io) {
        return FileTimesError{FileTimesError::Stage::Open, std::move(io)};
    }
};

}  // namespace

FileTimes& system_file_times() {
    static LinuxFileTimes times;
    return times;
}

}  // namespace kv::fileops
