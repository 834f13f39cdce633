// The ordered queue onto the main loop: work pushed from many threads runs on
// the loop's thread, each thread's work in the order it was pushed.
#include "platform/gtk/main_queue.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kv::gtk {
namespace {

TEST(MainQueue, RunsOnTheLoopThreadInPushOrder) {
    auto q = MainQueue::create();
    constexpr int kThreads = 4, kEach = 2000;
    // One list for each pusher. They need no lock as long as the work runs on the loop's thread,
    // which also reads them.
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> done{0};
    const auto loop_thread = std::this_thread::get_id();
    std::atomic<bool> off_thread{false};
    std::vector<std::thread> pushers;
    for (int t = 0; t < kThreads; ++t)
        pushers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                q->push([&, t, i] {
                    if (std::this_thread::get_id() != loop_thread) off_thread = true;
                    seen[t].push_back(i);
                    ++done;
                });
        });
    while (done.load() < kThreads * kEach) g_main_context_iteration(nullptr, TRUE);
    // The wait ended at 4 * 2000 = 8000 runs, so every push has been made and the joins cannot
    // hang on the loop.
    for (auto& p : pushers) p.join();
    EXPECT_FALSE(off_thread.load());
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kEach));
        for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i);
    }
}

TEST(MainQueue, WorkPushedFromWorkRunsAfterWhatWasQueued) {
    auto q = MainQueue::create();
    std::vector<int> order;
    q->push([&] {
        order.push_back(1);
        // Pushed while 2 is already waiting, so it comes third; running it on the spot would give
        // 1, 3, 2.
        q->push([&] { order.push_back(3); });
    });
    q->push([&] { order.push_back(2); });
    while (order.size() < 3) g_main_context_iteration(nullptr, TRUE);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(MainQueue, NothingRunsAfterClose) {
    auto q = MainQueue::create();
    bool ran = false;
    q->push([&] { ran = true; });
    // The first push is still waiting here, so closing has to drop queued work as well as refuse
    // the later push.
    q->close();
    q->push([&] { ran = true; });
    // FALSE keeps the call from blocking, so the loop ends once nothing is ready.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kv::gtk
