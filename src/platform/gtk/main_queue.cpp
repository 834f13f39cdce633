/*
 * Runs queued closures one at a time from a single idle source on the default GLib context. `push`
 * appends under the mutex and adds a source only if none is scheduled; `drain` then empties the
 * queue and removes itself.
 */
#include "platform/gtk/main_queue.h"

#include <glib.h>

namespace kv::gtk {

std::shared_ptr<MainQueue> MainQueue::create() {
    return std::shared_ptr<MainQueue>(new MainQueue());
}

void MainQueue::push(std::function<void()> work) {
    bool schedule = false;
    {
        std::lock_guard g(mutex_);
        if (closed_) return;
        pending_.push_back(std::move(work));
        if (!scheduled_) scheduled_ = schedule = true;
    }
    if (schedule) {
        // The source holds the queue alive until it has run.
        auto* keep = new std::shared_ptr<MainQueue>(shared_from_this());
        g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, keep, [](gpointer p) {
            delete static_cast<std::shared_ptr<MainQueue>*>(p);
        });
    }
}

int MainQueue::drain(void* self) {
    (*static_cast<std::shared_ptr<MainQueue>*>(self))->run_pending();
    return G_SOURCE_REMOVE;
}

void MainQueue::run_pending() {
    for (;;) {
        std::function<void()> work;
        {
            // An empty queue and clearing `scheduled_` are seen under one lock, so a concurrent
            // `push` is either taken here or schedules anew.
            std::lock_guard g(mutex_);
            if (pending_.empty() || closed_) {
                scheduled_ = false;
                return;
            }
            work = std::move(pending_.front());
            pending_.pop_front();
        }
        // Called unlocked, so work may itself call `push` or `close`.
        work();
    }
}

void MainQueue::close() {
    // Outlives the lock, so closures are destroyed after it is released.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard g(mutex_);
        closed_ = true;
        dropped.swap(pending_);
    }
}

}  // namespace kv::gtk
