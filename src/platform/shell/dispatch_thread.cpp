/*
 * Runs requests one after another on a thread of its own, except cancellation commands, which run
 * on the caller's. A delivered request first goes to the received hook, then is either handled at
 * once or queued under the mutex for the loop, which uses the same handling step. Destruction
 * drains the queue before joining.
 */
#include "platform/shell/dispatch_thread.h"

#include <exception>

namespace kv::shell {

bool is_immediate_command(std::string_view name) {
    return name == "cancel_transfer" || name == "cancel_scan" || name == "cancel_pair" ||
           name == "cancel_download";
}

DispatchThread::DispatchThread(std::function<bool(Request)> handler,
                               std::function<void(const Request&)> not_handled,
                               std::function<void(Request&)> on_received)
    : handler_(std::move(handler)),
      not_handled_(std::move(not_handled)),
      on_received_(std::move(on_received)) {
    thread_ = std::thread([this] { loop(); });
}

DispatchThread::~DispatchThread() {
    {
        std::lock_guard g(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void DispatchThread::deliver(Request request) {
    if (on_received_) on_received_(request);
    if (is_immediate_command(request.command)) {
        // The handler may at this moment also be running a queued command on the other thread.
        handle(std::move(request));
        return;
    }
    {
        std::lock_guard g(mutex_);
        queue_.push_back(std::move(request));
    }
    cv_.notify_one();
}

void DispatchThread::handle(Request request) {
    // Copied before the move, because the handler takes the request by value; the refusal carries
    // neither args nor claim.
    Request copy_for_refusal{request.command, std::nullopt, request.respond, request.app};
    if (!handler_(std::move(request))) not_handled_(copy_for_refusal);
}

void DispatchThread::loop() {
    for (;;) {
        Request r;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // Stopping alone does not end the loop: with three requests still queued, all three
            // are handled before it returns.
            if (queue_.empty()) return;
            r = std::move(queue_.front());
            queue_.pop_front();
        }
        handle(std::move(r));
    }
}

}  // namespace kv::shell
