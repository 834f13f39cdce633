// When a group of finished files closes and when the walk waits, on a clock
// the tests move by hand.
#include <gtest/gtest.h>
#include <sched.h>

#include <memory>
#include <thread>

#include "core/clock.h"
#include "transfer/group_clock.h"

namespace kv {
namespace {

using std::chrono::milliseconds;

// Each test sets the limits before calling make, which passes them on. The clock is shared with
// the GroupClock, so advancing it here also moves time for a clock object already made.
struct Fixture {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    PipelineLimits limits;
    GroupClock make(unsigned workers = 4) const { return GroupClock(limits, workers, clock); }
    // Counts one event for each file and opens the group at the present fake time, so a later
    // advance is exactly the group's age.
    GroupShape group(std::size_t files, std::uint64_t bytes = 0) const {
        return GroupShape{files, bytes, files, clock->steady_now()};
    }
};

// The ladder is the number of files that closes a group, and it grows with the groups closed
// before: the cases expect 1, 2 and 4 files after 0, 1 and 2 groups, and no more than
// max_group_files later on. Bytes and events each close a group by themselves, exactly at their
// limit.
TEST(GroupClock, AGroupClosesAtTheLadderItsBytesOrItsEvents) {
    Fixture f;
    f.limits.max_group_files = 8;
    f.limits.max_group_bytes = 1000;
    f.limits.max_group_events = 20;
    const GroupClock c = f.make();
    struct Case {
        std::size_t closed_before;
        std::size_t files;
        std::uint64_t bytes;
        std::size_t events;
        bool due;
    };
    const Case cases[] = {
        {0, 0, 0, 0, false},  // nothing in it
        {0, 1, 0, 1, true},   // the first group is one file
        {1, 1, 0, 1, false},  {1, 2, 0, 2, true},  {2, 3, 0, 3, false}, {2, 4, 0, 4, true},
        {9, 7, 0, 7, false},  // the ladder stops at the most files a group holds
        {9, 8, 0, 8, true},   {40, 8, 0, 8, true},  // far up the ladder, still the most
        {9, 1, 999, 1, false}, {9, 1, 1000, 1, true},  // one large file fills a group
        {9, 0, 0, 19, false}, {9, 0, 0, 20, true},     // skips alone fill one too
    };
    for (const Case& k : cases) {
        // Opened at the current time on a clock that stands still, so age plays no part in these
        // cases.
        const GroupShape g{k.files, k.bytes, k.events, f.clock->steady_now()};
        EXPECT_EQ(c.due(g, k.closed_before), k.due)
            << k.closed_before << " closed before, " << k.files << " files, " << k.bytes
            << " bytes, " << k.events << " events";
    }
}

TEST(GroupClock, AGroupThatIsNotFullClosesOnceItIsAsOldAsItsLimit) {
    Fixture f;
    f.limits.max_group_age = milliseconds(500);
    const GroupClock c = f.make();
    const GroupShape g = f.group(3);  // the fourth file is a long video
    // After two closed groups the ladder asks for four files, so a group of three can close only
    // by its age.
    EXPECT_FALSE(c.due(g, 2));
    EXPECT_EQ(c.age_left(g), milliseconds(500));
    f.clock->advance(milliseconds(499));
    EXPECT_FALSE(c.due(g, 2));
    EXPECT_EQ(c.age_left(g), milliseconds(1));
    f.clock->advance(milliseconds(1));
    // Due at exactly 500 ms, not just after it; one millisecond earlier it was not.
    EXPECT_TRUE(c.due(g, 2));
    EXPECT_EQ(c.age_left(g), milliseconds(0));
    f.clock->advance(std::chrono::minutes(5));
    // The time left stops at zero instead of turning negative, however long ago the limit passed.
    EXPECT_EQ(c.age_left(g), milliseconds(0));
    // An empty group is never due, however old.
    EXPECT_FALSE(c.due(GroupShape{0, 0, 0, g.opened}, 2));
}

// Covers the start of a transfer, while fewer than waited_groups groups have been answered. The
// walk is expected to wait then, except where going on could give an idle worker a photo to
// convert.
TEST(GroupClock, TheWalkWaitsForTheFirstAnswersUnlessItFeedsAnIdleWorker) {
    Fixture f;
    f.limits.waited_groups = 2;
    const GroupClock c = f.make(4);
    struct Case {
        const char* what;
        Backlog b;
        bool waits;
    };
    auto backlog = [](std::size_t closed, std::size_t answered, std::size_t pending,
                      std::size_t converting) {
        Backlog b;
        // These are unsigned, so a case must not answer more groups than it closes, or the
        // difference wraps round.
        b.queued_groups = closed - answered;
        b.file_groups_closed = closed;
        b.file_groups_answered = answered;
        b.pending_files = pending;
        b.converting = converting;
        return b;
    };
    // With four workers and no answer yet, three pending files that are all converting let the
    // walk go on, while a fourth pending file stops it even if only one is converting. After the
    // first answer the converting count decides: of five pending files, three converting leave a
    // worker idle, four do not.
    const Case cases[] = {
        {"a plain first file", backlog(1, 0, 1, 0), true},
        {"a first photo converting", backlog(1, 0, 1, 1), false},
        {"photos converting up to the workers", backlog(1, 0, 3, 3), false},
        {"as many files as workers before the first answer", backlog(1, 0, 4, 4), true},
        {"converted photos count before the first answer", backlog(1, 0, 4, 1), true},
        {"a plain second group", backlog(2, 1, 2, 0), true},
        {"the second group converting with a worker idle", backlog(2, 1, 5, 3), false},
        {"the second group converting on every worker", backlog(2, 1, 5, 4), true},
        {"the first answers given", backlog(2, 2, 0, 0), false},
        {"before any group closed", backlog(0, 0, 1, 0), false},
    };
    for (const Case& k : cases) EXPECT_EQ(c.walk_waits(k.b), k.waits) << k.what;
}

// Covers the time after the first answers. Two queued groups hold the walk only when no group is
// being filled, and an idle worker lets it go on until the files that are not converting would
// fill two groups.
TEST(GroupClock, LaterTheWalkWaitsAsAGroupClosesBehindTwoUnlessConversionsLackPhotos) {
    Fixture f;
    f.limits.waited_groups = 2;
    f.limits.max_group_files = 10;
    f.limits.max_group_bytes = 1000;
    const GroupClock c = f.make(4);
    struct Case {
        const char* what;
        std::size_t queued;
        std::size_t open_events;
        std::size_t pending;
        std::uint64_t pending_bytes;
        std::size_t converting;
        std::uint64_t converting_bytes;
        bool waits;
    };
    // The last cases subtract what is converting from what is pending. 23 files less 3 make 20,
    // two groups of 10, so the walk waits; 2030 bytes less 30 make 2000, two groups of 1000, and
    // it waits again. In the final case 2030 less 1000 leaves 1030, too little for two groups.
    const Case cases[] = {
        {"one group being finished", 1, 0, 10, 100, 0, 0, false},
        {"two queued, a group being filled", 2, 3, 20, 100, 0, 0, false},
        {"two queued as a group closes", 2, 0, 20, 100, 0, 0, true},
        {"conversions with a worker idle", 2, 0, 20, 100, 3, 30, false},
        {"conversions on every worker", 2, 0, 20, 100, 4, 40, true},
        {"converted files fill two groups", 3, 0, 23, 100, 3, 30, true},
        {"converted bytes fill two groups", 3, 0, 13, 2030, 3, 30, true},
        {"converting bytes do not count", 3, 0, 13, 2030, 3, 1000, false},
    };
    for (const Case& k : cases) {
        Backlog b;
        b.queued_groups = k.queued;
        b.open_events = k.open_events;
        b.file_groups_closed = 9;
        // With at most three queued, at least six groups have been answered. That is past the two
        // waited groups, so the rule for the start of a transfer does not decide here.
        b.file_groups_answered = 9 - k.queued;
        b.pending_files = k.pending;
        b.pending_bytes = k.pending_bytes;
        b.converting = k.converting;
        b.converting_bytes = k.converting_bytes;
        EXPECT_EQ(c.walk_waits(b), k.waits) << k.what;
    }
}

TEST(GroupClock, WorkersFollowTheCpusTheProgramMayRunOn) {
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(usable_cpus(), static_cast<unsigned>(CPU_COUNT(&all)));
    EXPECT_EQ(worker_count(7), 7u);
    // As `taskset` or a container's cpuset leaves it: one CPU of the machine.
    unsigned on_one = 0, workers_on_one = 0;
    // On Linux, pid 0 narrows only the calling thread. Doing it in a thread of its own leaves the
    // test's main thread with all its CPUs.
    std::thread narrowed([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        // Takes the first CPU the process may use, as CPU 0 may be outside its set.
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &one);
                break;
            }
        // On failure both counts stay 0, so the expectations after the join fail.
        if (::sched_setaffinity(0, sizeof one, &one) != 0) return;
        on_one = usable_cpus();
        workers_on_one = worker_count(0);
    });
    narrowed.join();
    EXPECT_EQ(on_one, 1u);
    EXPECT_EQ(workers_on_one, 1u);
}

}  // namespace
}  // namespace kv
