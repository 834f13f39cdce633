/*
 * Stands in for a windowed shell by recording what a window would have shown. The run step stores
 * the builder, starts a DispatchThread, calls the set-up hook and then sleeps until a quit status
 * is set. Invoked requests go through that thread to the builder's handler, and their answers
 * return through a Responder to a sink or future. One mutex guards the records and one condition
 * variable wakes waiters for running, quitting and emitted events; callbacks are called with the
 * mutex released.
 */
#include "platform/shell/headless_shell.h"

#include <fmt/format.h>

namespace kv::shell {

class HeadlessShell::Handle : public AppHandle {
  public:
    explicit Handle(HeadlessShell* shell) : shell_(shell) {}
    Expected<void, std::string> emit(std::string_view event,
                                     const std::string& payload_json) override {
        return shell_->emit(event, payload_json);
    }
    bool restore_and_focus(std::string_view label) override {
        return shell_->restore_and_focus(label);
    }

  private:
    // Not owning: the shell holds its handle, so an owning pointer back would keep both alive
    // forever. The handle must not be used after the shell is gone.
    HeadlessShell* shell_;
};

HeadlessShell::HeadlessShell() = default;

HeadlessShell::~HeadlessShell() {
    // Joined first, because commands still queued may emit, and the event records and listeners
    // are declared later and would otherwise be destroyed before the dispatcher.
    dispatch_.reset();
}

void HeadlessShell::fail_start(std::string error) {
    std::lock_guard g(mutex_);
    start_error_ = std::move(error);
}

Expected<int, std::string> HeadlessShell::run(Builder builder,
                                             std::shared_ptr<const AppContext>) {
    {
        std::lock_guard g(mutex_);
        if (start_error_) return fail(*start_error_);
        builder_ = std::move(builder);
        app_ = std::make_shared<Handle>(this);
    }
    dispatch_ = std::make_unique<DispatchThread>(
        [this](Request r) { return builder_->handler ? builder_->handler(std::move(r)) : false; },
        [](const Request& r) { r.respond.err(fmt::format("command {} not found", r.command)); },
        builder_->on_received);
    // Called without the mutex, since a set-up hook that emits takes it.
    if (builder_->setup) builder_->setup(app_);
    std::unique_lock lock(mutex_);
    running_ = true;
    cv_.notify_all();
    // A quit given before this point is not lost: the predicate already holds and the wait returns
    // at once.
    cv_.wait(lock, [&] { return quit_status_.has_value(); });
    int status = *quit_status_;
    running_ = false;
    // Released before the dispatcher is joined, as commands still being drained may emit and need
    // the mutex.
    lock.unlock();
    dispatch_.reset();
    return status;
}

void HeadlessShell::quit(int status) {
    std::lock_guard g(mutex_);
    quit_status_ = status;
    cv_.notify_all();
}

bool HeadlessShell::wait_until_running(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return running_ || quit_status_.has_value(); });
    // Also false when the limit passes or the run has already ended.
    return running_;
}

void HeadlessShell::invoke_with(const std::string& command, std::optional<nlohmann::json> args,
                                std::function<void(Answer)> sink) {
    Responder responder([sink = std::move(sink)](bool ok, std::string payload) {
        sink(Answer{ok, std::move(payload)});
    });
    {
        std::lock_guard g(mutex_);
        // The stored copy shares its answer count with the one handed out, which lets the answer
        // checks look at it later.
        issued_.push_back(responder);
    }
    Request r{command, std::move(args), responder, app_};
    DispatchThread* d = nullptr;
    {
        std::lock_guard g(mutex_);
        d = dispatch_.get();
    }
    if (!d) {
        // Answering here completes the caller's future even though no handler will see the
        // request.
        responder.err("shell is not running");
        return;
    }
    d->deliver(std::move(r));
}

std::future<Answer> HeadlessShell::invoke(const std::string& command,
                                          std::optional<nlohmann::json> args) {
    // Shared because a std::function must be copyable and a promise is not. A second set_value
    // would throw, but the Responder passes on only the first answer.
    auto p = std::make_shared<std::promise<Answer>>();
    auto f = p->get_future();
    invoke_with(command, std::move(args), [p](Answer a) { p->set_value(std::move(a)); });
    return f;
}

