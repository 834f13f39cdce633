#include "platform/runtime/blocking_pool.h"

#include <system_error>
#include <utility>

namespace kv::rt {

BlockingPool::BlockingPool(std::chrono::milliseconds idle_timeout, std::size_t max_threads,
                           StartThread start)
    : idle_timeout_(idle_timeout), max_threads_(max_threads), start_(std::move(start)) {}

BlockingPool::~BlockingPool() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard g(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
        cv_.notify_all();
    }
    // Destroyed outside the lock: a job's captures may end in code that
    // submits again.
    dropped.clear();
    std::unique_lock lock(mutex_);
    all_done_.wait(lock, [&] { return live_ == 0; });
}

void BlockingPool::submit(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(job));
    if (idle_ > 0) {
        cv_.notify_one();
        return;
    }
    if (live_ >= max_threads_) return;  // a busy thread picks it up later
    ++live_;
    // Detached: the destructor waits on `live_` instead of joining, because
    // idle threads end on their own.
    try {
        (start_ ? start_([this] { worker(); }) : std::thread([this] { worker(); })).detach();
    } catch (const std::system_error&) {
        --live_;
        // A running thread takes the job when it is free; with none, the
        // job would wait for ever: the caller hears of it instead.
        if (live_ > 0) return;
        auto job = std::move(queue_.back());
        queue_.pop_back();
        all_done_.notify_all();
        lock.unlock();
        job = nullptr;  // its captures may submit again
        throw;
    }
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard g(mutex_);
    return live_;
}

void BlockingPool::worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            ++idle_;
            bool woke =
                cv_.wait_for(lock, idle_timeout_, [&] { return stopping_ || !queue_.empty(); });
            --idle_;
            if (!woke || (stopping_ && queue_.empty())) break;
        }
        if (queue_.empty()) continue;
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job();
        // Its captures go before the lock is taken again: they may end in
        // code that submits (the last hold of a task's state, for one).
        job = nullptr;
        lock.lock();
    }
    --live_;
    if (live_ == 0) all_done_.notify_all();
}

}  // namespace kv::rt
