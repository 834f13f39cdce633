/*
 * Follows paths below a volume root one name at a time, from open folder to open folder.
 * split_relative gives names in the form open_beneath takes, and read_folder_names lists a folder
 * that is already open. UniqueFd owns the descriptors in between, and system failures come back as
 * errno values, which errno_means_gone can sort.
 */
#include "device/ffi/storage/volume_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace kv::storage {

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int UniqueFd::close_checked() {
    if (fd_ < 0) return 0;
    // The field is emptied before close(2) runs, so the destructor cannot close a number that may
    // by then belong to another file.
    const int rc = ::close(std::exchange(fd_, -1));
    // EINTR after close(2) on Linux still means the descriptor is gone.
    return rc == 0 || errno == EINTR ? 0 : errno;
}

Expected<UniqueFd, OpenFailure> open_beneath(int root, const std::vector<std::string>& names,
                                             int last_flags, dev_t root_dev) {
    UniqueFd cur(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!cur) return fail(OpenFailure{errno, {}});
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
            return fail(OpenFailure{0, "invalid name in path"});
        const bool last = i + 1 == names.size();
        const int flags = last ? (last_flags | O_NOFOLLOW | O_CLOEXEC)
                               : (O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        UniqueFd next(::openat(cur.get(), name.c_str(), flags));
        if (!next) return fail(OpenFailure{errno, {}});
        struct stat st {};
        // The device number is asked of the opened descriptor, so swapping the name meanwhile
        // cannot change the answer.
        if (::fstat(next.get(), &st) != 0) return fail(OpenFailure{errno, {}});
        if (st.st_dev != root_dev) return fail(OpenFailure{EXDEV, {}});
        cur = std::move(next);
    }
    return cur;
}

namespace {
struct DirClose {
    void operator()(DIR* d) const { ::closedir(d); }
};
}  // namespace

Expected<std::vector<std::string>, int> read_folder_names(int dir) {
    // closedir also closes the descriptor under its stream, so the stream gets a duplicate and the
    // caller's `dir` stays open.
    const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return fail(errno);
    // Reading starts at the beginning whatever the descriptor read before.
    ::lseek(copy, 0, SEEK_SET);
    std::unique_ptr<DIR, DirClose> d(::fdopendir(copy));
    if (!d) {
        const int e = errno;
        ::close(copy);
        return fail(e);
    }
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on an error; only errno, cleared beforehand,
        // tells them apart.
        errno = 0;
        const dirent* e = ::readdir(d.get());
        if (!e) {
            if (errno != 0) return fail(errno);
            break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool errno_means_gone(int code) {
    return code == EIO || code == ENODEV || code == ENXIO;
}

std::vector<std::string> split_relative(const std::string& rel) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < rel.size()) {
        auto slash = rel.find('/', i);
        if (slash == std::string::npos) slash = rel.size();
        // Empty pieces are dropped: "DCIM//100/" gives "DCIM" and "100".
        if (slash > i) out.push_back(rel.substr(i, slash - i));
        i = slash + 1;
    }
    return out;
}

}  // namespace kv::storage
