/*
 * Starts a child with posix_spawn, connects its three standard streams and waits for it to end.
 * Input, output and errors are handled at the same time, since a child blocked on one full pipe
 * would otherwise never finish. Both public functions share one implementation and differ only in
 * where standard input comes from.
 */
#include "lib/process_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace kv::test {
namespace {

// Takes over the descriptor: reads until end of file or an error, then closes it.
std::string drain(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return out;
}

}  // namespace

namespace {

// A null input means that the child reads from stdin_fd, which is closed here after the spawn.
ProcessResult run_impl(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, const std::string* input,
                       int stdin_fd) {
    int in[2] = {-1, -1}, out[2], err[2];
    if (input) {
        // Close-on-exec keeps these ends out of other children; the copies made by dup2 do not
        // inherit the flag.
        if (pipe2(in, O_CLOEXEC)) throw std::runtime_error("pipe");
    } else {
        in[0] = stdin_fd;
        in[1] = -1;
    }
    if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
        posix_spawn_file_actions_addclose(&fa, fd);
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into argv_s, which must not change until the spawn.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    // The child gets just these variables and nothing from the parent's environment.
    for (auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    // While the parent held this end open, drain would never see end of file.
    close(out[1]);
    close(err[1]);
    if (rc != 0) throw std::runtime_error("spawn failed");
    std::thread writer([&] {
        if (!input) return;
        std::size_t off = 0;
        while (off < input->size()) {
            ssize_t n = write(in[1], input->data() + off, input->size() - off);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        // Closing tells the child that its input has ended.
        close(in[1]);
    });
    ProcessResult r;
    std::thread err_reader([&] { r.err = drain(err[0]); });
    r.out = drain(out[0]);
    err_reader.join();
    writer.join();
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal reports 128 plus its number, as shells do: 9 gives 137.
    r.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

}  // namespace

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env, const std::string& input) {
    return run_impl(program, args, env, &input, -1);
}

ProcessResult run_process_fd(const std::string& program, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env, int stdin_fd) {
    return run_impl(program, args, env, nullptr, stdin_fd);
}

}  // namespace kv::test
