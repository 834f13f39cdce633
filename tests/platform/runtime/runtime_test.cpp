#include "platform/runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <system_error>
#include <thread>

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

// Starts threads as std::thread does until `allowed` have started, then
// refuses as the system does at a limit on the user's processes.
BlockingPool::StartThread refusing_after(std::size_t allowed) {
    auto started = std::make_shared<std::atomic<std::size_t>>(0);
    return [started, allowed](std::function<void()> body) {
        if (started->fetch_add(1) >= allowed)
            throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
        return std::thread(std::move(body));
    };
}

TEST(BlockingPool, AJobNoThreadCanRunIsRefusedToItsCallerAndThePoolServesOn) {
    std::latch release(1);  // before the pool, as above
    std::promise<void> second;
    auto second_done = second.get_future();
    BlockingPool pool(std::chrono::milliseconds(200), 256, refusing_after(1));
    std::latch first_started(1);
    pool.submit([&] {
        first_started.count_down();
        release.wait();
    });
    first_started.wait();
    // A second thread is refused: the running one takes the job when free.
    pool.submit([&] { second.set_value(); });
    EXPECT_EQ(pool.thread_count(), 1u);
    release.count_down();
    EXPECT_EQ(second_done.wait_for(std::chrono::seconds(10)), std::future_status::ready);

    BlockingPool none(std::chrono::milliseconds(200), 256, refusing_after(0));
    bool ran = false;
    EXPECT_THROW(none.submit([&] { ran = true; }), std::system_error);
    EXPECT_EQ(none.thread_count(), 0u);
    EXPECT_FALSE(ran);
}  // `none` ends at once: no thread is counted that never started

TEST(Runtime, ABlockingJobNoThreadCanRunAnswersWhyInsteadOfAPanic) {
    std::promise<std::string> answer;  // before the run time, as below
    auto f = answer.get_future();
    Runtime rt(1, std::chrono::seconds(10), refusing_after(0));
    auto body = [&]() -> Task<void> {  // named, as below
        auto r = co_await rt.spawn_blocking([] { return 1; });
        answer.set_value(r ? std::string("value") : r.error().text);
    };
    rt.spawn(body());
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(f.get(), "could not start a thread: Resource temporarily unavailable");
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
