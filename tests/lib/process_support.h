// Runs a program of ours as a child process with a given environment and
// standard input, and collects its exit status and output.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kv::test {

struct ProcessResult {
    int exit_status = -1;
    std::string out;
    std::string err;
};

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env,
                          const std::string& input = "");

// The same with standard input read from `stdin_fd` (closed by the call).
ProcessResult run_process_fd(const std::string& program, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env, int stdin_fd);

}  // namespace kv::test
