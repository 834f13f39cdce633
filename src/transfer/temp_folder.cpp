#include "transfer/temp_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fs/mount_identity.h"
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

// The pending name of a lock file, before it is locked.
std::string pending_lock_name() {
    return std::string(kRunLockName) + ".new";
}

// "kv-stream-<digits>.<letters and digits>", optionally with ".part": what a
// run downloads and converts into its folder.
bool is_stream_file_name(std::string_view name) {
    constexpr std::string_view kStream = "kv-stream-";
    if (!name.starts_with(kStream)) return false;
    name.remove_prefix(kStream.size());
    if (name.ends_with(".part")) name.remove_suffix(5);
    std::size_t digits = 0;
    while (digits < name.size() && std::isdigit(static_cast<unsigned char>(name[digits]))) ++digits;
    if (digits == 0 || digits >= name.size() || name[digits] != '.') return false;
    const std::string_view ext = name.substr(digits + 1);
    return !ext.empty() && std::all_of(ext.begin(), ext.end(),
                                       [](unsigned char c) { return std::isalnum(c) != 0; });
}

// A name a run makes in its folder (the lock file aside).
bool is_run_file_name(std::string_view name) {
    return is_stream_file_name(name) || name.starts_with(fileops::kReservationRecordPrefix) ||
           name.starts_with(kFuseHiddenPrefix) || name == pending_lock_name();
}

bool only_hidden_files_in(int folder) {
    for (const auto& name : fileops::names_in_folder(folder))
        if (!name.starts_with(kFuseHiddenPrefix)) return false;
    return true;
}

// Unlinks `name` in `folder` when it is a regular file reached through the
// folder's own mount (a file bind-mounted there is another's).
void unlink_own_file(int folder, const fileops::NodeAt& folder_node, const std::string& name) {
    const auto n = fileops::node_at(folder, name.c_str());
    if (n && S_ISREG(n->mode) && fileops::same_mount(*n, folder_node))
        ::unlinkat(folder, name.c_str(), 0);
}

