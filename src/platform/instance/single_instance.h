// One running instance per data folder. The first process takes an exclusive
// lock on "instance.lock" in the data folder itself, so every way of reaching
// that folder (another $XDG_RUNTIME_DIR or $HOME, a symbolic link on the way)
// meets the same lock and no two processes ever run on one data folder. The
// lock (and the gate below) is a flock; where the filesystem refuses flock
// as something it does not do (an NFS mount whose server declines it, a FUSE
// driver that answers flock itself), it is an open-file-description lock
// (fcntl F_OFD_SETLK, F_OFD_SETLKW to wait) on the whole file instead, held
// and released just the same. Only where neither can be had does a start
// end, naming the file.
//
// The running instance listens for hand-overs on a Unix socket in
// $XDG_RUNTIME_DIR/kestrovan/ (else /tmp/kestrovan-<uid>, made with mode 0700
// and refused unless it is ours), named after a hash of the data folder's
// canonical path, and records the socket's path in the lock file. A later
// process finds the lock taken, reads the recorded path, connects, hands over
// its arguments and working folder, and ends. When it cannot reach the
// running instance (no socket could be made there, or it refuses), it ends
// all the same: the data folder is held. The running instance accepts
// hand-overs only from processes of its own user.
//
// An instance whose window is gone but that still has work to finish before
// it exits calls `leave`: from then on it takes no hand-over (its launch
// would reach a program that is ending, and the user would get no window).
// The same holds from the moment the hand-over callback answers that the
// window did not take a launch: the window is gone even though `leave` has
// not been called yet. A later process that finds it leaving waits for the
// lock for as long as the leaving instance holds it: the kernel frees it when
// the instance's guard goes or the process dies, however long its exit takes
// (one that never ends is the user's to end, not a timer's), and the later
// process then becomes the instance itself.
//
// Several starts may find the instance leaving. They queue on a second lock,
// "instance.gate" in the data folder, and only the one at the gate waits on
// the instance's lock; once it has become the instance (its socket recorded)
// it lets the next through, which hands over to it. A start that finds the
// instance's lock free while another waits at the gate lets that one go
// first, so a start waiting on the lock never ends up waiting on a running
// instance instead of handing over to it. A start at the gate while no
// instance is leaving is there only for a moment (a hand-over or becoming
// the instance).
//
// What a start is answered on the socket:
// - "ok": the running instance acted on the launch (its window took it, or
//   is still to be shown); the start ends.
// - "leaving": the running instance is ending; the start waits for the lock.
// - nothing (the connection closed unanswered): the caller was of another
//   user, was silent past the read limit, or met the listener stopping. The
//   start reads the lock's record again: when it says "leaving" it waits for
//   the lock, otherwise it gives up (`HeldElsewhere`).
//
// The lock and the gate are regular files of this user (the effective
// user, who owns what this process makes), opened without following a link.
// Whatever else stands at either name (a symbolic link, dangling or not, a
// folder, another user's file such as a start under sudo leaves, a file that
// cannot be opened) is set aside under a unique name beside it,
// "<name>.aside-<random>" (a folder whole, a link itself and not what it
// points to), and the file is made anew; one that a running program holds
// locked (an instance of another user, started under sudo and still
// running) is not moved, and stands in the way. Setting aside and making anew
// happen under a lock on the data folder itself, and each start looks at the
// name again once it holds that lock, so a start never moves a file that
// another start has just made; a start that has locked its file also checks
// that the name still names it, and opens it again when not. A gate that
// still cannot be used only costs the order of starts waiting for a leaving
// instance: the start goes on under the lock alone, and says why through
// `on_gate_unusable`. A lock that cannot be held ends the start with an
// error naming the file in the way: never a second instance.
//
// Threads and locks: the listener runs on a thread of its own, serves one
// caller at a time and calls the callback there. A caller's hand-over is
// read for at most `handover_read_limit`; a caller still silent then is
// dropped. `leave` and the guard's destructor stop the listener at once,
// also in the middle of a caller's read (the caller is dropped unanswered);
// only a callback already running is waited for (it must be bounded, and
// must not call `leave`). `serving_` is held while a hand-over is acted on
// and answered, and while `leave` records that this instance is leaving, so
// that the two never interleave. The destructor releases the lock.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/expected.h"

