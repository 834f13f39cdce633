#include "platform/runtime/runtime.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>

namespace kv::rt {
namespace {

TEST(BlockingPool, StartsAThreadWhenNoneIsIdleSoBlockedJobsDoNotStarveOthers) {
    BlockingPool pool(std::chrono::milliseconds(200));
    std::latch release(1);
    std::latch started(3);
    for (int i = 0; i < 3; ++i)
        pool.submit([&] {
            started.count_down();
            release.wait();
        });
    started.wait();  // three jobs block at once: three threads
    std::promise<void> fourth;
    auto fourth_done = fourth.get_future();  // before the job can answer
    pool.submit([&] { fourth.set_value(); });
    EXPECT_EQ(fourth_done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    release.count_down();
}

TEST(Runtime, ABlockingJobAnswersItsValueToTheAwaitingTask) {
    Runtime rt(2);
    std::promise<int> answer;
    // Taken before the task can answer: a promise is not to be used from two
    // threads at once.
    auto f = answer.get_future();
    // Named: the task reaches `rt` and `answer` through the closure, which
    // must outlive it (a temporary ends with the statement that spawns it).
    auto body = [&]() -> Task<void> {
        auto r = co_await rt.spawn_blocking([] { return 41 + 1; });
        answer.set_value(r ? *r : -1);
    };
    rt.spawn(body());
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(f.get(), 42);
}

TEST(Runtime, AFatalErrorInABlockingJobBecomesAJoinErrorWithItsMessage) {
    Runtime rt(1);
    std::promise<std::string> answer;
    auto f = answer.get_future();  // before the task can answer, as above
    auto body = [&]() -> Task<void> {  // named, as above
        auto r =
            co_await rt.spawn_blocking([]() -> int { throw Panic("database mutex poisoned"); });
        answer.set_value(r ? std::string("value") : r.error().text);
    };
    rt.spawn(body());
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(f.get(), "task panicked with message \"database mutex poisoned\"");
}

TEST(Runtime, VoidJobsAndSynchronousRunsWork) {
    Runtime rt(1);
    int x = 0;
    auto r = rt.run_blocking_sync([&] { x = 5; });
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(x, 5);
    auto bad = rt.run_blocking_sync([]() -> int { throw std::runtime_error("x"); });
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, JoinError::Kind::Panicked);
}

}  // namespace
}  // namespace kv::rt
