// The one serial thread on which inline commands run, so that the window's
// own thread never waits for a command and two inline commands never overlap.
// The cancellation commands only fire tokens, so they run at once on the
// delivering thread and are never queued behind a long inline command.
//
// Threads: `deliver` may be called from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/shell/shell.h"

namespace kv::shell {

bool is_immediate_command(std::string_view name);

class DispatchThread {
  public:
    // `handler` answers whether it handled the request; `not_handled` is
    // called with requests it refused (the shell's not-found answer);
    // `on_received` (may be empty) sees every request on the delivering
    // thread before it is queued or handled.
    DispatchThread(std::function<bool(Request)> handler,
                   std::function<void(const Request&)> not_handled,
                   std::function<void(Request&)> on_received = {});
    ~DispatchThread();
    DispatchThread(const DispatchThread&) = delete;
    DispatchThread& operator=(const DispatchThread&) = delete;

    void deliver(Request request);

  private:
    void handle(Request request);
    void loop();

    std::function<bool(Request)> handler_;
    std::function<void(const Request&)> not_handled_;
    std::function<void(Request&)> on_received_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Request> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kv::shell
