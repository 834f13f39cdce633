// Processes for run folders' lock files in tests: one of this computer that
// is gone, and one whose pid now belongs to another process.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "transfer/temp_folder.h"

namespace kv::test {

// A child that has exited, asked while /proc still keeps it (exited, not yet
// reaped), then reaped: its pid names no process any more. Nothing when
// /proc does not tell.
inline std::optional<RunProcess> gone_process() {
    auto self = RunProcess::this_process();
    if (!self) return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) ::_exit(0);
    siginfo_t info{};
    std::optional<RunProcess> out;
    if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) == 0) {
        const std::string path = "/proc/" + std::to_string(child) + "/stat";
        std::string text(4096, '\0');
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const ssize_t n = fd >= 0 ? ::read(fd, text.data(), text.size()) : -1;
        if (fd >= 0) ::close(fd);
        text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        // Field 22 counted from after the command name's ")" (field 2).
        std::size_t at = text.rfind(')');
        for (int field = 2; at != std::string::npos && field < 22; ++field)
            at = text.find(' ', at + 1);
        if (at != std::string::npos) {
            out = *self;
            out->pid = child;
            out->start_time = std::stoull(text.substr(at + 1));
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return out;
}

// This process's pid with another start time: what a lock file of a run
// whose pid was given to a later process says.
inline std::optional<RunProcess> pid_taken_by_another() {
    auto p = RunProcess::this_process();
    if (p) p->start_time += 1;
    return p;
}

// The lock text a run of `host` whose process is `process` writes.
inline std::string lock_text_of(const RunHost& host, const std::optional<RunProcess>& process) {
    return host.lock_text() + (process ? process->lock_text() : std::string());
}

}  // namespace kv::test
