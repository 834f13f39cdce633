/*
 * Spawns a program with its standard streams redirected and exchanges JSON lines with it over two
 * pipes. Output is taken in by next_line alone, which the searching and waiting methods call, so
 * each complete line they pass over lands in seen_. status_ is set once the child has been reaped;
 * from then on no method signals or waits for that pid again.
 */
#include "lib/headless_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace kv::test {

HeadlessChild::HeadlessChild(const std::string& program, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env,
                             const std::filesystem::path& stderr_file) {
    // A child that is gone must not take the test down with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    // Close-on-exec keeps the parent's ends out of the child: with its own copy of in[1], it would
    // never see its input end. The dup2 copies made below do not carry the flag, so 0, 1 and 2
    // stay open.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
    // One page: the child can run only a few lines ahead of the reader.
    fcntl(out[1], F_SETPIPE_SZ, 4096);
    const int err = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0) throw std::runtime_error("stderr file");

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err, 2);
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // These pointers lead into argv_s, which must be complete by now, as a later insertion could
    // move the strings. envp depends on env_s likewise.
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err);
    // The parent's copy of out[1] had to be closed first, or reading would never meet the end of
    // the output.
    in_ = in[1];
    out_ = out[0];
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("spawn failed");
    }
}

HeadlessChild::~HeadlessChild() {
    // Comes before the pipes close, because kill_now still reads through out_.
    if (pid_ > 0 && !status_) kill_now();
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
}

void HeadlessChild::send(const nlohmann::json& request) {
    const std::string line = request.dump() + "\n";
    std::size_t off = 0;
    // A pipe may take only part of the line, so the rest is offered again from off.
    while (off < line.size()) {
        const ssize_t n = ::write(in_, line.data() + off, line.size() - off);
        if (n <= 0) throw std::runtime_error("the child's input is closed");
        off += static_cast<std::size_t>(n);
    }
}

void HeadlessChild::close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

std::optional<nlohmann::json> HeadlessChild::next_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // A line already buffered is answered even when limit is zero; a partial one stays in
        // buffer_ for the next call.
        const auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            const std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            // With exceptions off, text that is not JSON becomes a discarded value, which is
            // recorded and returned too, and which is_answer and is_event reject.
            auto j = nlohmann::json::parse(line, nullptr, false);
            seen_.push_back(j);
            return j;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char chunk[512];  // small reads: the child never gets far ahead
        const ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::optional<nlohmann::json> HeadlessChild::read_until(
    const std::function<bool(const nlohmann::json&)>& match, std::chrono::milliseconds limit) {
    // One deadline covers the whole search, however many lines arrive. Lines passed over are
    // consumed: once answer(2) has read past the answer to 1, answer(1) will not find it, though
    // seen() holds it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto line = next_line(left);
        if (!line) return std::nullopt;
        if (match(*line)) return line;
    }
}

std::optional<nlohmann::json> HeadlessChild::answer(int id, std::chrono::milliseconds limit) {
    return read_until([id](const nlohmann::json& l) { return is_answer(l, id); }, limit);
}

void HeadlessChild::kill_now() {
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGKILL);
    wait();
}

int HeadlessChild::wait() {
    if (status_) return *status_;
    // What the child still writes must be read, or it never gets to exit.
    while (next_line()) {
    }
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return *status_;
}

std::optional<int> HeadlessChild::wait_within(std::chrono::milliseconds limit) {
    if (status_) return status_;
    const auto until = std::chrono::steady_clock::now() + limit;
    auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
    };
    while (left().count() > 0 && next_line(left())) {
    }
    // The end of the output does not prove that the child has exited, so the remaining time goes
    // to polling waitpid, which is tried at least once even if reading used up the limit.
    while (true) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            return status_;
        }
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (left().count() <= 0) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool is_answer(const nlohmann::json& line, int id) {
    // The key is checked first because [] on a const json needs it to exist. A null result counts:
    // {"id":3,"ok":null} answers 3.
    return line.is_object() && line.contains("id") && line["id"] == id &&
           (line.contains("ok") || line.contains("err"));
}

bool is_event(const nlohmann::json& line, const std::string& name) {
    return line.is_object() && line.contains("event") && line["event"] == name;
}

}  // namespace kv::test
