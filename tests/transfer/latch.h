// A one-way signal between a test's threads, waited for with a bound so that
// a run that never gets there fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kv::test {

class Latch {
  public:
    void open() {
        {
            std::lock_guard g(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    bool wait_for(std::chrono::milliseconds bound) {
        std::unique_lock g(mutex_);
        return changed_.wait_for(g, bound, [&] { return open_; });
    }
    bool is_open() {
        std::lock_guard g(mutex_);
        return open_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

}  // namespace kv::test
