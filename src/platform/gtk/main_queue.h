// One ordered queue of work for the window's thread: answers to the page and
// events for it are pushed from any thread and run on the GLib main context
// in exactly the order they were pushed.
//
// Threads: `push` from any thread; the work runs on the thread that iterates
// the default main context. Work pushed after `close` is dropped.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace kv::gtk {

class MainQueue : public std::enable_shared_from_this<MainQueue> {
  public:
    static std::shared_ptr<MainQueue> create();
    void push(std::function<void()> work);
    // Drops what is queued and refuses further work.
    void close();

  private:
    MainQueue() = default;
    static int drain(void* self);
    void run_pending();

    std::mutex mutex_;
    std::deque<std::function<void()>> pending_;
    bool scheduled_ = false;
    bool closed_ = false;
};

}  // namespace kv::gtk
