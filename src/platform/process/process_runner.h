// Starting a program and waiting for it to end.
//
// The program is given as an argument vector and started directly, never
// through a shell, so no argument is ever re-parsed. It inherits the caller's
// standard streams and environment, but not the caller's choice to ignore
// SIGPIPE nor its blocked signals: it starts with SIGPIPE at its default and
// no signal blocked. `run` blocks until it has ended.
//
// Implementations are safe to call from several threads at once.
#pragma once

#include <string>
#include <vector>

#include "core/expected.h"

namespace kv::process {

class ProcessRunner {
  public:
    virtual ~ProcessRunner() = default;
    // `argv[0]` is looked up in PATH when it has no "/". Answers the exit code
    // (128 + the signal number for a program killed by a signal), or the
    // system's text of why it could not be started.
    virtual Expected<int, std::string> run(const std::vector<std::string>& argv) = 0;
};

// posix_spawnp and waitpid.
class PosixProcessRunner final : public ProcessRunner {
  public:
    Expected<int, std::string> run(const std::vector<std::string>& argv) override;
};

}  // namespace kv::process
