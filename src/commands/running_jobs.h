// The long jobs of one kind still running (the transfers), so that the
// program's exit can wait for them: a cancelled transfer removes its private
// folder from the user's destination as it ends, and an exit before that
// would leave the folder and its lock file behind.
//
// Threads: every member may be called from any thread; the lock is held only
// to count and to wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace kv {

class RunningJobs {
  public:
    // Counts one job as running for as long as it lives; move-only.
    class Hold {
      public:
        Hold() = default;
        explicit Hold(RunningJobs& jobs) : jobs_(&jobs) {
            std::lock_guard g(jobs_->mutex_);
            ++jobs_->running_;
        }
        Hold(Hold&& other) noexcept : jobs_(other.jobs_) { other.jobs_ = nullptr; }
        Hold& operator=(Hold&& other) noexcept {
            if (this != &other) {
                release();
                jobs_ = other.jobs_;
                other.jobs_ = nullptr;
            }
            return *this;
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { release(); }

        // Ends the count now (the destructor then does nothing).
        void release() {
            if (!jobs_) return;
            {
                std::lock_guard g(jobs_->mutex_);
                --jobs_->running_;
            }
            jobs_->ended_.notify_all();
            jobs_ = nullptr;
        }

      private:
        RunningJobs* jobs_ = nullptr;
    };

    Hold hold() { return Hold(*this); }
    // A hold to share with a job's function object (which must stay
    // copyable).
    std::shared_ptr<Hold> shared_hold() { return std::make_shared<Hold>(*this); }

    // Waits until no job runs, at most `limit`; true when none runs.
    bool wait_until_none(std::chrono::milliseconds limit) {
        std::unique_lock g(mutex_);
        return ended_.wait_for(g, limit, [&] { return running_ == 0; });
    }

    std::size_t running() {
        std::lock_guard g(mutex_);
        return running_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable ended_;
    std::size_t running_ = 0;
};

}  // namespace kv
