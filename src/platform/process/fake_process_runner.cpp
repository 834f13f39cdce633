/*
 * Records each argument vector and plays back queued results under one mutex, without starting a
 * program.
 */
#include "platform/process/fake_process_runner.h"

namespace kv::process {

Expected<int, std::string> FakeProcessRunner::run(const std::vector<std::string>& argv) {
    std::lock_guard g(mutex_);
    calls_.push_back(argv);
    // With the queue empty, `last_` stays as it was, so a scripted start failure also repeats
    // until something new is queued.
    if (!script_.empty()) {
        last_ = script_.front();
        script_.pop_front();
    }
    return last_;
}

void FakeProcessRunner::exits_with(int code) {
    std::lock_guard g(mutex_);
    script_.emplace_back(code);
}

void FakeProcessRunner::cannot_start(std::string error) {
    std::lock_guard g(mutex_);
    script_.emplace_back(fail(std::move(error)));
}

std::vector<std::vector<std::string>> FakeProcessRunner::calls() const {
    std::lock_guard g(mutex_);
    return calls_;
}

}  // namespace kv::process
