/*
 * Backs the shared clock and sleeper with the standard library, and gives tests a pair whose time
 * moves by hand. A FakeSleeper records each request, runs its hook and then advances its
 * FakeClock, so code that waits sees the time pass at once. Each fake guards its state with its
 * own mutex.
 */
#include "core/clock.h"

#include <condition_variable>
#include <thread>

namespace kv {
namespace {

class RealClock final : public Clock {
  public:
    std::chrono::system_clock::time_point now() const override {
        return std::chrono::system_clock::now();
    }
    std::chrono::steady_clock::time_point steady_now() const override {
        return std::chrono::steady_clock::now();
    }
};

class RealSleeper final : public Sleeper {
  public:
    bool sleep_for(Millis d, std::stop_token stop) override {
        // A default token can never fire, so a plain sleep is enough.
        if (!stop.stop_possible()) {
            std::this_thread::sleep_for(d);
            return true;
        }
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // wait_for with a stop token returns the predicate: false on time-out.
        cv.wait_for(lock, stop, d, [] { return false; });
        // The predicate is constantly false, so only the token tells a stop from a time-out.
        return !stop.stop_requested();
    }
};

}  // namespace

const std::shared_ptr<Clock>& system_clock() {
    static const std::shared_ptr<Clock> c = std::make_shared<RealClock>();
    return c;
}

const std::shared_ptr<Sleeper>& system_sleeper() {
    static const std::shared_ptr<Sleeper> s = std::make_shared<RealSleeper>();
    return s;
}

FakeClock::FakeClock(std::chrono::system_clock::time_point start)
    : wall_(start), steady_(std::chrono::steady_clock::time_point{}) {}

std::chrono::system_clock::time_point FakeClock::now() const {
    std::lock_guard g(mutex_);
    return wall_;
}

std::chrono::steady_clock::time_point FakeClock::steady_now() const {
    std::lock_guard g(mutex_);
    return steady_;
}

void FakeClock::advance(std::chrono::nanoseconds d) {
    std::lock_guard g(mutex_);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

// Moves wall time only; steady_ stays, so deadlines measured on it are unaffected.
void FakeClock::set(std::chrono::system_clock::time_point t) {
    std::lock_guard g(mutex_);
    wall_ = t;
}

FakeSleeper::FakeSleeper(std::shared_ptr<FakeClock> clock) : clock_(std::move(clock)) {}

bool FakeSleeper::sleep_for(Millis d, std::stop_token stop) {
    std::function<void(std::size_t, Millis)> hook;
    std::size_t index = 0;
    {
        std::lock_guard g(mutex_);
        index = requests_.size();
        requests_.push_back(d);
        hook = hook_;
    }
    // Runs on a copy with mutex_ released, so the hook may call requests() or on_sleep() without
    // deadlock.
    if (hook) hook(index, d);
    // Advances by the full d even when the hook has fired the token; only the result differs.
    if (clock_) clock_->advance(d);
    return !stop.stop_requested();
}

std::vector<Millis> FakeSleeper::requests() const {
    std::lock_guard g(mutex_);
    return requests_;
}

void FakeSleeper::on_sleep(std::function<void(std::size_t, Millis)> hook) {
    std::lock_guard g(mutex_);
    hook_ = std::move(hook);
}

}  // namespace kv
