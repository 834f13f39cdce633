// A shell without a window: requests come from `invoke`, events are recorded
// (and can be made to fail), window calls are recorded, and every request is
// checked to be answered exactly once.
//
// Threads: all members may be called from any thread; `run` blocks its caller
// until `quit`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/shell/dispatch_thread.h"
#include "platform/shell/shell.h"

namespace kv::shell {

struct Answer {
    bool ok = false;
    std::string payload;  // JSON text when ok, the error text otherwise
};

struct EmittedEvent {
    std::string event;
    std::string payload;
};

class HeadlessShell : public Shell, public std::enable_shared_from_this<HeadlessShell> {
  public:
    HeadlessShell();
    ~HeadlessShell() override;

    // Makes `run` fail to start with this error text.
    void fail_start(std::string error);
    Expected<int, std::string> run(Builder builder,
                                   std::shared_ptr<const AppContext> context = nullptr) override;
    // Ends `run` with `status`.
    void quit(int status);
    // Blocks until `run` has called the set-up hook (true), or `quit` was
    // called first (false).
    bool wait_until_running(std::chrono::milliseconds limit);

    // Sends a request as the page would. `args` nullopt = a raw-bytes body.
    std::future<Answer> invoke(const std::string& command, std::optional<nlohmann::json> args);
    // Calls `sink` with every answer instead of a future (the JSON-lines driver).
    void invoke_with(const std::string& command, std::optional<nlohmann::json> args,
                     std::function<void(Answer)> sink);

    void set_event_listener(std::function<void(const EmittedEvent&)> listener);
    // Called with "restore:main", "focus:main", ... as they happen.
    void set_window_listener(std::function<void(const std::string&)> listener);
    std::vector<EmittedEvent> events() const;
    std::vector<EmittedEvent> events_named(const std::string& name) const;
    bool wait_for_event(const std::string& name, std::size_t count,
                        std::chrono::milliseconds limit) const;
    // Emits of this event fail from now on.
    void fail_emits(const std::string& event);
    void stop_failing_emits(const std::string& event);

    // "restore:main", "focus:main", in call order.
    std::vector<std::string> window_calls() const;
    // Runs the single-instance callback as a second launch does; once
    // `quit` has been called the window counts as gone and nothing runs.
    bool second_instance() override;
    // Requests answered more than once (should stay 0).
    int over_answered() const;
    // Requests not answered yet.
    int unanswered() const;
    const Builder* builder() const { return builder_ ? &*builder_ : nullptr; }
    std::shared_ptr<AppHandle> app() const { return app_; }

  private:
    class Handle;
    Expected<void, std::string> emit(std::string_view event, const std::string& payload);
    bool restore_and_focus(std::string_view label);

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::optional<std::string> start_error_;
    std::optional<Builder> builder_;
    std::shared_ptr<AppHandle> app_;
    std::unique_ptr<DispatchThread> dispatch_;
    bool running_ = false;
    std::optional<int> quit_status_;
    std::vector<EmittedEvent> events_;
    std::set<std::string> failing_;
    std::vector<std::string> window_calls_;
    std::function<void(const EmittedEvent&)> listener_;
    std::function<void(const std::string&)> window_listener_;
    std::vector<Responder> issued_;
};

}  // namespace kv::shell
