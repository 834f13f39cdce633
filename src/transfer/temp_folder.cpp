#include "transfer/temp_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace kv {
namespace {

// Takes the run lock of the open lock file without waiting.
bool try_lock(int fd) {
    while (true) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EINTR) return false;
    }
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
        std::error_code ec;
        // Removed while still locked, so no other run can take the folder for
        // a dead one's and race with this removal.
        std::filesystem::remove_all(path_, ec);
        path_.clear();
    }
    lock_ = UniqueFd();
}

Expected<RunTempFolder, IoError> RunTempFolder::create_in(const std::filesystem::path& parent) {
    remove_dead_run_folders(parent);
    std::string tmpl = (parent / (std::string(kRunFolderPrefix) + "XXXXXX")).string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) return fail(last_io_error());
    std::filesystem::path folder(buf.data());

    // The lock file gets its name only once it is locked: a cleaner that
    // finds the name can trust that an unlockable file means a live run.
    const std::filesystem::path pending = folder / (std::string(kRunLockName) + ".new");
    auto lock = create_exclusive(pending);
    IoError err;
    bool ok = static_cast<bool>(lock);
    if (!ok) err = lock.error();
    if (ok && !try_lock(lock->get())) {
        err = last_io_error();
        ok = false;
    }
    if (ok && ::rename(pending.c_str(), (folder / std::string(kRunLockName)).c_str()) != 0) {
        err = last_io_error();
        ok = false;
    }
    if (!ok) {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        return fail(err);
    }
    return RunTempFolder(std::move(folder), std::move(*lock));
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
        const std::filesystem::path lock_path = folder / std::string(kRunLockName);
        UniqueFd lock(::open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!lock) continue;
        if (!try_lock(lock.get())) continue;  // a live run
        std::error_code rec;
        std::filesystem::remove_all(folder, rec);
        if (!rec) ++removed;
    }
    return removed;
}

}  // namespace kv