namespace kv::instance {

inline constexpr const char* kLockFileName = "instance.lock";
inline constexpr const char* kGateFileName = "instance.gate";

// Why a guard file cannot be used: `file` is in the way (it is neither a
// file this user can lock nor could it be set aside, or it cannot be
// locked), for `reason`. For the lock, the start cannot hold the data folder;
// for the gate, it goes on without.
struct GuardError {
    std::string what;  // "lock", "gate" or "lock's folder"
    std::filesystem::path file;
    std::string reason;
    // `the single-instance lock "<file>" is in the way: <reason>`
    std::string text() const;
};
std::ostream& operator<<(std::ostream& out, const GuardError& e);

struct Handover {
    std::vector<std::string> args;
    std::string cwd;
};

// Another process holds the data folder, and the launch could not be handed
// to it; `reason` says why.
struct HeldElsewhere {
    std::string reason;
};

// The user id of the process at the other end of a connected socket.
using PeerUidFn = std::function<std::optional<uid_t>(int fd)>;
PeerUidFn peer_uid_from_socket();  // SO_PEERCRED

struct GuardOptions {
    // Must exist; the lock file is created in it.
    std::filesystem::path data_dir;
    // Empty: $XDG_RUNTIME_DIR/kestrovan, else /tmp/kestrovan-<uid>.
    std::filesystem::path runtime_dir;
    PeerUidFn peer_uid = peer_uid_from_socket();
    uid_t own_uid = ::getuid();
    // The running instance may still be recording or starting its listener;
    // these bound the attempts to reach it, not the wait for one leaving.
    int connect_attempts = 50;
    std::chrono::milliseconds connect_pause{100};
    // Called once, on the acquiring thread, when the start begins to wait
    // for a leaving instance.
    std::function<void()> on_waiting_for_leaving;
    // How long a start waits for another that is setting a guard file aside
    // (a few system calls, unless that start is suspended right then).
    std::chrono::milliseconds set_aside_wait{10000};
    // Called on the acquiring thread, at most once, with why the gate cannot
    // be used; the start then goes on under the lock alone.
    std::function<void(const GuardError&)> on_gate_unusable;
    // How long the running instance waits for a caller to hand over its
    // launch before it drops the caller.
    std::chrono::milliseconds handover_read_limit{3000};
};

// Called on the listener thread with each hand-over. Answers whether the
// launch was taken: false once the window is gone (or going), and the
// instance is then leaving from that hand-over on.
using HandoverFn = std::function<bool(const Handover&)>;

class Guard {
  public:
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    // Starts accepting hand-overs; `on_handover` runs on the listener thread.
    // Without a socket (see `handover_error`) it does nothing.
    void listen(HandoverFn on_handover);
    // The program is ending: no hand-over is taken from here on, and a later
    // start waits for this guard to go instead. A hand-over is either acted
    // on and acknowledged before `leave` returns, or told that this instance
    // is leaving; a caller that is still sending its hand-over is dropped.
    // Never waits on a caller. Idempotent.
    void leave();
    std::size_t refused() const { return refused_.load(); }
    // Why later processes cannot hand over to this one (the runtime folder
    // or the socket was unusable); empty when they can. The data folder is
    // held either way.
    const std::string& handover_error() const { return handover_error_; }

  private:
    friend Expected<std::variant<std::unique_ptr<Guard>, Handover, HeldElsewhere>, GuardError>
        acquire(GuardOptions, Handover);
    Guard() = default;
    void serve();
    // The caller's hand-over text; nullopt when the caller was silent past
    // the read limit, or the listener is being stopped.
    std::optional<std::string> read_handover(int fd, bool& stopping);
    // Records that no hand-over is taken any more; under `serving_`.
    void mark_leaving();
    void stop_listening();

    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::filesystem::path socket_path_;
    std::string handover_error_;
    GuardOptions options_;
    HandoverFn on_handover_;
    std::thread thread_;
    std::atomic<std::size_t> refused_{0};
    // Held while a hand-over is acted on and acknowledged, so that `leave`
    // never falls between the two.
    std::mutex serving_;
    bool leaving_ = false;
};

// The primary's guard; or, when another instance holds the data folder, the
// hand-over that was delivered to it, or `HeldElsewhere` when it could not be
// delivered. When the holder is leaving, the guard once it has gone (or the
// hand-over to a start that became the instance first); this waits for as
// long as the leaving holder lives. Errors: the data folder cannot be
// opened, or the lock file can neither be used nor set aside and made anew,
// or cannot be locked.
Expected<std::variant<std::unique_ptr<Guard>, Handover, HeldElsewhere>, GuardError> acquire(
    GuardOptions options, Handover self);

// The folder the guard's socket lives in, created when missing.
Expected<std::filesystem::path, std::string> runtime_folder(const GuardOptions& options);

}  // namespace kv::instance
