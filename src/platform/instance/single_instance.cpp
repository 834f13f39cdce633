#include "platform/instance/single_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

namespace kv::instance {
namespace {

std::uint64_t fnv1a(std::string_view s) {
    std::uint64_t h = 1469598103934665603ull;
    for (char c : s) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    return h;
}

std::string errno_text(const char* what) {
    return fmt::format("{}: {}", what, strerror(errno));
}

bool write_all(int fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

std::string read_all(int fd, std::size_t limit) {
    std::string out;
    char buf[4096];
    while (out.size() < limit) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

sockaddr_un socket_address(const std::filesystem::path& p, bool& ok) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string s = p.string();
    ok = s.size() < sizeof(addr.sun_path);
    if (ok) memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return addr;
}

}  // namespace

PeerUidFn peer_uid_from_socket() {
    return [](int fd) -> std::optional<uid_t> {
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
        return cred.uid;
    };
}

Expected<std::filesystem::path, std::string> runtime_folder(const GuardOptions& options) {
    std::filesystem::path dir = options.runtime_dir;
    if (dir.empty()) {
        const char* xdg = std::getenv("XDG_RUNTIME_DIR");
        if (xdg && *xdg == '/')
            dir = std::filesystem::path(xdg) / "kestrovan";
        else
            dir = fmt::format("/tmp/kestrovan-{}", options.own_uid);
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text("mkdir"));
    struct stat st {};
    // A folder someone else made (or a link planted in /tmp) is not ours to use.
    if (::lstat(dir.c_str(), &st) != 0) return fail(errno_text("lstat"));
    if (!S_ISDIR(st.st_mode) || st.st_uid != options.own_uid || (st.st_mode & 0077) != 0)
        return fail(fmt::format("{} is not a private folder of this user", dir.string()));
    return dir;
}

namespace {

constexpr std::string_view kSocketRecord = "socket ";
constexpr std::string_view kNoHandoverRecord = "no-handover";
constexpr std::string_view kLeavingRecord = "leaving";
// The running instance's answers to a hand-over.
constexpr std::string_view kAcknowledged = "ok";
constexpr std::string_view kLeavingAnswer = "leaving";

// What the holder of the lock recorded in it: "socket <path>\n",
// "no-handover\n" or, once it is ending, "leaving\n". Empty until the holder
// has written it (or while a write is half done).
std::string read_record(const std::filesystem::path& lock_path) {
    int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return {};
    char buf[512];
    std::string out;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > 4096) break;
    }
    ::close(fd);
    if (out.empty() || out.back() != '\n') return {};
    out.pop_back();
    return out;
}

bool write_record(int lock_fd, const std::string& record) {
    const std::string line = record + "\n";
    if (::ftruncate(lock_fd, 0) != 0) return false;
    std::size_t off = 0;
    while (off < line.size()) {
        ssize_t n =
            ::pwrite(lock_fd, line.data() + off, line.size() - off, static_cast<off_t>(off));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// The holder of the lock is ending; the caller waits for the lock.
struct Leaving {};
// The holder has not recorded yet where it listens, or cannot be reached
// there for the moment; `why`, should it stay so.
struct NotYet {
    std::string why;
};

// Hands `self` over through the socket the holder of the lock recorded.
std::variant<Handover, HeldElsewhere, Leaving, NotYet> hand_over(
    const GuardOptions& options, const std::filesystem::path& lock_path, const Handover& self) {
    const std::string record = read_record(lock_path);
    if (record == kNoHandoverRecord)
        return HeldElsewhere{"the running instance accepts no hand-over"};
    if (record == kLeavingRecord) return Leaving{};
    if (record.rfind(kSocketRecord, 0) != 0)
        return NotYet{"the running instance has not recorded where it listens"};
    const std::filesystem::path sock_path = record.substr(kSocketRecord.size());
    // Only a socket of our own user is told anything.
    struct stat st {};
    if (::lstat(sock_path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) ||
        st.st_uid != options.own_uid)
        return NotYet{fmt::format("{} is not a socket of this user", sock_path.string())};
    bool ok = false;
    auto addr = socket_address(sock_path, ok);
    if (!ok) return HeldElsewhere{"socket path too long"};
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return HeldElsewhere{errno_text("socket")};
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Also what a start meets once the holder has begun leaving and
        // closed its socket: the record, read again, says so.
        NotYet later{errno_text("connect to the running instance")};
        ::close(fd);
        return later;
    }
    nlohmann::json msg = {{"args", self.args}, {"cwd", self.cwd}};
    bool sent = write_all(fd, msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    ::shutdown(fd, SHUT_WR);
    std::string ack = read_all(fd, 16);
    ::close(fd);
    if (sent && ack == kAcknowledged) return self;
    // Answered "leaving", or dropped unanswered from the queue of a socket
    // closed as the holder began leaving.
    if (ack == kLeavingAnswer || read_record(lock_path) == kLeavingRecord) return Leaving{};
    return HeldElsewhere{"the running instance refused the hand-over"};
}

// A descriptor closed when it goes out of scope, unless released.
struct OwnedFd {
    int fd = -1;
    explicit OwnedFd(int f = -1) : fd(f) {}
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

// 0, or the errno of the failed flock.
int flock_file(int fd, int operation) {
    for (;;) {
        if (::flock(fd, operation) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

// Refusals that say the filesystem keeps no such locks (an NFS client
// mounted with local_lock=posix whose server declines flock, a FUSE driver
// that answers flock itself and says no), not that the file is taken.
bool lock_unsupported(int err) {
    return err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL;
}

// The flock `operation` (LOCK_EX or LOCK_SH, with or without LOCK_NB, or
// LOCK_UN) as a lock of the open file description on the whole file: held
// by the descriptor and its duplicates, as a flock is, and gone with the
// last of them, not with the first close of any other descriptor of the
// file. 0, or the errno; a lock another holds is EWOULDBLOCK, as flock says.
int ofd_lock_file(int fd, int operation) {
    struct flock whole {};
    whole.l_type = (operation & LOCK_UN) ? F_UNLCK : (operation & LOCK_EX) ? F_WRLCK : F_RDLCK;
    whole.l_whence = SEEK_SET;
    whole.l_start = 0;
    whole.l_len = 0;
    const int cmd = (operation & (LOCK_NB | LOCK_UN)) ? F_OFD_SETLK : F_OFD_SETLKW;
    for (;;) {
        if (::fcntl(fd, cmd, &whole) == 0) return 0;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EACCES ? EWOULDBLOCK : errno;
    }
}

// A guard file's lock: a flock, or where the filesystem refuses flock as
// such, the same lock as an open-file-description lock. The two kinds do not
// see each other, but they never meet on one file: a filesystem that refuses
// flock refuses it to every start, and all of them fall back alike. 0, or
// the errno; flock's own when neither kind can be had.
int lock_file(int fd, int operation) {
    const int err = flock_file(fd, operation);
    if (!lock_unsupported(err)) return err;
    const int fallback = ofd_lock_file(fd, operation);
    return lock_unsupported(fallback) ? err : fallback;
}

// Lets go of a guard file's lock of either kind; letting go of one not held
// does nothing.
void unlock_file(int fd) {
    (void)flock_file(fd, LOCK_UN);
    (void)ofd_lock_file(fd, LOCK_UN);
}

// Never follows a link; never blocks on a FIFO or a device planted there.
constexpr int kGuardFileFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

// The data folder, held open so that every look, set-aside and creation of
// its guard files happens in the one folder, however it was named.
struct GuardFolder {
    OwnedFd dir;
    std::filesystem::path path;
};

// Whether `name` in the folder still names the file open as `fd`.
bool still_named(const GuardFolder& folder, const char* name, int fd) {
    struct stat named {};
    struct stat held {};
    return ::fstatat(folder.dir.fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(fd, &held) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

// What stands at a guard file's name instead of a file this user can use;
// `open_error` is why it could not be opened (0 when it was).
std::string describe(const struct stat& st, uid_t euid, int open_error) {
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (S_ISDIR(st.st_mode)) return "a folder";
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_uid != euid) return fmt::format("a file of another user (uid {})", st.st_uid);
    return fmt::format("a file that cannot be opened ({})", strerror(open_error));
}

// Whether some process holds a lock on the file `st` describes, as the
// kernel lists its locks: another user's file may be the lock of an instance
// running under that user (a start under sudo, still running), which no
// start of this user may move from under it. Answers false when the list
// cannot be read: the file is then set aside as any other would be.
bool locked_by_anyone(const struct stat& st) {
    FILE* locks = std::fopen("/proc/locks", "re");
    if (!locks) return false;
    bool held = false;
    char line[256];
    while (!held && std::fgets(line, sizeof line, locks)) {
        // "<n>: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> <start> <end>";
        // a waiter's line has "->" after the number and holds nothing.
        if (std::strstr(line, "->")) continue;
        unsigned major_no = 0, minor_no = 0;
        unsigned long long inode = 0;
        char kind[16], mode[16], access[16];
        long pid = 0;
        if (std::sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%llu", kind, mode, access, &pid,
                        &major_no, &minor_no, &inode) != 7)
            continue;
        held = major_no == major(st.st_dev) && minor_no == minor(st.st_dev) && inode == st.st_ino;
    }
    std::fclose(locks);
    return held;
}

std::string random_suffix() {
    std::uint64_t r = 0;
    if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r))
        r = fnv1a(fmt::format("{}-{}", ::getpid(),
                              std::chrono::steady_clock::now().time_since_epoch().count()));
    return fmt::format("{:016x}", r);
}

// The lock on the data folder itself under which starts set guard files
// aside and make them anew. It is held only between a few system calls; one
// that stays taken past `set_aside_wait` (a start suspended right then)
// ends this start, which could otherwise move the file that start has just
// made. A folder that cannot be locked at all is gone on without: a start
// still checks, once it holds its file, that the name names it.
class FolderLock {
  public:
    FolderLock(int dir_fd, const GuardOptions& options) : fd_(dir_fd) {
        const auto until = std::chrono::steady_clock::now() + options.set_aside_wait;
        for (;;) {
            // A folder's descriptor is read-only, which takes no exclusive
            // lock of the other kind: flock or nothing.
            const int err = flock_file(fd_, LOCK_EX | LOCK_NB);
            if (err == 0) {
                held_ = true;
                return;
            }
            if (err != EWOULDBLOCK) return;
            if (std::chrono::steady_clock::now() >= until) break;
            std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
                std::chrono::milliseconds(5), options.set_aside_wait));
        }
        busy_ = true;
    }
    ~FolderLock() {
        if (held_) (void)::flock(fd_, LOCK_UN);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    // Another start held the folder for all of `set_aside_wait`.
    bool busy() const { return busy_; }

  private:
    int fd_;
    bool held_ = false;
    bool busy_ = false;
};

// A regular file of this user at `name`, open for reading and writing;
// whatever else stands there is set aside and the file made anew.
Expected<int, GuardError> open_guard_file(const GuardFolder& folder, const char* name,
                                          const char* what, const GuardOptions& options) {
    // Files this process makes are the effective user's.
    const uid_t euid = ::geteuid();
    auto in_the_way = [&](std::string reason) {
        return fail(GuardError{what, folder.path / name, std::move(reason)});
    };
    auto own_file = [&](int fd) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == euid;
    };
    // The usual case, without the folder's lock: a file that is fine is
    // never moved, so using it needs no one else's leave.
    if (int fd = ::openat(folder.dir.fd, name, kGuardFileFlags); fd >= 0) {
        if (own_file(fd)) return fd;
        ::close(fd);
    }
    // Looked at again under the lock: another start may have set the odd
    // file aside and made a good one since, which must then stay.
    FolderLock serialised(folder.dir.fd, options);
    if (serialised.busy())
        return in_the_way("another start is setting it aside and does not finish");
    for (int round = 0; round < 16; ++round) {
        std::string odd;
        int fd = ::openat(folder.dir.fd, name, kGuardFileFlags);
        const int open_error = fd < 0 ? errno : 0;
        if (fd >= 0) {
            struct stat st {};
            if (::fstat(fd, &st) != 0) {
                const int err = errno;
                ::close(fd);
                return in_the_way(fmt::format("it cannot be examined: {}", strerror(err)));
            }
            if (S_ISREG(st.st_mode) && st.st_uid == euid) return fd;
            odd = describe(st, euid, 0);
            ::close(fd);
            if (locked_by_anyone(st))
                return in_the_way(fmt::format("it is {}, held by a running program", odd));
        } else if (open_error == ENOENT) {
            fd = ::openat(folder.dir.fd, name, kGuardFileFlags | O_CREAT | O_EXCL, 0600);
            if (fd >= 0) return fd;
            if (errno == EEXIST) continue;
            return in_the_way(fmt::format("it cannot be made: {}", strerror(errno)));
        } else if (open_error == EINTR) {
            continue;
        } else if (open_error == EMFILE || open_error == ENFILE || open_error == ENOMEM) {
            // This process's trouble, not the file's: nothing is set aside.
            return in_the_way(fmt::format("it cannot be opened: {}", strerror(open_error)));
        } else {
            struct stat st {};
            if (::fstatat(folder.dir.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;
                return in_the_way(fmt::format("it cannot be examined: {}", strerror(errno)));
            }
            odd = describe(st, euid, open_error);
            if (locked_by_anyone(st))
                return in_the_way(fmt::format("it is {}, held by a running program", odd));
        }
        // Renamed, never followed or emptied: a link is moved itself, a
        // folder whole, and what they held stays as it was.
        const std::string aside = fmt::format("{}.aside-{}", name, random_suffix());
        if (::renameat2(folder.dir.fd, name, folder.dir.fd, aside.c_str(), RENAME_NOREPLACE) == 0)
            continue;
        // Gone already, or the unlikely name taken: look again.
        if (errno == ENOENT || errno == EEXIST) continue;
        return in_the_way(
            fmt::format("it is {}, and it could not be set aside: {}", odd, strerror(errno)));
    }
    return in_the_way("it changed on every attempt to set it aside");
}

}  // namespace

std::string GuardError::text() const {
    return fmt::format("the single-instance {} \"{}\" is in the way: {}", what, file.string(),
                       reason);
}

std::ostream& operator<<(std::ostream& out, const GuardError& e) {
    return out << e.text();
}

Expected<std::variant<std::unique_ptr<Guard>, Handover, HeldElsewhere>, GuardError> acquire(
    GuardOptions options, Handover self) {
    // In the data folder itself: whichever path leads to the folder, the
    // lock is the same file.
    GuardFolder folder{
        OwnedFd(::open(options.data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
        options.data_dir};
    if (folder.dir.fd < 0)
        return fail(GuardError{"lock's folder", options.data_dir,
                               fmt::format("it cannot be opened: {}", strerror(errno))});
    const auto lock_path = options.data_dir / kLockFileName;
    auto lock_error = [&](std::string reason) {
        return fail(GuardError{"lock", lock_path, std::move(reason)});
    };
    OwnedFd lock;
    auto open_lock = [&]() -> Expected<void, GuardError> {
        auto fd = open_guard_file(folder, kLockFileName, "lock", options);
        if (!fd) return fail(std::move(fd.error()));
        lock.fd = *fd;
        return {};
    };
    if (auto opened = open_lock(); !opened) return fail(std::move(opened.error()));
    // Held locks count only on the file the name still names: one that was
    // replaced meanwhile (by hand, or by an older program) is opened again.
    int replaced = 0;
    auto reopen_lock = [&]() -> Expected<void, GuardError> {
        if (++replaced > 16) return lock_error("it was replaced on every attempt to hold it");
        ::close(lock.release());
        return open_lock();
    };
    // The gate (see the header) is opened once this start needs it, and held
    // from then until this start has become the instance or handed over. A
    // gate that cannot be used is gone without: the start is then "at the
    // gate" from the first, and waits on the lock alone.
    OwnedFd gate;
    bool at_gate = false;
    bool gate_off = false;
    auto turn_gate_off = [&](GuardError why) {
        gate_off = true;
        if (gate.fd >= 0) ::close(gate.release());
        if (options.on_gate_unusable) options.on_gate_unusable(why);
    };
    auto pass_gate = [&](int operation) -> int {
        for (int round = 0; !gate_off; ++round) {
            if (gate.fd < 0) {
                auto fd = open_guard_file(folder, kGateFileName, "gate", options);
                if (!fd) {
                    turn_gate_off(std::move(fd.error()));
                    break;
                }
                gate.fd = *fd;
            }
            const int err = lock_file(gate.fd, operation);
            if (err == EWOULDBLOCK) return err;
            if (err != 0) {
                turn_gate_off(GuardError{"gate", options.data_dir / kGateFileName,
                                         fmt::format("it cannot be locked: {}", strerror(err))});
                break;
            }
            if (still_named(folder, kGateFileName, gate.fd)) break;
            if (round >= 16) {
                turn_gate_off(GuardError{"gate", options.data_dir / kGateFileName,
                                         "it was replaced on every attempt to pass it"});
                break;
            }
            ::close(gate.release());
        }
        at_gate = true;
        return 0;
    };
    bool told_leaving = false;
    int not_yet = 0;
    for (;;) {
        int err = lock_file(lock.fd, LOCK_EX | LOCK_NB);
        if (err == 0) {
            if (!still_named(folder, kLockFileName, lock.fd)) {
                if (auto again = reopen_lock(); !again) return fail(std::move(again.error()));
                continue;
            }
            // Whatever the previous holder recorded is stale from here on.
            // Cleared before the gate is looked at: a start at the gate that
            // still read "leaving" did so before this, so it is seen there.
            (void)!::ftruncate(lock.fd, 0);
            if (at_gate) break;
            err = pass_gate(LOCK_EX | LOCK_NB);
            if (err == 0) break;
            // A start at the gate waits for the holder that has just let go:
            // it goes first, and this one then hands over to it.
            unlock_file(lock.fd);
            (void)pass_gate(LOCK_EX);
            continue;
        }
        if (err != EWOULDBLOCK)
            return lock_error(fmt::format("it cannot be locked: {}", strerror(err)));
        // Another instance holds the data folder: hand over to it, or end;
        // or, while it is leaving, wait for it to release the folder. The
        // record is read again on every round, so a start that another one
        // beat to the lock hands over to that one.
        auto outcome = hand_over(options, lock_path, self);
        if (auto* h = std::get_if<Handover>(&outcome)) return std::move(*h);
        if (auto* held = std::get_if<HeldElsewhere>(&outcome)) return std::move(*held);
        if (auto* later = std::get_if<NotYet>(&outcome)) {
            if (++not_yet >= options.connect_attempts) return HeldElsewhere{std::move(later->why)};
            std::this_thread::sleep_for(options.connect_pause);
            continue;
        }
        not_yet = 0;
        if (!told_leaving) {
            told_leaving = true;
            if (options.on_waiting_for_leaving) options.on_waiting_for_leaving();
        }
        if (!at_gate) {
            // Behind any start already waiting; the holder may be gone, or
            // another start the instance, once through: look again.
            (void)pass_gate(LOCK_EX);
            continue;
        }
        // However long the exit takes: the kernel lets the lock go when the
        // leaving holder releases its guard or dies. A holder that never
        // ends is the user's to end, not a timer's here.
        err = lock_file(lock.fd, LOCK_EX);
        if (err != 0) return lock_error(fmt::format("it cannot be locked: {}", strerror(err)));
        if (!still_named(folder, kLockFileName, lock.fd)) {
            if (auto again = reopen_lock(); !again) return fail(std::move(again.error()));
            continue;
        }
        (void)!::ftruncate(lock.fd, 0);
        break;
    }

    std::unique_ptr<Guard> g(new Guard());
    const int lock_fd = lock.release();
    g->lock_fd_ = lock_fd;
    g->options_ = options;
    auto no_handover = [&](std::string why) {
        g->handover_error_ = std::move(why);
        if (g->listen_fd_ >= 0) ::close(g->listen_fd_);
        g->listen_fd_ = -1;
        (void)write_record(lock_fd, std::string(kNoHandoverRecord));
        return std::move(g);
    };

    auto dir = runtime_folder(options);
    if (!dir) return no_handover(dir.error());
    std::error_code ec;
    auto canonical = std::filesystem::canonical(options.data_dir, ec);
    if (ec) canonical = options.data_dir;
    const std::string key = fmt::format("{:016x}", fnv1a(canonical.string()));
    const auto sock_path = *dir / fmt::format("instance-{}.sock", key);
    bool ok = false;
    auto addr = socket_address(sock_path, ok);
    if (!ok) return no_handover("socket path too long");
    g->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (g->listen_fd_ < 0) return no_handover(errno_text("socket"));
    // A crashed instance's socket; only the holder of the lock binds here.
    ::unlink(sock_path.c_str());
    mode_t old = ::umask(0077);
    int b = ::bind(g->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (b != 0) return no_handover(errno_text("bind"));
    g->socket_path_ = sock_path;
    if (::listen(g->listen_fd_, 8) != 0) return no_handover(errno_text("listen"));
    if (::pipe2(g->wake_, O_CLOEXEC) != 0) return no_handover(errno_text("pipe"));
    if (!write_record(lock_fd, std::string(kSocketRecord) + sock_path.string()))
        return no_handover(errno_text("record the socket"));
    return g;
}

void Guard::listen(HandoverFn on_handover) {
    if (listen_fd_ < 0 || wake_[0] < 0) return;
    on_handover_ = std::move(on_handover);
    thread_ = std::thread([this] { serve(); });
}

void Guard::mark_leaving() {
    if (leaving_) return;
    leaving_ = true;
    // Before the socket goes: a start that then finds it gone reads this.
    if (lock_fd_ >= 0) (void)write_record(lock_fd_, std::string(kLeavingRecord));
}

void Guard::leave() {
    {
        std::lock_guard g(serving_);
        mark_leaving();
    }
    stop_listening();
}

void Guard::stop_listening() {
    if (wake_[1] >= 0 && thread_.joinable()) {
        char c = 1;
        (void)!::write(wake_[1], &c, 1);
    }
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    // Removed while the lock is still held, so it is never another holder's.
    if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
    socket_path_.clear();
}

std::optional<std::string> Guard::read_handover(int fd, bool& stopping) {
    constexpr std::size_t kLimit = 1 << 20;
    const auto deadline = std::chrono::steady_clock::now() + options_.handover_read_limit;
    std::string out;
    char buf[4096];
    while (out.size() < kLimit) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        const int n = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (fds[1].revents) {
            stopping = true;
            return std::nullopt;
        }
        if (n == 0) continue;
        ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (got <= 0) break;
        out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
}

void Guard::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        auto uid = options_.peer_uid(fd);
        if (!uid || *uid != options_.own_uid) {
            ++refused_;
            ::close(fd);
            continue;
        }
        // A caller that never finishes its hand-over (a start suspended
        // half-way, say) must hold neither the next caller nor the exit.
        bool stopping = false;
        auto text = read_handover(fd, stopping);
        if (!text) {
            ::close(fd);
            if (stopping) return;
            continue;
        }
        Handover h;
        auto j = nlohmann::json::parse(*text, nullptr, false);
        if (j.is_object()) {
            if (j.contains("args") && j["args"].is_array())
                for (auto& a : j["args"])
                    if (a.is_string()) h.args.push_back(a.get<std::string>());
            if (j.contains("cwd") && j["cwd"].is_string()) h.cwd = j["cwd"].get<std::string>();
        }
        // Acknowledged only once handled, so the new process ends after the
        // running one has acted on its launch. Once leaving, or once the
        // window turns out to be gone, the launch is the new process's own
        // to open.
        {
            std::lock_guard g(serving_);
            if (!leaving_ && on_handover_ && !on_handover_(h)) mark_leaving();
            write_all(fd, std::string(leaving_ ? kLeavingAnswer : kAcknowledged));
        }
        ::close(fd);
    }
}

Guard::~Guard() {
    stop_listening();
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace kv::instance
