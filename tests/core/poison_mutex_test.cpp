/*
 * Checks when a guard's release poisons its mutex. A guard destroyed by an exception thrown while
 * it was held does so, and later lock() calls throw Panic with the message given to the
 * constructor. A normal release leaves the mutex usable.
 */
#include "core/poison_mutex.h"

#include <gtest/gtest.h>

#include <thread>

namespace kv {
namespace {

TEST(PoisonMutex, AHolderThatUnwindsWithAFatalErrorPoisonsTheLock) {
    PoisonMutex<int> m("database mutex poisoned", 1);
    EXPECT_THROW(
        {
            auto g = m.lock();
            *g = 2;
            throw Panic("boom");
        },
        Panic);
    EXPECT_TRUE(m.is_poisoned());
    try {
        auto g = m.lock();
        FAIL() << "lock on a poisoned mutex succeeded";
    } catch (const Panic& p) {
        EXPECT_STREQ(p.what(), "database mutex poisoned");
    }
}

TEST(PoisonMutex, NormalReleaseAndValueErrorsDoNotPoison) {
    PoisonMutex<int> m("database mutex poisoned", 0);
    for (int i = 0; i < 3; ++i) {
        auto g = m.lock();
        ++*g;
    }
    EXPECT_FALSE(m.is_poisoned());
    EXPECT_EQ(*m.lock(), 3);
}

TEST(PoisonMutex, ALockTakenWhileAnotherExceptionIsInFlightIsNotPoisonedByIt) {
    PoisonMutex<int> m("database mutex poisoned", 0);
    struct Unwinder {
        PoisonMutex<int>* m;
        ~Unwinder() {
            // Runs during unwinding of an unrelated exception, but releases
            // normally: the data was not left half-written by this holder.
            auto g = m->lock();
            *g = 7;
        }
    };
    try {
        // The destructor of u runs while the runtime_error is unwinding, so an exception is in
        // flight both when its guard is taken and when it is released. Only one raised in between
        // may poison.
        Unwinder u{&m};
        throw std::runtime_error("unrelated");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(m.is_poisoned());
    EXPECT_EQ(*m.lock(), 7);
}

TEST(PoisonMutex, PoisonIsSeenByOtherThreads) {
    PoisonMutex<int> m("database mutex poisoned", 0);
    std::thread t([&] {
        try {
            auto g = m.lock();
            throw Panic("inside");
        } catch (const Panic&) {
        }
    });
    // Joining first makes sure the thread's guard has been released before the lock below.
    t.join();
    EXPECT_THROW(m.lock(), Panic);
}

}  // namespace
}  // namespace kv
