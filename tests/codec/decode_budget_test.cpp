// The budget of decoded bytes that conversions running at once share.
#include "codec/decode_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "support/support.h"

namespace kv {
namespace {

// Waits (without sleeping long) until `n` callers wait on the budget.
void until_waiting(const DecodeBudget& budget, std::size_t n) {
    while (budget.waiting() != n) std::this_thread::yield();
}

// A take that brings the total exactly to the capacity is granted at once: 40 + 60 = 100 of 100.
// Were the limit exclusive, the second take would block this single thread for good.
TEST(DecodeBudget, SharesThatFitTogetherAreHeldAtOnce) {
    DecodeBudget budget(100);
    auto a = budget.take(40);
    auto b = budget.take(60);
    EXPECT_EQ(budget.in_use(), 100u);
    EXPECT_EQ(budget.waiting(), 0u);
    // Assigning an empty share gives the 40 back at this point rather than at the end of the
    // scope, which leaves 100 - 40 = 60 in use.
    a = {};
    EXPECT_EQ(budget.in_use(), 60u);
}

// 70 + 50 = 120 is over the 100, so the second take blocks inside its thread until the first share
// is given back.
TEST(DecodeBudget, AShareThatDoesNotFitWaitsUntilEnoughIsGivenBack) {
    DecodeBudget budget(100);
    // The optional lets the test choose the moment the share is given back, by reset().
    std::optional<DecodeBudget::Share> first(budget.take(70));
    std::atomic<bool> got{false};
    std::thread second([&] {
        auto share = budget.take(50);
        got = true;
        EXPECT_EQ(budget.in_use(), 50u);
    });
    // Without this wait the next check would prove nothing, since `got` is also false while the
    // second thread has not yet started.
    until_waiting(budget, 1);
    EXPECT_FALSE(got.load());
    EXPECT_EQ(budget.in_use(), 70u);
    first.reset();
    // The thread's share ends with its lambda, so after the join the 50 is given back too and the
    // budget reads 0.
    second.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(budget.in_use(), 0u);
}

// A request of 500 can never fit into 100. It is granted once nothing else is held, because a
// plain "fits" rule would leave it waiting for ever.
TEST(DecodeBudget, AShareLargerThanTheWholeBudgetRunsAlone) {
    DecodeBudget budget(100);
    std::optional<DecodeBudget::Share> small(budget.take(10));
    std::atomic<int> stage{0};
    // Declared outside the thread so that the share outlives it. The main thread touches it only
    // after big.join(), which orders the two accesses.
    std::optional<DecodeBudget::Share> huge;
    std::thread big([&] {
        huge.emplace(budget.take(500));
        stage = 1;
    });
    until_waiting(budget, 1);
    EXPECT_EQ(stage.load(), 0);
    small.reset();
    big.join();
    // The full 500 is counted, not a figure cut down to the capacity, and this is what keeps even
    // a take of 1 waiting.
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

// Grants follow the order of asking. If small shares could slip past, a steady stream of them
// could keep a large one waiting without end.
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
    // The loop above also ends when the small share was granted, so an overtaking shows up here as
    // a failed check instead of a test that hangs.
    EXPECT_FALSE(small_got.load());
    held.reset();
    large.join();  // the 95 goes first...
    EXPECT_EQ(budget.in_use(), 95u);
    EXPECT_FALSE(small_got.load());  // ...and the 10 does not fit beside it
    // The one still waiting is the 10, as 95 + 10 = 105 is over 100.
    EXPECT_EQ(budget.waiting(), 1u);
    large_share.reset();
    small.join();
    EXPECT_TRUE(small_got.load());
    EXPECT_EQ(budget.in_use(), 0u);
}

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// The capacity is half of the lower of the two figures, where 0 means unknown or unlimited and is
// left out of the comparison, and the result is raised to the floor if it falls below.
TEST(DecodeBudgetCapacity, IsHalfTheMemoryTheProcessMayUseAndNeverBelowTheFloor) {
    struct Case {
        const char* computer;
        std::uint64_t physical;
        std::uint64_t cgroup;  // 0: no limit
        std::uint64_t budget;
    };
    // Traced: 32 GiB with a slice of 8 GiB takes the 8 and halves it to 4. A computer of 4 GiB
    // halves to 2 and is raised to 3. With both figures 0 the floor alone remains.
    const Case cases[] = {
        {"23 GiB, no cgroup limit", 23 * kGiB, 0, 23 * kGiB / 2},
        {"64 GiB", 64 * kGiB, 0, 32 * kGiB},
        {"8 GiB: just above the floor", 8 * kGiB, 0, 4 * kGiB},
        {"4 GiB: the floor", 4 * kGiB, 0, 3 * kGiB},
        {"physical memory unknown", 0, 0, 3 * kGiB},
        {"a slice of 8 GiB on 32 GiB", 32 * kGiB, 8 * kGiB, 4 * kGiB},
        {"a slice larger than the computer", 16 * kGiB, 64 * kGiB, 8 * kGiB},
        {"a slice of 2 GiB: the floor", 16 * kGiB, 2 * kGiB, 3 * kGiB},
        {"only the slice known", 0, 10 * kGiB, 5 * kGiB},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decode_budget_capacity(c.physical, c.cgroup), c.budget) << c.computer;
    EXPECT_EQ(kDecodeBudgetFloorBytes, 3 * kGiB);
}

TEST(DecodeBudgetCapacity, PhysicalMemoryIsWhatTheKernelCallsMemTotal) {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::uint64_t kib = 0;
    while (meminfo >> key >> kib && key != "MemTotal:") meminfo.ignore(1 << 10, '\n');
    // The loop above also stops when the file runs out, so this makes sure that `kib` belongs to
    // the wanted line before it is compared.
    ASSERT_EQ(key, "MemTotal:");
    // The kernel's "kB" in this file are units of 1024 bytes.
    EXPECT_EQ(physical_memory_bytes(), kib * 1024);
}

// A unified cgroup hierarchy in a folder: each entry a cgroup and the text of
// its memory.max (none written for an empty text).
void make_cgroups(const std::filesystem::path& root,
                  std::initializer_list<std::pair<const char*, const char*>> groups) {
    for (const auto& [path, max] : groups) {
        std::filesystem::create_directories(root / path);
        // An empty text still leaves the folder in place, so a cgroup that exists without a limit
        // file differs from one that is not there at all.
        if (*max) test::write_file(root / path / "memory.max", max);
    }
}

TEST(CgroupMemoryLimit, IsTheLowestMemoryMaxFromTheProcessesCgroupUpToTheRoot) {
    // The line beginning "0::" is the unified hierarchy's entry in /proc/PID/cgroup, and its path
    // is taken relative to the root folder handed in.
    const std::string self = "0::/user.slice/user-1000.slice/app.scope\n";
    struct Case {
        const char* layout;
        const char* slice;  // memory.max of user-1000.slice
        const char* scope;  // memory.max of app.scope
        std::uint64_t limit;
    };
    const Case cases[] = {
        {"the user's slice is limited, the scope not", "8589934592\n", "max\n", 8 * kGiB},
        {"the scope is lower than its slice", "8589934592\n", "2147483648\n", 2 * kGiB},
        {"the slice is lower than its scope", "1073741824\n", "4294967296\n", 1 * kGiB},
        {"no limit anywhere", "max\n", "max\n", 0},
        {"no memory.max files (no memory controller)", "", "", 0},
        {"a value that is not a number counts as none", "lots\n", "3221225472\n", 3 * kGiB},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh root. In a shared one, the case that writes no memory.max would
        // still find the files of the case before it.
        test::TempDir root;
        make_cgroups(root.path(), {{"user.slice", "max\n"},
                                   {"user.slice/user-1000.slice", c.slice},
                                   {"user.slice/user-1000.slice/app.scope", c.scope}});
        // In the second case the scope's 2147483648 (2 GiB) is below the slice's 8589934592 (8
        // GiB), so 2 GiB is the answer; "max" takes no part in the comparison.
        EXPECT_EQ(cgroup_memory_limit_bytes(root.path(), self), c.limit) << c.layout;
    }
}

TEST(CgroupMemoryLimit, IsNoneWithoutAUnifiedHierarchyOrWhenTheCgroupIsNotThere) {
    test::TempDir root;
    // The limit of 1 GiB is there to be found by mistake: following the older hierarchy's "memory"
    // line to /app.scope would answer 1 GiB instead of 0.
    make_cgroups(root.path(), {{"app.scope", "1073741824\n"}});
    // Only the controllers of the older hierarchy are named.
    EXPECT_EQ(cgroup_memory_limit_bytes(root.path(), "4:memory:/app.scope\n1:cpu:/\n"), 0u);
    EXPECT_EQ(cgroup_memory_limit_bytes(root.path(), ""), 0u);
    // A cgroup folder or a whole mount that is not there answers 0, the same as no limit, and not
    // an error.
    EXPECT_EQ(cgroup_memory_limit_bytes(root.path(), "0::/gone.scope\n"), 0u);
    EXPECT_EQ(cgroup_memory_limit_bytes(root.path() / "not-mounted", "0::/app.scope\n"), 0u);
    // The unified line found among the older ones.
    EXPECT_EQ(cgroup_memory_limit_bytes(root.path(), "4:memory:/x\n0::/app.scope\n"), kGiB);
}

TEST(DecodeBudgetCapacity, TheProcessesBudgetIsSizedFromThisComputer) {
    // The expected figure comes from the same functions the tests above check, so this test covers
    // only that the process's budget is built from this computer's real inputs.
    const std::uint64_t expected = decode_budget_capacity(
        physical_memory_bytes(),
        cgroup_memory_limit_bytes("/sys/fs/cgroup", test::read_file("/proc/self/cgroup")));
    EXPECT_EQ(process_decode_budget().capacity(), expected);
    EXPECT_GE(process_decode_budget().capacity(), kDecodeBudgetFloorBytes);
}

}  // namespace
}  // namespace kv
