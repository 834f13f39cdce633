#include "transfer/temp_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fs/publish.h"

namespace kv {
namespace {

// Takes the run lock of the open lock file without waiting: 0, or the
// errno of the refusal (EWOULDBLOCK: another holds it).
int try_lock(int fd) {
    while (true) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
        if (errno != EINTR) return errno;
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

// Removes a run folder whose lock file `lock_name` is open as `lock`: held
// (this run's own, or a dead run's just taken), or not lockable here and
// left untouched for long by its run. No run touches the folder any more,
// so everything but the lock file goes first:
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

// The lock file of a run folder, opened without following a link and never
// created; nothing when it cannot be opened, with `why` the errno (ENOENT:
// there is none under `name`). Opened for writing, because NFS locks only a
// file open so; read-only where the filesystem opens no existing file for
// writing (gvfs), whose locks then still tell of this computer's runs.
// Non-blocking, so that a FIFO by that name cannot hold the cleaner.
UniqueFd open_lock(const std::filesystem::path& folder, std::string_view name, int& why) {
    const std::filesystem::path path = folder / std::string(name);
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    UniqueFd fd(::open(path.c_str(), O_RDWR | kFlags));
    why = fd ? 0 : errno;
    if (!fd && why != ENOENT && why != ELOOP) {
        fd = UniqueFd(::open(path.c_str(), O_RDONLY | kFlags));
        if (fd) why = 0;
    }
    struct stat st {};
    if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
        why = EINVAL;
        fd = UniqueFd();
    }
    return fd;
}

// A lock file is a few short lines.
constexpr std::size_t kMaxLockText = 4096;

std::string read_lock_text(int fd) {
    std::string text(kMaxLockText, '\0');
    ssize_t n;
    do {
        n = ::pread(fd, text.data(), text.size(), 0);
    } while (n < 0 && errno == EINTR);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
}

std::chrono::system_clock::time_point time_of(const struct timespec& t) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

// The last time the folder or its lock file changed: touched by its run,
// written in, or renamed. A time ahead of `now` (another computer's clock)
// counts as fresh.
bool untouched_for(const struct stat& folder, int lock, std::chrono::seconds span,
                   std::chrono::system_clock::time_point now) {
    struct stat st {};
    if (::fstat(lock, &st) != 0) return false;
    const auto newest = std::max({time_of(folder.st_mtim), time_of(folder.st_ctim),
                                  time_of(st.st_mtim), time_of(st.st_ctim)});
    return now >= newest && now - newest >= span;
}

// The pending name of a lock file, before it is locked.
std::string pending_lock_name() {
    return std::string(kRunLockName) + ".new";
}

// A value of a lock file's line: printable, without spaces at its ends.
bool fit_for_line(const std::string& v) {
    if (v.empty() || v.size() > 255 || v.front() == ' ' || v.back() == ' ') return false;
    return std::all_of(v.begin(), v.end(), [](unsigned char c) { return c >= 0x20 && c != 0x7f; });
}

constexpr std::string_view kMachineIdKey = "machine-id ";
constexpr std::string_view kHostKey = "host ";

}  // namespace

// Touches the lock file every period until it is destroyed, which joins it.
class RunTempFolder::Toucher {
  public:
    Toucher(int fd, std::chrono::milliseconds every, std::function<void()> after)
        : fd_(fd),
          every_(std::max(every, std::chrono::milliseconds(1))),
          after_(std::move(after)),
          thread_([this] { loop(); }) {}
    ~Toucher() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    Toucher(const Toucher&) = delete;
    Toucher& operator=(const Toucher&) = delete;

  private:
    void loop() {
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, every_, [this] { return stop_; })) {
            lock.unlock();
            // A filesystem that keeps no times leaves the folder to look
            // untouched: it is then taken only as late as any other.
            ::futimens(fd_, nullptr);
            if (after_) after_();
            lock.lock();
        }
    }

    const int fd_;
    const std::chrono::milliseconds every_;
    const std::function<void()> after_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;  // last: starts once everything it uses is made
};

RunHost RunHost::this_machine() {
    RunHost host;
    UniqueFd fd(::open("/etc/machine-id", O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (fd) {
        std::string text = read_lock_text(fd.get());
        text.resize(std::min(text.find_first_of(" \t\r\n"), text.size()));
        if (!text.empty() && text.size() <= 64 &&
            std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); }))
            host.machine_id = std::move(text);
    }
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0) {
        std::string text(name);
        if (fit_for_line(text)) host.host_name = std::move(text);
    }
    return host;
}

RunHost RunHost::from_lock_text(std::string_view text) {
    RunHost host;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (line.starts_with(kMachineIdKey))
            host.machine_id = std::string(line.substr(kMachineIdKey.size()));
        else if (line.starts_with(kHostKey))
            host.host_name = std::string(line.substr(kHostKey.size()));
    }
    return host;
}

std::string RunHost::lock_text() const {
    std::string text;
    if (fit_for_line(machine_id)) text += std::string(kMachineIdKey) + machine_id + "\n";
    if (fit_for_line(host_name)) text += std::string(kHostKey) + host_name + "\n";
    return text;
}

bool RunHost::same_machine_as(const RunHost& other) const {
    bool shared = false;
    if (!machine_id.empty() && !other.machine_id.empty()) {
        if (machine_id != other.machine_id) return false;
        shared = true;
    }
    if (!host_name.empty() && !other.host_name.empty()) {
        if (host_name != other.host_name) return false;
        shared = true;
    }
    return shared;
}

