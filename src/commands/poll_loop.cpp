// The device poll loop: one discovery per tick on the blocking pool, for the
// life of the process.
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "commands/bodies.h"
#include "commands/task_commands.h"
#include "device/service.h"
#include "lib/log/log.h"

namespace kv {
namespace {

constexpr const char* kTarget = "kestrovan_lib";

}  // namespace

// Keeps ticks on a fixed grid and skips missed ones instead of running them in a burst. With a
// period of 5 s and a tick due at 10 s, completion at 13 s gives 13 + 5 - 3 = 15 s, and completion
// at 22 s gives 22 + 5 - 2 = 25 s.
std::chrono::steady_clock::time_point next_poll_deadline(
    std::chrono::steady_clock::time_point due, std::chrono::steady_clock::time_point completed,
    std::chrono::steady_clock::duration period) {
    // Also keeps a zero period away from the remainder below, which would divide by zero.
    if (period <= std::chrono::steady_clock::duration::zero()) return completed;
    if (completed <= due) return due + period;
    const auto late = completed - due;
    return completed + period - late % period;
}

// The runtime is held by plain reference across every suspension, so it must outlive the loop; the
// service is kept alive by the shared pointer.
rt::Task<void> device_poll_loop(rt::Runtime& runtime, std::shared_ptr<DeviceService> service,
                                std::chrono::milliseconds period) {
    log::debug(kTarget, "device poll loop starting",
               {log::f("interval_secs",
                       std::chrono::duration_cast<std::chrono::seconds>(period).count())});
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The first tick is due at once.
    auto due = std::chrono::steady_clock::now();
    for (;;) {
        timer.expires_at(due);
        std::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // Set before the discovery runs, so its duration does not shift the grid. If it overruns
        // the next deadline, the timer fires at once and the following deadline is back on the
        // grid.
        due = next_poll_deadline(due, std::chrono::steady_clock::now(), period);

        // Named: see `Runtime::spawn_blocking`.
        auto discover = [service] { return service->discover_devices(); };
        auto joined = co_await runtime.spawn_blocking(std::move(discover));
        // The outer result tells whether the job completed, the inner one whether discovery
        // succeeded. Either failure is logged and the loop goes on to its next tick.
        if (!joined)
            log::error(kTarget, "device poll: blocking task panicked",
                       {log::f("error", joined.error().text)});
        else if (!*joined)
            log::warn(kTarget, "device poll: discover_devices failed",
                      {log::f("error", joined->error().display())});
    }
}

void spawn_device_poll_loop(const std::shared_ptr<AppState>& state) {
    state->runtime->spawn(
        device_poll_loop(*state->runtime, state->device_service, state->device_poll_period));
}

}  // namespace kv
