#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include "core/io_error.h"
#include "platform/process/process_runner.h"

extern char** environ;

namespace kv::process {

Expected<int, std::string> PosixProcessRunner::run(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) return fail(io_error_from_errno(ENOENT).display());
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
    if (rc != 0) return fail(io_error_from_errno(rc).display());

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(last_io_error().display());
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return status;
}

}  // namespace kv::process
