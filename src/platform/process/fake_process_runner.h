// A process runner for tests: records every argument vector and answers
// scripted results in order (the last one repeats; exit code 0 when none is
// scripted). Starts nothing. Thread-safe.
#pragma once

#include <deque>
#include <mutex>

#include "platform/process/process_runner.h"

namespace kv::process {

class FakeProcessRunner final : public ProcessRunner {
  public:
    Expected<int, std::string> run(const std::vector<std::string>& argv) override;

    // The next run exits with `code`.
    void exits_with(int code);
    // The next run cannot be started, with the system text `error`.
    void cannot_start(std::string error);
    std::vector<std::vector<std::string>> calls() const;

  private:
    mutable std::mutex mutex_;
    std::deque<Expected<int, std::string>> script_;
    Expected<int, std::string> last_ = 0;
    std::vector<std::vector<std::string>> calls_;
};

}  // namespace kv::process
