// An elastic pool for blocking jobs: a job starts on an idle thread, or on a
// new thread when none is idle, so that a long pairing wait, driver waits, a
// transfer and downloads can all block at once while the device poll still
// gets a thread. Idle threads end after `idle_timeout`.
//
// Threads: `submit` may be called from any thread, also from a job or from
// the destructor of what a job captured. The destructor waits for running
// jobs to end; jobs still queued then are dropped unrun.
//
// A thread the system refuses to start (a limit on the user's processes)
// leaves the job to a running thread; with none running, `submit` throws
// that `std::system_error` and the job is not kept.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kv::rt {

class BlockingPool {
  public:
    // Starts a thread running the function, throwing `std::system_error`
    // as `std::thread` does when the system refuses; tests refuse on purpose.
    using StartThread = std::function<std::thread(std::function<void()>)>;

    explicit BlockingPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(10),
                          std::size_t max_threads = 256, StartThread start = {});
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs `job` on a pool thread. The job must not throw (wrap it first).
    void submit(std::function<void()> job);

    std::size_t thread_count() const;

  private:
    void worker();

    const std::chrono::milliseconds idle_timeout_;
    const std::size_t max_threads_;
    const StartThread start_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::size_t idle_ = 0;
    std::size_t live_ = 0;
    bool stopping_ = false;
    std::condition_variable all_done_;
};

}  // namespace kv::rt
