/*
 * Provides a real timed wait, shared by the process, and a scripted one that records each request
 * and then either moves a fake clock or blocks until notified. The scripted wait's own mutex
 * guards its records, hook and mode. It is separate from the caller's lock, which is given up
 * while a hook runs or a notification is awaited.
 */
#include "device/ffi/wpd/timing.h"

namespace kv {
namespace {

class RealWaiter final : public Waiter {
  public:
    void wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  Millis d) override {
        cv.wait_for(lock, d);
    }
};

}  // namespace

const std::shared_ptr<Waiter>& system_waiter() {
    static const std::shared_ptr<Waiter> w = std::make_shared<RealWaiter>();
    return w;
}

FakeWaiter::FakeWaiter(std::shared_ptr<FakeClock> clock) : clock_(std::move(clock)) {}

void FakeWaiter::wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          Millis d) {
    std::function<void(std::size_t, Millis)> hook;
    std::size_t index = 0;
    Mode mode = Mode::TimeOut;
    {
        // Hook and mode are copied out and the mutex released, so a hook can itself call requests,
        // on_wait or set_mode without deadlock.
        std::lock_guard g(mutex_);
        index = requests_.size();
        requests_.push_back(d);
        hook = hook_;
        mode = mode_;
    }
    if (mode == Mode::UntilNotified) {
        // The caller checked its condition under this lock, so a notification
        // cannot be missed here.
        cv.wait(lock);
        return;
    }
    if (hook) {
        lock.unlock();
        hook(index, d);
        lock.lock();
    }
    // Time moves after the hook, which therefore still sees the clock as it stood before this
    // wait.
    if (clock_) clock_->advance(d);
}

void FakeWaiter::set_mode(Mode mode) {
    std::lock_guard g(mutex_);
    mode_ = mode;
}

std::vector<Millis> FakeWaiter::requests() const {
    std::lock_guard g(mutex_);
    return requests_;
}

void FakeWaiter::on_wait(std::function<void(std::size_t, Millis)> hook) {
    std::lock_guard g(mutex_);
    hook_ = std::move(hook);
}

}  // namespace kv
