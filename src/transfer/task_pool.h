// Up to a fixed number of worker threads that run submitted tasks in
// submission order of their start (several at once), each task's answer
// delivered through a future. A thread is started only when a task finds
// every running one busy: a transfer with nothing to convert or hash starts
// none.
//
// Ownership and threads: `submit` may be called from any thread. The
// destructor stops taking tasks, runs those still queued and joins the
// workers, so a task may use whatever outlives the pool. A task must not
// wait for a task submitted after it to the same pool. `submit` throws
// `std::system_error` (the task not taken) only when no thread runs and none
// can be started; otherwise a thread that cannot be started leaves the task
// to the running ones.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

namespace kv {

class TaskPool {
  public:
    // Starts a thread running the function; throws `std::system_error`
    // when the system refuses one.
    using StartThread = std::function<std::thread(std::function<void()>)>;

    // At most `threads` threads (at least one), started by `start` (absent:
    // `std::thread`).
    explicit TaskPool(unsigned threads, StartThread start = {})
        : most_(threads == 0 ? 1 : threads), start_(std::move(start)) {
        workers_.reserve(most_);
    }
    ~TaskPool() {
        {
            std::lock_guard g(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : workers_) t.join();
    }
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    template <class F>
    std::future<std::invoke_result_t<F>> submit(F f) {
        using R = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
        std::future<R> answer = task->get_future();
        {
            std::lock_guard g(mutex_);
            queue_.emplace_back([task] { (*task)(); });
            if (queue_.size() > idle_ && workers_.size() < most_) {
                try {
                    workers_.push_back(start_ ? start_([this] { work(); })
                                              : std::thread([this] { work(); }));
                } catch (const std::system_error&) {
                    // The running threads take the task; with none, it would
                    // never run: the caller hears of it instead.
                    if (workers_.empty()) {
                        queue_.pop_back();
                        throw;
                    }
                }
            }
        }
        wake_.notify_one();
        return answer;
    }

  private:
    void work() {
        for (;;) {
            std::function<void()> next;
            {
                std::unique_lock g(mutex_);
                ++idle_;
                wake_.wait(g, [&] { return stopping_ || !queue_.empty(); });
                --idle_;
                if (queue_.empty()) return;  // stopping, nothing left
                next = std::move(queue_.front());
                queue_.pop_front();
            }
            next();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    const std::size_t most_;
    const StartThread start_;
    std::size_t idle_ = 0;              // threads waiting for a task
    std::vector<std::thread> workers_;  // grows under `mutex_`, up to `most_`
};

}  // namespace kv
