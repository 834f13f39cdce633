// A fixed set of worker threads that run submitted tasks in submission order
// of their start (several at once), each task's answer delivered through a
// future.
//
// Ownership and threads: `submit` may be called from any thread. The
// destructor stops taking tasks, runs those still queued and joins the
// workers, so a task may use whatever outlives the pool. A task must not
// wait for a task submitted after it to the same pool.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace kv {

class TaskPool {
  public:
    // At least one thread.
    explicit TaskPool(unsigned threads) {
        if (threads == 0) threads = 1;
        workers_.reserve(threads);
        for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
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
                wake_.wait(g, [&] { return stopping_ || !queue_.empty(); });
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
    std::vector<std::thread> workers_;
};

}  // namespace kv
