#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>

#include "platform/runtime/runtime.h"

namespace kv::rt {
namespace {

// Knows its own address: a copy made bit by bit, instead of through its
// constructors, is noticed when it is moved from or destroyed.
struct Anchored {
    static std::atomic<int> relocated;
    const Anchored* self = this;
    std::string text;

    explicit Anchored(std::string t) : text(std::move(t)) {}
    Anchored(const Anchored& o) : text(o.text) { note(o); }
    Anchored(Anchored&& o) noexcept : text(std::move(o.text)) { note(o); }
    ~Anchored() { note(*this); }
    static void note(const Anchored& a) {
        if (a.self != &a) ++relocated;
    }
};
std::atomic<int> Anchored::relocated{0};

TEST(Runtime, ABlockingJobKeepsItsCapturesIntactOnTheWayToThePool) {
    Anchored::relocated = 0;
    // Declared before the run time, whose threads are joined before it goes.
    std::promise<std::string> answer;
    Runtime rt(1);
    auto body = [&]() -> Task<void> {
        auto job = [a = Anchored("vol:1234"), b = Anchored(std::string(64, 'x'))]() {
            return a.text + "/" + b.text.substr(0, 3);
        };
        auto r = co_await rt.spawn_blocking(std::move(job));
        answer.set_value(r ? *r : r.error().text);
    };
    auto f = answer.get_future();  // before the task can answer
    rt.spawn(body());
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(f.get(), "vol:1234/xxx");
    EXPECT_EQ(Anchored::relocated.load(), 0);
}

}  // namespace
}  // namespace kv::rt