Expected<UniqueFd, IoError> create_exclusive(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(last_io_error());
    return UniqueFd(fd);
}

RunTempFolder::RunTempFolder(std::filesystem::path path, UniqueFd lock,
                             std::unique_ptr<Toucher> toucher)
    : path_(std::move(path)), lock_(std::move(lock)), toucher_(std::move(toucher)) {}

RunTempFolder::RunTempFolder(RunTempFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      lock_(std::move(other.lock_)),
      toucher_(std::move(other.toucher_)) {}

RunTempFolder& RunTempFolder::operator=(RunTempFolder&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
        lock_ = std::move(other.lock_);
        toucher_ = std::move(other.toucher_);
    }
    return *this;
}

RunTempFolder::~RunTempFolder() {
    remove();
}

void RunTempFolder::remove() {
    toucher_.reset();  // joined before the descriptor it touches is closed
    if (!path_.empty()) {
        remove_locked_folder(path_, std::move(lock_), kRunLockName);
        path_.clear();
    }
    lock_ = UniqueFd();
}

Expected<RunTempFolder, IoError> RunTempFolder::create_in(const std::filesystem::path& parent) {
    return create_in_with(parent, RunFolderOptions{});
}

Expected<RunTempFolder, IoError> RunTempFolder::create_in_with(const std::filesystem::path& parent,
                                                               const RunFolderOptions& options) {
    remove_dead_run_folders(parent, options.cleaning);
    const std::string host =
        (options.cleaning.host ? *options.cleaning.host : RunHost::this_machine()).lock_text();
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

        // The lock file gets its name only once it names this computer and
        // is locked: a cleaner that finds the name can trust that an
        // unlockable file means a live run.
        const std::filesystem::path pending = folder / pending_lock_name();
        auto lock = create_exclusive(pending);
        bool taken = false;
        bool ok = static_cast<bool>(lock);
        if (!ok) {
            err = lock.error();
            taken = err.code == ENOENT;
        }
        if (ok) {
            if (const int code = write_all_fd(lock->get(), host.data(), host.size())) {
                err = io_error_from_errno(code);
                ok = false;
            }
        }
        if (ok) {
            if (const int code = try_lock(lock->get())) {
                err = io_error_from_errno(code);
                taken = code == EWOULDBLOCK;
                ok = false;
            }
        }
        if (ok && ::rename(pending.c_str(), (folder / std::string(kRunLockName)).c_str()) != 0) {
            err = last_io_error();
            taken = err.code == ENOENT;
            ok = false;
        }
        if (ok) {
            std::unique_ptr<Toucher> toucher;
            try {
                toucher = std::make_unique<Toucher>(lock->get(), options.touch_every,
                                                    options.after_touch);
            } catch (...) {
                // Its thread refused (a limit on the user's processes): the
                // folder goes now, not with a cleaner that finds this live
                // process; the caller hears why.
                *lock = UniqueFd();
                std::error_code ec;
                std::filesystem::remove_all(folder, ec);
                throw;
            }
            return RunTempFolder(std::move(folder), std::move(*lock), std::move(toucher));
        }
        // Closed before anything is unlinked (see remove_locked_folder).
        if (lock) *lock = UniqueFd();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        if (!taken) break;
    }
    return fail(err);
}

std::size_t remove_dead_run_folders(const std::filesystem::path& parent,
                                    const RunFolderCleaning& cleaning) {
    std::size_t removed = 0;
    std::error_code ec;
    std::filesystem::directory_iterator it(parent, ec);
    if (ec) return 0;
    std::vector<std::filesystem::path> candidates;
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(kRunFolderPrefix)) candidates.push_back(entry.path());
    }
    if (candidates.empty()) return 0;
    const RunHost self = cleaning.host ? *cleaning.host : RunHost::this_machine();
    const auto now = cleaning.now ? cleaning.now() : std::chrono::system_clock::now();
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
        int why = 0;
        UniqueFd lock = open_lock(folder, lock_name, why);
        if (!lock && why == ENOENT) {
            lock_name = pending;
            lock = open_lock(folder, lock_name, why);
        }
        if (!lock) {
            if (why != ENOENT) continue;  // a link, or a file this user cannot open
            // No lock file: what a run removing its folder, or dying while it
            // did, leaves once the lock file is gone: an empty folder, or one
            // holding only files a FUSE driver hid. A folder just made by
            // mkdtemp looks the same; its run then makes another. Anything
            // else is left alone.
            if (only_hidden_files_in(folder) && remove_emptied_folder(folder)) ++removed;
            continue;
        }
        const int refused = try_lock(lock.get());
        if (refused == EWOULDBLOCK) continue;  // a live run
        // A lock taken proves the run dead only where locks hold between
        // every run that may write here: for a run of this computer. A run
        // of another computer on a share whose locks hold only within one
        // (sshfs, gvfs, SMB), of a version that named no computer, or on a
        // filesystem that refused the lock for another reason, may be alive:
        // its folder is taken only once nothing has touched it for long.
        const bool proven_dead =
            refused == 0 &&
            RunHost::from_lock_text(read_lock_text(lock.get())).same_machine_as(self);
        if (!proven_dead && !untouched_for(st, lock.get(), cleaning.stale_after, now)) continue;
        if (remove_locked_folder(folder, std::move(lock), lock_name)) ++removed;
    }
    return removed;
}

}  // namespace kv