Expected<void, std::string> HeadlessShell::emit(std::string_view event,
                                                const std::string& payload) {
    std::function<void(const EmittedEvent&)> listener;
    EmittedEvent e{std::string(event), payload};
    {
        std::lock_guard g(mutex_);
        // A failing emit is neither recorded nor shown to the listener.
        if (failing_.count(e.event)) return fail(fmt::format("failed to emit {}: injected", event));
        events_.push_back(e);
        // Copied so that it can be called after unlocking; a listener may then call back into the
        // shell, for instance to read the events.
        listener = listener_;
        cv_.notify_all();
    }
    if (listener) listener(e);
    return {};
}

bool HeadlessShell::restore_and_focus(std::string_view label) {
    std::function<void(const std::string&)> listener;
    std::vector<std::string> calls;
    {
        std::lock_guard g(mutex_);
        if (label != "main") return false;
        calls = {fmt::format("restore:{}", label), fmt::format("focus:{}", label)};
        // Both entries go in under one lock, so the pair is never split by another caller's.
        window_calls_.insert(window_calls_.end(), calls.begin(), calls.end());
        listener = window_listener_;
    }
    if (listener)
        for (const auto& c : calls) listener(c);
    return true;
}

void HeadlessShell::set_window_listener(std::function<void(const std::string&)> listener) {
    std::lock_guard g(mutex_);
    window_listener_ = std::move(listener);
}

void HeadlessShell::set_event_listener(std::function<void(const EmittedEvent&)> listener) {
    std::lock_guard g(mutex_);
    listener_ = std::move(listener);
}

std::vector<EmittedEvent> HeadlessShell::events() const {
    std::lock_guard g(mutex_);
    return events_;
}

std::vector<EmittedEvent> HeadlessShell::events_named(const std::string& name) const {
    std::vector<EmittedEvent> out;
    // Works on the copy from events(), which takes the mutex itself; locking it here as well would
    // deadlock.
    for (auto& e : events())
        if (e.event == name) out.push_back(e);
    return out;
}

bool HeadlessShell::wait_for_event(const std::string& name, std::size_t count,
                                   std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // Counts the whole record, so events emitted before the call count too, and a count of 0
    // succeeds at once.
    return cv_.wait_for(lock, limit, [&] {
        std::size_t n = 0;
        for (auto& e : events_)
            if (e.event == name) ++n;
        return n >= count;
    });
}

void HeadlessShell::fail_emits(const std::string& event) {
    std::lock_guard g(mutex_);
    failing_.insert(event);
}

void HeadlessShell::stop_failing_emits(const std::string& event) {
    std::lock_guard g(mutex_);
    failing_.erase(event);
}

std::vector<std::string> HeadlessShell::window_calls() const {
    std::lock_guard g(mutex_);
    return window_calls_;
}

bool HeadlessShell::second_instance() {
    std::function<void(std::shared_ptr<AppHandle>)> cb;
    std::shared_ptr<AppHandle> app;
    {
        std::lock_guard g(mutex_);
        // From `quit` on the loop is ending, while `run` still waits for the
        // commands in flight: no window is left to take the launch.
        if (quit_status_) return false;
        // Before the run there is no builder, so nothing is called and the launch still counts as
        // taken.
        if (builder_) cb = builder_->on_second_instance;
        app = app_;
    }
    if (cb) cb(app);
    return true;
}

int HeadlessShell::over_answered() const {
    std::lock_guard g(mutex_);
    int n = 0;
    for (const auto& r : issued_)
        if (r.answer_count() > 1) ++n;
    return n;
}

int HeadlessShell::unanswered() const {
    std::lock_guard g(mutex_);
    int n = 0;
    // Includes requests still queued or in the handler's hands, so 0 is to be expected only once
    // work has settled.
    for (const auto& r : issued_)
        if (!r.answered()) ++n;
    return n;
}

}  // namespace kv::shell
