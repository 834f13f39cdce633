#include "platform/fs/pinned_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <optional>
#include <system_error>
#include <utility>

namespace kv::fileops {
namespace {

std::string without_trailing_dot(const std::string& p) {
    if (p.size() >= 2 && p.compare(p.size() - 2, 2, "/.") == 0) return p.substr(0, p.size() - 2);
    return p;
}

// What a lookup of `path` below `dirfd` (or of `dirfd` itself when `path`
// is empty) answers when the filesystem is asked, not the kernel's copy of
// its answer: a FUSE share whose daemon died goes on answering stat and
// fstat from the attribute cache for about a second, with the same device
// and inode, while every create on it already fails. A forced statx goes to
// the filesystem (the daemon's mount answers ENOTCONN). Nothing when it
// cannot be asked.
struct Fresh {
    dev_t dev = 0;
    ino_t ino = 0;
    nlink_t nlink = 0;
};

std::optional<Fresh> ask_filesystem(int dirfd, const char* path) {
    // As stat(2) does, an automount point met last is not mounted by asking.
    const int flags = AT_STATX_FORCE_SYNC | AT_NO_AUTOMOUNT | (*path ? 0 : AT_EMPTY_PATH);
    struct statx sx {};
    int rc = 0;
    do {
        rc = ::statx(dirfd, path, flags, STATX_INO | STATX_NLINK, &sx);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0)
        return Fresh{makedev(sx.stx_dev_major, sx.stx_dev_minor), static_cast<ino_t>(sx.stx_ino),
                     static_cast<nlink_t>(sx.stx_nlink)};
    if (errno != ENOSYS) return std::nullopt;
    // A kernel without statx: the stat, then a round trip that no cache
    // answers (a FUSE statfs always reaches the daemon).
    struct stat st {};
    struct statfs sf {};
    if (*path ? ::fstatat(dirfd, path, &st, 0) != 0 : ::fstat(dirfd, &st) != 0) return std::nullopt;
    if (*path ? ::statfs(path, &sf) != 0 : ::fstatfs(dirfd, &sf) != 0) return std::nullopt;
    return Fresh{st.st_dev, st.st_ino, st.st_nlink};
}

}  // namespace

PinnedFolder::PinnedFolder(UniqueFd fd, std::filesystem::path shown, std::filesystem::path path,
                           dev_t dev, ino_t ino)
    : fd_(std::move(fd)), shown_(std::move(shown)), path_(std::move(path)), dev_(dev), ino_(ino) {}

Expected<PinnedFolder, IoError> PinnedFolder::open(const std::filesystem::path& root) {
    UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return fail(last_io_error());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(last_io_error());
    // The trailing "." makes the path's last step an ordinary lookup, not the
    // descriptor's link itself, so that it can be opened with O_NOFOLLOW (the
    // root's own flush) like any folder below it.
    std::filesystem::path kernel = fmt::format("/proc/self/fd/{}/.", fd.get());
    struct stat through {};
    if (::stat(kernel.c_str(), &through) != 0 || through.st_dev != st.st_dev ||
        through.st_ino != st.st_ino) {
        // No /proc: the folder the path named at the start.
        std::error_code ec;
        kernel = std::filesystem::canonical(root, ec);
        if (ec) kernel = root;
    }
    return PinnedFolder(std::move(fd), root, std::move(kernel), st.st_dev, st.st_ino);
}

std::filesystem::path PinnedFolder::shown_for(const std::filesystem::path& p) const {
    return std::filesystem::path(shown_text(p.string()));
}

std::string PinnedFolder::shown_text(std::string text) const {
    const std::string shown = shown_.string();
    const std::string with_dot = path_.string();
    const std::string bare = without_trailing_dot(with_dot);
    if (bare == shown) return text;
    // The longer form first; a mention only where a path component ends, so
    // that "/proc/self/fd/7" never matches inside "/proc/self/fd/71".
    for (const std::string& from : {with_dot, bare}) {
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
            const std::size_t end = at + from.size();
            if (end < text.size() && text[end] != '/') {
                at = end;
                continue;
            }
            text.replace(at, from.size(), shown);
            at += shown.size();
        }
    }
    return text;
}

Expected<std::vector<std::filesystem::path>, IoError> PinnedFolder::make_folders(
    const std::filesystem::path& relative) const {
    std::vector<std::filesystem::path> made;
    std::filesystem::path sofar;
    for (const auto& part : relative) {
        const std::string name = part.string();
        if (name.empty() || name == "." || name == "/") continue;
        if (name == "..") return fail(io_error_from_errno(EINVAL));
        sofar /= part;
        if (::mkdirat(fd_.get(), sofar.c_str(), 0777) == 0) {
            made.push_back(sofar);
            continue;
        }
        const int e = errno;
        struct stat st {};
        if (e == EEXIST && ::fstatat(fd_.get(), sofar.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode))
            continue;
        return fail(io_error_from_errno(e == EEXIST ? ENOTDIR : e));
    }
    return made;
}

Expected<void, IoError> PinnedFolder::remove_file(const std::filesystem::path& relative) const {
    if (::unlinkat(fd_.get(), relative.c_str(), 0) != 0 && errno != ENOENT)
        return fail(last_io_error());
    return {};
}

bool PinnedFolder::still_there() const {
    const auto held = ask_filesystem(fd_.get(), "");
    if (!held || held->nlink == 0 || held->dev != dev_ || held->ino != ino_) return false;
    const auto named = ask_filesystem(AT_FDCWD, shown_.c_str());
    return named && named->dev == dev_ && named->ino == ino_;
}

}  // namespace kv::fileops