// Removes the folder `name` in `parent`, open as `folder`, which holds
// nothing but hidden files (if any): those of files no longer open go when
// unlinked; one still open is hidden again by the driver and keeps the
// folder for a later run. Only while `name` still is that folder.
bool remove_emptied_folder(int parent, const std::string& name, int folder) {
    struct stat a {
    }, b{};
    if (::fstatat(parent, name.c_str(), &b, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    const auto held = fileops::node_at(folder, "");
    if (!held || ::fstat(folder, &a) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino)
        return false;
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
    if (!only_hidden_files_in(folder)) return false;
    for (const auto& entry : fileops::names_in_folder(folder))
        if (entry.starts_with(kFuseHiddenPrefix)) unlink_own_file(folder, *held, entry);
    return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// Removes the run folder `name` in `parent`, open as `folder`, whose lock
// file `lock_name` is open as `lock`: held (this run's own, or a dead run's
// just taken), or a run's proven gone or left untouched for long. No run
// touches the folder any more, so everything but the lock file goes first:
// the names the run reserved in the destination and left empty, then its
// files. Only a run's own names go, by descriptor and within the folder's
// mount; anything else keeps the folder. The lock file is closed before it
// is unlinked, because FUSE drivers keep a file deleted while open as a
// hidden file until it is closed, and the folder could not go. Once the lock
// is released a cleaner may take the folder for a dead one, which it now is:
// nothing in it is in use.
bool remove_locked_folder(int parent, const std::string& name, int folder,
                          const std::filesystem::path& shown, UniqueFd lock,
                          std::string_view lock_name) {
    const auto folder_node = fileops::node_at(folder, "");
    if (!folder_node) return false;
    fileops::release_reservations(folder, shown);
    for (const auto& entry : fileops::names_in_folder(folder))
        if (entry != lock_name && is_run_file_name(entry))
            unlink_own_file(folder, *folder_node, entry);
    lock = UniqueFd();
    unlink_own_file(folder, *folder_node, std::string(lock_name));
    return remove_emptied_folder(parent, name, folder);
}

// The lock file of a run folder, opened without following a link and never
// created; nothing when it cannot be opened, with `why` the errno (ENOENT:
// there is none under `name`). Opened for writing, because NFS locks only a
// file open so; read-only where the filesystem opens no existing file for
// writing (gvfs), whose locks then still tell of this computer's runs.
// Non-blocking, so that a FIFO by that name cannot hold the cleaner.
UniqueFd open_lock(int folder, std::string_view name, int& why) {
    const std::string path(name);
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    UniqueFd fd(::openat(folder, path.c_str(), O_RDWR | kFlags));
    why = fd ? 0 : errno;
    if (!fd && why != ENOENT && why != ELOOP) {
        fd = UniqueFd(::openat(folder, path.c_str(), O_RDONLY | kFlags));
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

// A value of a lock file's line: printable, without spaces at its ends.
bool fit_for_line(const std::string& v) {
    if (v.empty() || v.size() > 255 || v.front() == ' ' || v.back() == ' ') return false;
    return std::all_of(v.begin(), v.end(), [](unsigned char c) { return c >= 0x20 && c != 0x7f; });
}

constexpr std::string_view kMachineIdKey = "machine-id ";
constexpr std::string_view kHostKey = "host ";
constexpr std::string_view kBootKey = "boot-id ";
constexpr std::string_view kPidNamespaceKey = "pid-namespace ";
constexpr std::string_view kPidKey = "pid ";
constexpr std::string_view kStartKey = "start-time ";
constexpr std::string_view kRunKey = "run ";

// The runs of this process whose folders are still theirs. Process-wide as
// the folders are: any run may meet another's folder in its destination.
class LiveRuns {
  public:
    void add(const std::string& run) {
        std::lock_guard lock(mutex_);
        runs_.insert(run);
    }
    void drop(const std::string& run) {
        std::lock_guard lock(mutex_);
        runs_.erase(run);
    }
    bool holds(const std::string& run) const {
        std::lock_guard lock(mutex_);
        return runs_.count(run) != 0;
    }

  private:
    mutable std::mutex mutex_;
    std::set<std::string> runs_;
};

LiveRuns& live_runs() {
    // Never destroyed: a run ending on some thread while the process exits
    // still finds it.
    static LiveRuns* const runs = new LiveRuns;
    return *runs;
}

// A small file's first line, without its newline; empty when it cannot be
// read.
std::string first_line_of(const char* path) {
    UniqueFd fd(::open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (!fd) return {};
    std::string text = read_lock_text(fd.get());
    text.resize(std::min(text.find('\n'), text.size()));
    return text;
}

// The pid (field 1) and start time (field 22) of a /proc/<pid>/stat text.
// The command name (field 2) is in parentheses and may hold anything, a ")"
// too: the fields after it start after the last one.
std::optional<std::pair<long long, unsigned long long>> parse_stat(const std::string& text) {
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long long pid = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || pid <= 0) return std::nullopt;
    // Fields 3 to 22 follow the command name: the start time is the 20th.
    std::size_t at = close + 1;
    std::string_view field;
    for (int i = 0; i < 20; ++i) {
        at = text.find_first_not_of(' ', at);
        if (at == std::string::npos) return std::nullopt;
        const std::size_t stop = std::min(text.find(' ', at), text.size());
        field = std::string_view(text).substr(at, stop - at);
        at = stop;
    }
    unsigned long long start = 0;
    for (const char c : field) {
        if (c < '0' || c > '9') return std::nullopt;
        start = start * 10 + static_cast<unsigned>(c - '0');
    }
    if (field.empty()) return std::nullopt;
    return std::make_pair(pid, start);
}

// A decimal number that fills `text`.
template <typename T>
std::optional<T> number_of(std::string_view text) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    T v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = static_cast<T>(v * 10 + static_cast<T>(c - '0'));
    }
    return v;
}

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

std::optional<RunProcess> RunProcess::this_process() {
    RunProcess p;
    p.boot_id = first_line_of("/proc/sys/kernel/random/boot_id");
    char ns[128] = {};
    const ssize_t n = ::readlink("/proc/self/ns/pid", ns, sizeof ns - 1);
    if (n > 0) p.pid_namespace.assign(ns, static_cast<std::size_t>(n));
    // The pid as /proc numbers it, which is how a cleaner asks for it.
    const auto stat = parse_stat(first_line_of("/proc/self/stat"));
    if (!stat || !fit_for_line(p.boot_id) || !fit_for_line(p.pid_namespace)) return std::nullopt;
    p.pid = stat->first;
    p.start_time = stat->second;
    return p;
}

std::optional<RunProcess> RunProcess::from_lock_text(std::string_view text) {
    RunProcess p;
    bool pid = false, start = false;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (line.starts_with(kBootKey)) {
            p.boot_id = std::string(line.substr(kBootKey.size()));
        } else if (line.starts_with(kPidNamespaceKey)) {
            p.pid_namespace = std::string(line.substr(kPidNamespaceKey.size()));
        } else if (line.starts_with(kPidKey)) {
            const auto v = number_of<long long>(line.substr(kPidKey.size()));
            if (v && *v > 0) {
                p.pid = *v;
                pid = true;
            }
        } else if (line.starts_with(kRunKey)) {
            p.run = std::string(line.substr(kRunKey.size()));
        } else if (line.starts_with(kStartKey)) {
            const auto v = number_of<unsigned long long>(line.substr(kStartKey.size()));
            if (v) {
                p.start_time = *v;
                start = true;
            }
        }
    }
    if (!pid || !start || p.boot_id.empty() || p.pid_namespace.empty()) return std::nullopt;
    return p;
}

std::string RunProcess::lock_text() const {
    if (!fit_for_line(boot_id) || !fit_for_line(pid_namespace) || pid <= 0) return {};
    return std::string(kBootKey) + boot_id + "\n" + std::string(kPidNamespaceKey) + pid_namespace +
           "\n" + std::string(kPidKey) + std::to_string(pid) + "\n" + std::string(kStartKey) +
           std::to_string(start_time) + "\n" +
           (fit_for_line(run) && !run.empty() ? std::string(kRunKey) + run + "\n" : std::string());
}

ProcessFate fate_of(const RunProcess& named, const std::optional<RunProcess>& self) {
    // A pid means a process only within one boot and one pid namespace.
    if (!self || named.boot_id != self->boot_id || named.pid_namespace != self->pid_namespace)
        return ProcessFate::Unknown;
    const std::string path = "/proc/" + std::to_string(named.pid) + "/stat";
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (!fd) return errno == ENOENT || errno == ESRCH ? ProcessFate::Gone : ProcessFate::Unknown;
    const auto stat = parse_stat(read_lock_text(fd.get()));
    if (!stat || stat->first != named.pid) return ProcessFate::Unknown;
    // The pid came to another process since.
    if (stat->second != named.start_time) return ProcessFate::Gone;
    // This very process: it knows its own runs. A folder of one that ended
    // (its disk away when it tried to remove it) names a process that lives.
    if (named.pid == self->pid && named.start_time == self->start_time && !named.run.empty())
        return live_runs().holds(named.run) ? ProcessFate::Alive : ProcessFate::Gone;
    return ProcessFate::Alive;
}

ProcessFate fate_of(const RunProcess& named, const RunHost& writer,
                    const std::optional<RunProcess>& self, const RunHost& here) {
    const ProcessFate fate = fate_of(named, self);
    if (fate != ProcessFate::Unknown || !self || named.boot_id == self->boot_id) return fate;
    // Every process of a boot ended with it, in whatever pid namespace. But
    // only this computer's boots are known to have ended: its machine id
    // alone may be an image's, shared by its copies, and a host name alone
    // is anyone's.
    const bool this_computer = !writer.machine_id.empty() && !writer.host_name.empty() &&
                               writer.machine_id == here.machine_id &&
                               writer.host_name == here.host_name;
    return this_computer ? ProcessFate::Gone : ProcessFate::Unknown;
}

Expected<UniqueFd, IoError> create_exclusive(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(last_io_error());
    return UniqueFd(fd);
}

RunTempFolder::RunTempFolder(std::filesystem::path path, UniqueFd parent, UniqueFd folder,
                             UniqueFd lock, std::unique_ptr<Toucher> toucher)
    : path_(std::move(path)),
      parent_(std::move(parent)),
      folder_(std::move(folder)),
      lock_(std::move(lock)),
      toucher_(std::move(toucher)) {}

RunTempFolder::RunTempFolder(RunTempFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      parent_(std::move(other.parent_)),
      folder_(std::move(other.folder_)),
      lock_(std::move(other.lock_)),
      toucher_(std::move(other.toucher_)),
      run_(std::exchange(other.run_, {})) {}

RunTempFolder& RunTempFolder::operator=(RunTempFolder&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
        parent_ = std::move(other.parent_);
        folder_ = std::move(other.folder_);
        lock_ = std::move(other.lock_);
        toucher_ = std::move(other.toucher_);
        run_ = std::exchange(other.run_, {});
    }
    return *this;
}

RunTempFolder::~RunTempFolder() {
    remove();
}

void RunTempFolder::remove() {
    toucher_.reset();  // joined before the descriptor it touches is closed
    if (!path_.empty() && parent_ && folder_) {
        remove_locked_folder(parent_.get(), path_.filename().string(), folder_.get(), path_,
                             std::move(lock_), kRunLockName);
    }
    path_.clear();
    // Whatever is left of the folder is a dead run's from here on.
    if (!run_.empty()) live_runs().drop(std::exchange(run_, {}));
    lock_ = UniqueFd();
    folder_ = UniqueFd();
    parent_ = UniqueFd();
}

Expected<RunTempFolder, IoError> RunTempFolder::create_in(const std::filesystem::path& parent) {
    return create_in_with(parent, RunFolderOptions{});
}

namespace {

// Six random letters and digits, as mkdtemp picks them.
std::string random_suffix() {
    static constexpr char kChars[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[6] = {};
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got < sizeof bytes) {
        std::random_device rd;
        for (auto& b : bytes) b = static_cast<unsigned char>(rd());
    }
    std::string out;
    for (const unsigned char b : bytes) out += kChars[b % (sizeof kChars - 1)];
    return out;
}

// A flock refusal that tells only that this filesystem keeps no locks (an
// NFS client without its lock service, a FUSE driver that declines them):
// the lock file's text is then the only proof, as it is on any mount.
bool no_locks_here(int code) {
    return code == ENOLCK || code == EOPNOTSUPP || code == ENOSYS || code == EINVAL;
}

}  // namespace

Expected<RunTempFolder, IoError> RunTempFolder::create_in_with(const std::filesystem::path& parent,
                                                               const RunFolderOptions& options) {
    UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent_fd) return fail(last_io_error());
    remove_dead_run_folders(parent, options.cleaning);
    std::string text =
        (options.cleaning.host ? *options.cleaning.host : RunHost::this_machine()).lock_text();
    // Known live from before its lock file names it until its folder is gone.
    const std::string run = random_suffix() + random_suffix() + random_suffix();
    live_runs().add(run);
    // Dropped again on every way out but the folder made.
    struct Registered {
        const std::string& run;
        bool kept = false;
        ~Registered() {
            if (!kept) live_runs().drop(run);
        }
    } registered{run};
    if (auto self = RunProcess::this_process()) {
        self->run = run;
        text += self->lock_text();
    }
    // A cleaner of another run may take a folder that is still being made
    // for a dead one's (it is empty, or its lock file is not yet named):
    // this run then makes another.
    constexpr int kTries = 4;
    constexpr int kNameTries = 100;
    IoError err;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        std::string name;
        int made = -1;
        for (int n = 0; n < kNameTries; ++n) {
            name = std::string(kRunFolderPrefix) + random_suffix();
            made = ::mkdirat(parent_fd.get(), name.c_str(), 0700);
            if (made == 0 || errno != EEXIST) break;
        }
        if (made != 0) return fail(last_io_error());
        UniqueFd folder(::openat(parent_fd.get(), name.c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder) {
            err = last_io_error();
            if (err.code == ENOENT) continue;  // taken before it was opened
            ::unlinkat(parent_fd.get(), name.c_str(), AT_REMOVEDIR);
            break;
        }

        // The lock file gets its name only once it names this run and is
        // locked: a cleaner that finds the name can trust its text.
        const std::string pending = pending_lock_name();
        UniqueFd lock(::openat(folder.get(), pending.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        bool taken = false;
        bool ok = static_cast<bool>(lock);
        if (!ok) {
            err = last_io_error();
            taken = err.code == ENOENT;
        }
        if (ok) {
            if (const int code = write_all_fd(lock.get(), text.data(), text.size())) {
                err = io_error_from_errno(code);
                ok = false;
            }
        }
        if (ok) {
            const int code = try_lock(lock.get());
            if (code != 0 && !no_locks_here(code)) {
                err = io_error_from_errno(code);
                taken = code == EWOULDBLOCK;
                ok = false;
            }
        }
        if (ok && ::renameat(folder.get(), pending.c_str(), folder.get(),
                             std::string(kRunLockName).c_str()) != 0) {
            err = last_io_error();
            taken = err.code == ENOENT;
            ok = false;
        }
        const std::filesystem::path path = parent / name;
        if (ok) {
            std::unique_ptr<Toucher> toucher;
            try {
                toucher =
                    std::make_unique<Toucher>(lock.get(), options.touch_every, options.after_touch);
            } catch (...) {
                // Its thread refused (a limit on the user's processes): the
                // folder goes now, not with a cleaner that finds this live
                // process; the caller hears why.
                remove_locked_folder(parent_fd.get(), name, folder.get(), path, std::move(lock),
                                     kRunLockName);
                throw;
            }
            RunTempFolder held(path, std::move(parent_fd), std::move(folder), std::move(lock),
                               std::move(toucher));
            held.run_ = run;
            registered.kept = true;
            return held;
        }
        // Unmade: nothing in it is anyone's but this attempt's.
        remove_locked_folder(parent_fd.get(), name, folder.get(), path, std::move(lock), pending);
        if (!taken) break;
    }
    return fail(err);
}

std::size_t remove_dead_run_folders(const std::filesystem::path& parent,
                                    const RunFolderCleaning& cleaning) {
    UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent_fd) return 0;
    const auto parent_node = fileops::node_at(parent_fd.get(), "");
    if (!parent_node) return 0;
    std::vector<std::string> candidates;
    for (auto& name : fileops::names_in_folder(parent_fd.get()))
        if (name.starts_with(kRunFolderPrefix)) candidates.push_back(std::move(name));
    if (candidates.empty()) return 0;
    const auto self = RunProcess::this_process();
    const RunHost here = cleaning.host ? *cleaning.host : RunHost::this_machine();
    const auto now = cleaning.now ? cleaning.now() : std::chrono::system_clock::now();
    std::size_t removed = 0;
    for (const auto& name : candidates) {
        // Only real folders of this user, on the parent's own mount: never
        // through a link, never another user's files, never a mount point.
        const auto node = fileops::node_at(parent_fd.get(), name.c_str());
        if (!node || !S_ISDIR(node->mode) || node->uid != ::geteuid() ||
            !fileops::same_mount(*node, *parent_node))
            continue;
        UniqueFd folder(::openat(parent_fd.get(), name.c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        const auto opened = folder ? fileops::node_at(folder.get(), "") : std::nullopt;
        if (!opened || !fileops::same_mount(*opened, *parent_node) || opened->uid != ::geteuid() ||
            ::fstat(folder.get(), &st) != 0)
            continue;
        const std::filesystem::path shown = parent / name;
        // A run holds its lock file locked from before its first file to
        // after its last, where the filesystem keeps locks; a pending one
        // is of a run that was making its folder.
        const std::string pending = pending_lock_name();
        std::string_view lock_name = kRunLockName;
        int why = 0;
        UniqueFd lock = open_lock(folder.get(), lock_name, why);
        if (!lock && why == ENOENT) {
            lock_name = pending;
            lock = open_lock(folder.get(), lock_name, why);
        }
        if (!lock) {
            if (why != ENOENT) continue;  // a link, or a file this user cannot open
            // No lock file: what a run removing its folder, or dying while it
            // did, leaves once the lock file is gone: an empty folder, or one
            // holding only files a FUSE driver hid. A folder just made looks
            // the same; its run then makes another. Anything else is left
            // alone.
            if (only_hidden_files_in(folder.get()) &&
                remove_emptied_folder(parent_fd.get(), name, folder.get()))
                ++removed;
            continue;
        }
        if (try_lock(lock.get()) == EWOULDBLOCK) continue;  // a live run
        // A lock granted proves nothing: it holds only within one mount (two
        // mounts of one share on this computer) or one computer, and some
        // filesystems keep none. What counts is the process the lock file
        // names: gone on this boot, the folder is a dead run's; running, a
        // live one's; of an earlier boot of this computer, gone with that
        // boot; anything else (another computer, a pid namespace of its own,
        // an older version's file that names no process, a host name alone)
        // is taken only once nothing has touched it for long.
        const std::string text = read_lock_text(lock.get());
        const auto named = RunProcess::from_lock_text(text);
        const ProcessFate fate = named ? fate_of(*named, RunHost::from_lock_text(text), self, here)
                                       : ProcessFate::Unknown;
        if (fate == ProcessFate::Alive) continue;
        if (fate != ProcessFate::Gone && !untouched_for(st, lock.get(), cleaning.stale_after, now))
            continue;
        if (remove_locked_folder(parent_fd.get(), name, folder.get(), shown, std::move(lock),
                                 lock_name))
            ++removed;
    }
    return removed;
}

}  // namespace kv
