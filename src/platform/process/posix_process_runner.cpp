#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include "core/io_error.h"
#include "platform/process/process_runner.h"

extern char** environ;

namespace kv::process {
namespace {

// The program ignores SIGPIPE for itself (a library it loads writes to
// sockets the phone may have closed), and a thread may block signals of its
// own. Neither is the started program's business: "apt-get" or "xdg-open"
// writing to a closed pipe must end as it would when started from a
// terminal, so it starts with SIGPIPE at its default and nothing blocked.
// Other ignored signals came from whoever started us (nohup) and pass on.
class SpawnAttributes {
  public:
    SpawnAttributes() {
        initialised_ = ::posix_spawnattr_init(&attr_) == 0;
        if (!initialised_) return;
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigset_t none;
        sigemptyset(&none);
        ok_ =
            ::posix_spawnattr_setsigdefault(&attr_, &defaults) == 0 &&
            ::posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
            ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
    }
    ~SpawnAttributes() {
        if (initialised_) ::posix_spawnattr_destroy(&attr_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    bool ok() const { return ok_; }
    const posix_spawnattr_t* get() const { return &attr_; }

  private:
    posix_spawnattr_t attr_{};
    bool initialised_ = false;
    bool ok_ = false;
};

}  // namespace

Expected<int, std::string> PosixProcessRunner::run(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) return fail(io_error_from_errno(ENOENT).display());
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    const SpawnAttributes attr;
    if (!attr.ok()) return fail(io_error_from_errno(ENOMEM).display());
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], nullptr, attr.get(), args.data(), environ);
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
