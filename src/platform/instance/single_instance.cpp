#include "platform/instance/single_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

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

Expected<std::variant<std::unique_ptr<Guard>, Handover>, std::string> acquire(GuardOptions options,
                                                                              Handover self) {
    auto dir = runtime_folder(options);
    if (!dir) return fail(dir.error());
    const std::string key = fmt::format("{:016x}", fnv1a(options.data_dir.string()));
    const auto lock_path = *dir / fmt::format("instance-{}.lock", key);
    const auto sock_path = *dir / fmt::format("instance-{}.sock", key);

    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return fail(errno_text("open lock"));
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(lock_fd);
        // Another instance holds the lock: hand over to it.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return fail(errno_text("socket"));
        bool ok = false;
        auto addr = socket_address(sock_path, ok);
        if (!ok) {
            ::close(fd);
            return fail("socket path too long");
        }
        int rc = -1;
        for (int i = 0; i < options.connect_attempts; ++i) {
            rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            if (rc == 0) break;
            std::this_thread::sleep_for(options.connect_pause);
        }
        if (rc != 0) {
            ::close(fd);
            return fail(errno_text("connect to the running instance"));
        }
        nlohmann::json msg = {{"args", self.args}, {"cwd", self.cwd}};
        bool sent =
            write_all(fd, msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        ::shutdown(fd, SHUT_WR);
        std::string ack = read_all(fd, 16);
        ::close(fd);
        if (!sent || ack != "ok") return fail("the running instance refused the hand-over");
        return self;
    }

    std::unique_ptr<Guard> g(new Guard());
    g->lock_fd_ = lock_fd;
    g->options_ = options;
    g->socket_path_ = sock_path;
    ::unlink(sock_path.c_str());  // a crashed instance's socket; we hold the lock
    g->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (g->listen_fd_ < 0) return fail(errno_text("socket"));
    bool ok = false;
    auto addr = socket_address(sock_path, ok);
    if (!ok) return fail("socket path too long");
    mode_t old = ::umask(0077);
    int b = ::bind(g->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (b != 0) return fail(errno_text("bind"));
    if (::listen(g->listen_fd_, 8) != 0) return fail(errno_text("listen"));
    if (::pipe2(g->wake_, O_CLOEXEC) != 0) return fail(errno_text("pipe"));
    return g;
}

void Guard::listen(std::function<void(const Handover&)> on_handover) {
    on_handover_ = std::move(on_handover);
    thread_ = std::thread([this] { serve(); });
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
        std::string text = read_all(fd, 1 << 20);
        Handover h;
        auto j = nlohmann::json::parse(text, nullptr, false);
        if (j.is_object()) {
            if (j.contains("args") && j["args"].is_array())
                for (auto& a : j["args"])
                    if (a.is_string()) h.args.push_back(a.get<std::string>());
            if (j.contains("cwd") && j["cwd"].is_string()) h.cwd = j["cwd"].get<std::string>();
        }
        // Acknowledged only once handled, so the new process ends after the
        // running one has acted on its launch.
        if (on_handover_) on_handover_(h);
        write_all(fd, "ok");
        ::close(fd);
    }
}

Guard::~Guard() {
    if (wake_[1] >= 0) {
        char c = 1;
        (void)!::write(wake_[1], &c, 1);
    }
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlink(socket_path_.c_str());
    }
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace kv::instance
