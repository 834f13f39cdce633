// Every duration of the portable-device backend, in one record, with the
// clock, sleeper and bounded wait it runs on. Tests pass fakes so that no
// test waits 20 seconds for an open or 120 seconds for a bulk read.
//
// Thread safety: the record is copied into the backend at construction and
// only read afterwards; its clock, sleeper and waiter are thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/clock.h"

namespace kv {

// A bounded wait on a condition variable.
class Waiter {
  public:
    virtual ~Waiter() = default;
    // With `lock` held on entry and on return: waits until `cv` is notified or
    // `d` has passed. May return early (callers re-check their condition).
    virtual void wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          Millis d) = 0;
};

// The real wait (`condition_variable::wait_for`), shared process-wide.
const std::shared_ptr<Waiter>& system_waiter();

// A wait for tests. It records the duration, then by its mode:
// - TimeOut: runs the hook with the lock released (tests fire tokens or
//   deliver answers there), advances the bound clock by the duration and
//   returns at once, as if the time had passed with no notification;
// - UntilNotified: waits for a notification however long it takes and lets
//   no time pass, as if the other side always answered in time (use it only
//   where the other side surely notifies; the hook is not run).
class FakeWaiter final : public Waiter {
  public:
    enum class Mode { TimeOut, UntilNotified };
    explicit FakeWaiter(std::shared_ptr<FakeClock> clock = nullptr);
    void wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  Millis d) override;
    std::vector<Millis> requests() const;
    void on_wait(std::function<void(std::size_t index, Millis d)> hook);
    void set_mode(Mode mode);

  private:
    std::shared_ptr<FakeClock> clock_;
    mutable std::mutex mutex_;
    std::vector<Millis> requests_;
    std::function<void(std::size_t, Millis)> hook_;
    Mode mode_ = Mode::TimeOut;
};

struct WpdTiming {
    // How long a single-file download waits for the device to open.
    Millis open_limit{20'000};
    // One slice of a bulk read's wait, and the most slices per request.
    Millis bulk_slice{250};
    std::uint32_t bulk_max_slices = 480;
    // Pause after failed child-enumeration attempt n: n × this.
    Millis enum_retry_step{250};
    // Pause after failed stream-open attempt n: this × 2^(n−1).
    Millis stream_retry_base{200};

    std::shared_ptr<Clock> clock = system_clock();
    std::shared_ptr<Sleeper> sleeper = system_sleeper();
    std::shared_ptr<Waiter> waiter = system_waiter();
};

}  // namespace kv
