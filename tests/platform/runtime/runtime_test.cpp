#include "platform/runtime/runtime.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <memory>

namespace kv::rt {
namespace {

TEST(BlockingPool, StartsAThreadWhenNoneIsIdleSoBlockedJobsDoNotStarveOthers) {
    // Declared before the pool: its destructor waits for the jobs that still
    // use them, so they must be destroyed after it.
    std::latch release(1);
    std::latch started(3);
    std::promise<void> fourth;
    auto fourth_done = fourth.get_future();  // before the job can answer
    BlockingPool pool(std::chrono::milliseconds(200));
    for (int i = 0; i < 3; ++i)
        pool.submit([&] {
            started.count_down();
            release.wait();
        });
    started.wait();  // three jobs block at once: three threads
    pool.submit([&] { fourth.set_value(); });
    EXPECT_EQ(fourth_done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    release.count_down();
}

// Submits one more job when destroyed, as the last hold of something whose
// end starts more work does.
class SubmitsWhenDestroyed {
  public:
    SubmitsWhenDestroyed(BlockingPool& pool, std::promise<void>& ran) : pool_(pool), ran_(ran) {}
    SubmitsWhenDestroyed(const SubmitsWhenDestroyed&) = delete;
    SubmitsWhenDestroyed& operator=(const SubmitsWhenDestroyed&) = delete;
    ~SubmitsWhenDestroyed() {
        pool_.submit([r = &ran_] { r->set_value(); });
    }

  private:
    BlockingPool& pool_;
    std::promise<void>& ran_;
};

TEST(BlockingPool, AJobWhoseCapturesSubmitAsTheyAreDestroyedLeavesThePoolServing) {
    std::promise<void> ran;
    auto ran_future = ran.get_future();  // before the job can answer
    auto pool = std::make_unique<BlockingPool>(std::chrono::milliseconds(200));
    auto last_hold = std::make_shared<SubmitsWhenDestroyed>(*pool, ran);
    // Moved in: the pool's copy of the job is the only hold, so the captures
    // end on the pool's thread once the job has run.
    pool->submit([hold = std::move(last_hold)] {});
    if (ran_future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the job submitted by the captures never ran";
        // Its thread is stuck inside the pool: destroying the pool would wait
        // for it for ever.
        (void)pool.release();
    }
}

TEST(Runtime, ABlockingJobAnswersItsValueToTheAwaitingTask) {
    // Declared before the run time, which is destroyed first: its threads
    // are joined before what they used goes.
    std::promise<int> answer;
    // Taken before the task can answer: a promise is not to be used from two
    // threads at once.
    auto f = answer.get_future();
    Runtime rt(2);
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
    std::promise<std::string> answer;  // before the run time, as above
    auto f = answer.get_future();      // before the task can answer, as above
    Runtime rt(1);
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
