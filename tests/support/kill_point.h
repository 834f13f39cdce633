// A child process killed where it stands, as a crash or a power cut stops
// the program: `body` runs in a forked child and calls the `stop_here` it is
// handed at the moment the crash is to strike; the child then waits there
// until the parent kills it with SIGKILL.
//
// Forks: not for tests that run threads of their own at the time (the
// sanitizer runs leave the tests named "AKill…" out).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace kv::test {

using StopHere = std::function<void()>;

// True once the child reached its stop and died of the kill; a child that
// ended another way is a failed test.
inline bool killed_at_stop(const std::function<void(const StopHere& stop_here)>& body) {
    int ready[2];
    int never[2];
    if (::pipe(ready) != 0) {
        ADD_FAILURE() << "pipe";
        return false;
    }
    if (::pipe(never) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        ADD_FAILURE() << "pipe";
        return false;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        ::close(never[1]);
        const StopHere stop_here = [&] {
            const char c = 'x';
            (void)!::write(ready[1], &c, 1);
            char buf;
            // The parent holds the write end open: no data and no end of
            // file ever come.
            while (true) (void)!::read(never[0], &buf, 1);
        };
        body(stop_here);
        ::_exit(4);  // was to be killed before this
    }
    ::close(ready[1]);
    ::close(never[0]);
    bool stopped = false;
    if (child > 0) {
        char c = 0;
        stopped = ::read(ready[0], &c, 1) == 1;
        if (stopped) ::kill(child, SIGKILL);
    }
    ::close(ready[0]);
    int status = 0;
    const bool reaped = child > 0 && ::waitpid(child, &status, 0) == child;
    ::close(never[1]);
    if (child < 0) ADD_FAILURE() << "fork";
    if (child > 0 && !stopped) ADD_FAILURE() << "the child ended before its stop";
    if (stopped && !(reaped && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL))
        ADD_FAILURE() << "the child did not die of the kill";
    return stopped && reaped && WIFSIGNALED(status);
}

}  // namespace kv::test
