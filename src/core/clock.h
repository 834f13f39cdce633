// Injectable time. Every wait, poll, retry pause and time-out of the program
// goes through a `Sleeper`, and every reading of "now" through a `Clock`, so
// tests replace both and never sleep for real.
//
// Thread safety: all implementations are safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

namespace kv {

using Millis = std::chrono::milliseconds;

class Clock {
  public:
    virtual ~Clock() = default;
    // Wall-clock time (for timestamps, file dates and log file names).
    virtual std::chrono::system_clock::time_point now() const = 0;
    // Monotonic time (for deadlines and throttles).
    virtual std::chrono::steady_clock::time_point steady_now() const = 0;
};

class Sleeper {
  public:
    virtual ~Sleeper() = default;
    // Sleeps for `d`, or less when `stop` fires. Returns false when woken by
    // the stop token.
    virtual bool sleep_for(Millis d, std::stop_token stop = {}) = 0;
};

// The real clock and sleeper, shared process-wide (they hold no state).
const std::shared_ptr<Clock>& system_clock();
const std::shared_ptr<Sleeper>& system_sleeper();

// A manual clock: time moves only when told to. A `FakeSleeper` bound to it
// advances it by the requested duration and records every request.
class FakeClock : public Clock {
  public:
    explicit FakeClock(
        std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{
            std::chrono::seconds{1'700'000'000}});
    std::chrono::system_clock::time_point now() const override;
    std::chrono::steady_clock::time_point steady_now() const override;
    void advance(std::chrono::nanoseconds d);
    void set(std::chrono::system_clock::time_point t);

  private:
    mutable std::mutex mutex_;
    std::chrono::system_clock::time_point wall_;
    std::chrono::steady_clock::time_point steady_;
};

class FakeSleeper : public Sleeper {
  public:
    explicit FakeSleeper(std::shared_ptr<FakeClock> clock = nullptr);
    bool sleep_for(Millis d, std::stop_token stop = {}) override;
    std::vector<Millis> requests() const;
    // Called at every sleep (before the clock advances); tests use it to fire a
    // token "during" a given pause.
    void on_sleep(std::function<void(std::size_t index, Millis d)> hook);

  private:
    std::shared_ptr<FakeClock> clock_;
    mutable std::mutex mutex_;
    std::vector<Millis> requests_;
    std::function<void(std::size_t, Millis)> hook_;
};

}  // namespace kv
