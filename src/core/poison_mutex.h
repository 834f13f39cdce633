// A mutex over a value that is poisoned when a holder unwinds with an
// exception: the protected data may be half-updated, so every later taker
// gets the fatal error instead of the data.
//
// Thread safety: `lock()` may be called from any thread. The returned guard
// must be released on the thread that took it.
#pragma once

#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "core/panic.h"

namespace kv {

template <class T>
class PoisonMutex {
  public:
    class Guard {
      public:
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard(Guard&& o) noexcept
            : owner_(std::exchange(o.owner_, nullptr)), exceptions_(o.exceptions_) {}
        ~Guard() {
            if (!owner_) return;
            // Leaving the guarded section by an exception poisons the lock.
            if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
            owner_->mutex_.unlock();
        }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

      private:
        friend class PoisonMutex;
        explicit Guard(PoisonMutex* owner)
            : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
        PoisonMutex* owner_;
        int exceptions_;
    };

    template <class... Args>
    explicit PoisonMutex(std::string poison_text, Args&&... args)
        : poison_text_(std::move(poison_text)), value_(std::forward<Args>(args)...) {}

    // Throws `Panic(poison_text)` when a previous holder unwound.
    Guard lock() {
        mutex_.lock();
        if (poisoned_) {
            mutex_.unlock();
            throw Panic(poison_text_);
        }
        return Guard(this);
    }

    bool is_poisoned() const {
        std::lock_guard<std::mutex> g(mutex_);
        return poisoned_;
    }

  private:
    mutable std::mutex mutex_;
    bool poisoned_ = false;
    std::string poison_text_;
    T value_;
};

}  // namespace kv
