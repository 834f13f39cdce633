// The budget of decoded bytes that conversions running at once share.
#include "codec/decode_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

namespace kv {
namespace {

// Waits (without sleeping long) until `n` callers wait on the budget.
void until_waiting(const DecodeBudget& budget, std::size_t n) {
    while (budget.waiting() != n) std::this_thread::yield();
}

TEST(DecodeBudget, SharesThatFitTogetherAreHeldAtOnce) {
    DecodeBudget budget(100);
    auto a = budget.take(40);
    auto b = budget.take(60);
    EXPECT_EQ(budget.in_use(), 100u);
    EXPECT_EQ(budget.waiting(), 0u);
    a = {};
    EXPECT_EQ(budget.in_use(), 60u);
}

TEST(DecodeBudget, AShareThatDoesNotFitWaitsUntilEnoughIsGivenBack) {
    DecodeBudget budget(100);
    std::optional<DecodeBudget::Share> first(budget.take(70));
    std::atomic<bool> got{false};
    std::thread second([&] {
        auto share = budget.take(50);
        got = true;
        EXPECT_EQ(budget.in_use(), 50u);
    });
    until_waiting(budget, 1);
    EXPECT_FALSE(got.load());
    EXPECT_EQ(budget.in_use(), 70u);
    first.reset();
    second.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(budget.in_use(), 0u);
}

TEST(DecodeBudget, AShareLargerThanTheWholeBudgetRunsAlone) {
    DecodeBudget budget(100);
    std::optional<DecodeBudget::Share> small(budget.take(10));
    std::atomic<int> stage{0};
    std::optional<DecodeBudget::Share> huge;
    std::thread big([&] {
        huge.emplace(budget.take(500));
        stage = 1;
    });
    until_waiting(budget, 1);
    EXPECT_EQ(stage.load(), 0);
    small.reset();
    big.join();
    EXPECT_EQ(budget.in_use(), 500u);
    // While it runs, nothing else does, however small.
    std::thread tiny([&] {
        auto share = budget.take(1);
        EXPECT_EQ(budget.in_use(), 1u);
    });
    until_waiting(budget, 1);
    huge.reset();
    tiny.join();
    EXPECT_EQ(budget.in_use(), 0u);
}

TEST(DecodeBudget, ALargeShareWaitingIsNotOvertakenBySmallerOnesAskedLater) {
    DecodeBudget budget(100);
    std::optional<DecodeBudget::Share> held(budget.take(60));
    std::optional<DecodeBudget::Share> large_share;
    std::thread large([&] { large_share.emplace(budget.take(95)); });
    until_waiting(budget, 1);
    std::atomic<bool> small_got{false};
    std::thread small([&] {
        // Would fit beside the 60 held, but the 95 asked first.
        auto share = budget.take(10);
        small_got = true;
    });
    while (budget.waiting() != 2 && !small_got) std::this_thread::yield();
    EXPECT_FALSE(small_got.load());
    held.reset();
    large.join();  // the 95 goes first...
    EXPECT_EQ(budget.in_use(), 95u);
    EXPECT_FALSE(small_got.load());  // ...and the 10 does not fit beside it
    EXPECT_EQ(budget.waiting(), 1u);
    large_share.reset();
    small.join();
    EXPECT_TRUE(small_got.load());
    EXPECT_EQ(budget.in_use(), 0u);
}

}  // namespace
}  // namespace kv
