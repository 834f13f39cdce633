/*
 * Starts the emulator script as a child process, waits for its ready line on a pipe, and later
 * talks to it over a Unix control socket. The constructor writes the configuration before it
 * spawns the child, and returns only once the child has announced itself. Each control request
 * uses a connection of its own and exchanges one line of JSON each way. The child's error output
 * goes to a log file, which is also quoted when startup fails.
 */
#include "emulators/iphone/emulator_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace kv::test {
namespace {

namespace fs = std::filesystem;

// Returns a connected descriptor that the caller must close, or -1 on failure.
int connect_unix(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

IphoneEmulator::IphoneEmulator(const fs::path& folder, const nlohmann::json& devices)
    : socket_(folder / "usbmuxd"), control_(folder / "control"), log_(folder / "emulator.log") {
    fs::create_directories(folder);
    const fs::path config = folder / "emulator.json";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the child can read it.
    std::ofstream(config) << nlohmann::json{{"devices", devices}}.dump();

    std::vector<std::string> args = {KV_EMULATOR_PYTHON,  KV_IPHONE_EMULATOR, "--socket",
                                     socket_.string(),    "--control",        control_.string(),
                                     "--config",          config.string(),    "--keys",
                                     KV_EMULATOR_KEYS};
    if (::getenv("KV_EMULATOR_VERBOSE")) args.emplace_back("--verbose");
    // These pointers lead into the strings of args, so args must not change from here until the
    // spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate on descriptor 1 loses the close-on-exec flag; both original pipe ends keep it
    // and vanish in the child.
    posix_spawn_file_actions_adddup2(&actions, ready[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    // The parent's write end must be closed too, or the read loop below would never see end of
    // file if the child died.
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0) {
        ::close(ready[0]);
        throw std::runtime_error(std::string("cannot start the emulator: ") + std::strerror(rc));
    }
    // "ready\n" once both sockets listen; end of file means it died.
    std::string line;
    char c = 0;
    while (::read(ready[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(ready[0]);
    // A constructor that throws gets no destructor call, so the child is killed and reaped here.
    if (line != "ready") {
        const std::string why = log();
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        throw std::runtime_error("the emulator did not start: " + why);
    }
}

IphoneEmulator::~IphoneEmulator() {
    // Zero or a negative pid would make kill address a whole group of processes.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Allows about two seconds (100 polls of 20 ms) for a normal exit before SIGKILL.
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

void IphoneEmulator::point_this_process_here() const {
    ::setenv("USBMUXD_SOCKET_ADDRESS", socket_address().c_str(), 1);
}

nlohmann::json IphoneEmulator::control(const nlohmann::json& request) const {
    const int fd = connect_unix(control_);
    if (fd < 0) throw std::runtime_error("cannot reach the emulator's control socket");
    const std::string line = request.dump() + "\n";
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the test process. A short send counts as a failure.
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        ::close(fd);
        throw std::runtime_error("control request not sent");
    }
    std::string answer;
    char buf[4096];
    // An answer may arrive in pieces; its newline ends it, and so does end of file or a read
    // error.
    while (answer.empty() || answer.back() != '\n') {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // With exceptions off, an empty or broken answer parses to a discarded value, which is not an
    // object and so is rejected below.
    auto reply = nlohmann::json::parse(answer, nullptr, false);
    if (!reply.is_object() || reply.contains("error"))
        throw std::runtime_error("emulator control failed: " + answer);
    return reply;
}

std::string IphoneEmulator::log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace kv::test
