// One running instance per data folder. The first process takes an exclusive
// lock and listens on a Unix socket beside it; a later process with the same
// data folder finds the lock taken, connects, hands over its arguments and
// working folder, and ends. The running instance accepts hand-overs only from
// processes of its own user.
//
// Files live in $XDG_RUNTIME_DIR/kestrovan/ (else /tmp/kestrovan-<uid>, made
// with mode 0700 and refused unless it is ours), named after a hash of the
// data folder's path, so processes with their own data folders never hand
// over to each other.
//
// Threads: the listener runs on a thread of its own and calls the callback
// there; the guard's destructor stops it and releases the lock.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/expected.h"

namespace kv::instance {

struct Handover {
    std::vector<std::string> args;
    std::string cwd;
};

// The user id of the process at the other end of a connected socket.
using PeerUidFn = std::function<std::optional<uid_t>(int fd)>;
PeerUidFn peer_uid_from_socket();  // SO_PEERCRED

struct GuardOptions {
    std::filesystem::path data_dir;
    // Empty: $XDG_RUNTIME_DIR/kestrovan, else /tmp/kestrovan-<uid>.
    std::filesystem::path runtime_dir;
    PeerUidFn peer_uid = peer_uid_from_socket();
    uid_t own_uid = ::getuid();
    // The running instance may still be starting its listener.
    int connect_attempts = 50;
    std::chrono::milliseconds connect_pause{100};
};

class Guard {
  public:
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    // Starts accepting hand-overs; `on_handover` runs on the listener thread.
    void listen(std::function<void(const Handover&)> on_handover);
    std::size_t refused() const { return refused_.load(); }

  private:
    friend Expected<std::variant<std::unique_ptr<Guard>, Handover>, std::string> acquire(
        GuardOptions, Handover);
    Guard() = default;
    void serve();

    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::filesystem::path socket_path_;
    GuardOptions options_;
    std::function<void(const Handover&)> on_handover_;
    std::thread thread_;
    std::atomic<std::size_t> refused_{0};
};

// The primary's guard, or — when another instance runs — the hand-over that
// was delivered to it. Errors: the runtime folder is unusable.
Expected<std::variant<std::unique_ptr<Guard>, Handover>, std::string> acquire(GuardOptions options,
                                                                              Handover self);

// The folder the guard's files live in, created when missing.
Expected<std::filesystem::path, std::string> runtime_folder(const GuardOptions& options);

}  // namespace kv::instance
