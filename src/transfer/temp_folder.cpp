#include "transfer/temp_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/fs/publish.h"

namespace kv {
namespace {

// Takes the run lock of the open lock file without waiting.
bool try_lock(int fd) {
    while (true) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// The name FUSE drivers built on libfuse's high-level API give a file that is
// deleted while still open, until it is closed.
constexpr std::string_view kFuseHiddenPrefix = ".fuse_hidden";

bool only_hidden_files_in(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return false;
    for (const auto& entry : it)
        if (!entry.path().filename().string().starts_with(kFuseHiddenPrefix)) return false;
    return true;
}

// Removes the folder, which holds nothing but hidden files (if any): those
// of files no longer open go when unlinked; one still open is hidden again
// by the driver and keeps the folder for a later run.
bool remove_emptied_folder(const std::filesystem::path& folder) {
    if (::rmdir(folder.c_str()) == 0 || errno == ENOENT) return true;
    if (!only_hidden_files_in(folder)) return false;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        if (entry.path().filename().string().starts_with(kFuseHiddenPrefix))
            ::unlink(entry.path().c_str());
    return ::rmdir(folder.c_str()) == 0 || errno == ENOENT;
}

// Removes a run folder whose lock file `lock_name` is held through `lock`
// (this run's own, or a dead run's just taken). While the lock is held no
// other run touches the folder, so everything but the lock file goes first:
// the names the run reserved in the destination and left empty, then its
// files. The lock file is closed before it is unlinked, because FUSE drivers
// keep a file deleted while open as a hidden file until it is closed, and
// the folder could not go. Once the lock is released a cleaner may take the
// folder for a dead one, which it now is: nothing in it is in use.
bool remove_locked_folder(const std::filesystem::path& folder, UniqueFd lock,
                          std::string_view lock_name) {
    fileops::release_reservations(folder);
    std::error_code ec;
    std::vector<std::filesystem::path> entries;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        if (entry.path().filename() != lock_name) entries.push_back(entry.path());
    for (const auto& entry : entries) {
        std::error_code rec;
        std::filesystem::remove_all(entry, rec);
    }
    lock = UniqueFd();
    ::unlink((folder / std::string(lock_name)).c_str());
    return remove_emptied_folder(folder);
}

// The lock file of a run folder, opened without following a link; nothing
// when there is none under `name` (errno then tells why).
UniqueFd open_lock(const std::filesystem::path& folder, std::string_view name) {
    return UniqueFd(
        ::open((folder / std::string(name)).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
}

// The pending name of a lock file, before it is locked.
std::string pending_lock_name() {
    return std::string(kRunLockName) + ".new";
}

}  // namespace

Expected<UniqueFd, IoError> create_exclusive(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(last_io_error());
    return UniqueFd(fd);
}

RunTempFolder::RunTempFolder(std::filesystem::path path, UniqueFd lock)
    : path_(std::move(path)), lock_(std::move(lock)) {}

RunTempFolder::RunTempFolder(RunTempFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)) {}

RunTempFolder& RunTempFolder::operator=(RunTempFolder&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
        lock_ = std::move(other.lock_);
    }
    return *this;
}

RunTempFolder::~RunTempFolder() {
    remove();
}

void RunTempFolder::remove() {
    if (!path_.empty()) {
        remove_locked_folder(path_, std::move(lock_), kRunLockName);
        path_.clear();
    }
    lock_ = UniqueFd();
}

Expected<RunTempFolder, IoError> RunTempFolder::create_in(const std::filesystem::path& parent) {
    remove_dead_run_folders(parent);
    // A cleaner of another run may take a folder that is still being made
    // for a dead one's (it is empty, or its lock file is not yet locked):
    // this run then makes another.
    constexpr int kTries = 4;
    IoError err;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        std::string tmpl = (parent / (std::string(kRunFolderPrefix) + "XXXXXX")).string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()) == nullptr) return fail(last_io_error());
        std::filesystem::path folder(buf.data());

        // The lock file gets its name only once it is locked: a cleaner that
        // finds the name can trust that an unlockable file means a live run.
        const std::filesystem::path pending = folder / pending_lock_name();
        auto lock = create_exclusive(pending);
        bool taken = false;
        bool ok = static_cast<bool>(lock);
        if (!ok) {
            err = lock.error();
            taken = err.code == ENOENT;
        }
        if (ok && !try_lock(lock->get())) {
            err = last_io_error();
            taken = err.code == EWOULDBLOCK;
            ok = false;
        }
        if (ok && ::rename(pending.c_str(), (folder / std::string(kRunLockName)).c_str()) != 0) {
            err = last_io_error();
            taken = err.code == ENOENT;
            ok = false;
        }
        if (ok) return RunTempFolder(std::move(folder), std::move(*lock));
        // Closed before anything is unlinked (see remove_locked_folder).
        if (lock) *lock = UniqueFd();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        if (!taken) break;
    }
    return fail(err);
}

std::size_t remove_dead_run_folders(const std::filesystem::path& parent) {
    std::size_t removed = 0;
    std::error_code ec;
    std::filesystem::directory_iterator it(parent, ec);
    if (ec) return 0;
    std::vector<std::filesystem::path> candidates;
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(kRunFolderPrefix)) candidates.push_back(entry.path());
    }
    for (const auto& folder : candidates) {
        struct stat st {};
        // Only real folders of this user: never through a link, never another
        // user's files.
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        // A run holds its lock file locked from before its first file to
        // after its last: one that can be locked is a dead run's (or one
        // being removed); so is a pending one, of a run that died while
        // making its folder.
        const std::string pending = pending_lock_name();
        std::string_view lock_name = kRunLockName;
        UniqueFd lock = open_lock(folder, lock_name);
        if (!lock && errno == ENOENT) {
            lock_name = pending;
            lock = open_lock(folder, lock_name);
        }
        if (lock) {
            if (!try_lock(lock.get())) continue;  // a live run
            if (remove_locked_folder(folder, std::move(lock), lock_name)) ++removed;
            continue;
        }
        if (errno != ENOENT) continue;
        // No lock file: what a run removing its folder, or dying while it
        // did, leaves once the lock file is gone: an empty folder, or one
        // holding only files a FUSE driver hid. A folder just made by
        // mkdtemp looks the same; its run then makes another. Anything else
        // is left alone.
        if (only_hidden_files_in(folder) && remove_emptied_folder(folder)) ++removed;
    }
    return removed;
}

}  // namespace kv
