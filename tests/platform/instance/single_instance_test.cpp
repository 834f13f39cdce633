#include "platform/instance/single_instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <span>
#include <thread>

#include "support/support.h"

namespace kv::instance {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A data folder and a runtime folder of their own, in one temporary folder.
struct Folders {
    test::TempDir root;
    fs::path data(const std::string& name = "a") const {
        fs::create_directories(root / ("data-" + name));
        return root / ("data-" + name);
    }
    fs::path runtime(const std::string& name = "rt") const { return root / name; }
};

GuardOptions options_for(const fs::path& data, const fs::path& runtime) {
    GuardOptions o;
    o.data_dir = data;
    o.runtime_dir = runtime;
    o.connect_attempts = 20;
    o.connect_pause = 10ms;
    return o;
}

TEST(SingleInstance, ASecondProcessWithTheSameDataFolderHandsOverItsArguments) {
    Folders f;
    // Declared before the guard: its listening thread calls back into it
    // until the guard is destroyed.
    std::promise<Handover> got;
    auto fut = got.get_future();  // before the listening thread can answer
    auto first = acquire(options_for(f.data(), f.runtime()), {});
    ASSERT_TRUE(first) << first.error();
    auto& guard = std::get<std::unique_ptr<Guard>>(*first);
    EXPECT_EQ(guard->handover_error(), "");
    guard->listen([&](const Handover& h) { got.set_value(h); });

    auto second =
        acquire(options_for(f.data(), f.runtime()), Handover{{"--x", "photo.jpg"}, "/home/u"});
    ASSERT_TRUE(second) << second.error();
    ASSERT_TRUE(std::holds_alternative<Handover>(*second));
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    auto h = fut.get();
    EXPECT_EQ(h.args, (std::vector<std::string>{"--x", "photo.jpg"}));
    EXPECT_EQ(h.cwd, "/home/u");
}

TEST(SingleInstance, ProcessesWithDifferentDataFoldersDoNotHandOver) {
    Folders f;
    auto a = acquire(options_for(f.data("a"), f.runtime()), {});
    auto b = acquire(options_for(f.data("b"), f.runtime()), {});
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<Guard>>(*a));
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<Guard>>(*b));
}

TEST(SingleInstance, TheSameDataFolderMeetsTheSameLockWhateverTheRuntimeFolderOrPath) {
    Folders f;
    const fs::path data = f.data();
    fs::create_directory_symlink(data, f.root / "link");
    std::promise<void> called;              // outlives the guard that calls it, as above
    auto was_called = called.get_future();  // before the listening thread can answer
    auto first = acquire(options_for(data, f.runtime("rt-1")), {});
    ASSERT_TRUE(first) << first.error();
    auto& guard = std::get<std::unique_ptr<Guard>>(*first);
    guard->listen([&](const Handover&) { called.set_value(); });
    // The lock lives in the data folder; the second process learns there
    // where the first listens, though its own runtime folder is another.
    auto second = acquire(options_for(f.root / "link", f.runtime("rt-2")), Handover{{"x"}, "/"});
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(std::holds_alternative<Handover>(*second));
    EXPECT_EQ(was_called.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(fs::exists(data / kLockFileName));
    EXPECT_FALSE(fs::exists(f.runtime("rt-2")));
}

TEST(SingleInstance, ACallerOfAnotherUserIsRefusedAndTheDataFolderStaysHeld) {
    Folders f;
    auto o = options_for(f.data(), f.runtime());
    o.peer_uid = [](int) -> std::optional<uid_t> { return 4242; };  // someone else
    std::atomic<bool> called{false};  // outlives the guard that calls it, as above
    auto first = acquire(o, {});
    ASSERT_TRUE(first);
    auto& guard = std::get<std::unique_ptr<Guard>>(*first);
    guard->listen([&](const Handover&) { called = true; });
    auto second = acquire(options_for(f.data(), f.runtime()), Handover{{"x"}, "/"});
    ASSERT_TRUE(second) << second.error();
    ASSERT_TRUE(std::holds_alternative<HeldElsewhere>(*second));
    EXPECT_EQ(std::get<HeldElsewhere>(*second).reason,
              "the running instance refused the hand-over");
    EXPECT_EQ(guard->refused(), 1u);
    EXPECT_FALSE(called);
}

TEST(SingleInstance, WithoutAUsableRuntimeFolderTheDataFolderIsHeldWithoutHandOver) {
    Folders f;
    auto o = options_for(f.data(), f.runtime());
    fs::create_directories(o.runtime_dir);
    fs::permissions(o.runtime_dir, fs::perms::all);
    auto r = acquire(o, {});
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Guard>>(*r));
    auto& guard = std::get<std::unique_ptr<Guard>>(*r);
    EXPECT_NE(guard->handover_error().find("not a private folder"), std::string::npos)
        << guard->handover_error();
    guard->listen([](const Handover&) {});

    // A later process learns at once that it cannot hand over, and does not
    // become a second instance.
    auto second = acquire(options_for(f.data(), f.runtime("rt-ok")), Handover{{"x"}, "/"});
    ASSERT_TRUE(second) << second.error();
    ASSERT_TRUE(std::holds_alternative<HeldElsewhere>(*second));
    EXPECT_EQ(std::get<HeldElsewhere>(*second).reason, "the running instance accepts no hand-over");
}

TEST(SingleInstance, TheLockIsFreedWhenTheGuardGoes) {
    Folders f;
    {
        auto a = acquire(options_for(f.data(), f.runtime()), {});
        ASSERT_TRUE(a);
        EXPECT_TRUE(std::holds_alternative<std::unique_ptr<Guard>>(*a));
    }
    auto again = acquire(options_for(f.data(), f.runtime()), {});
    ASSERT_TRUE(again);
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<Guard>>(*again));
}

// A start on a thread of its own, as a later process would be, with its
// outcome and whether it began waiting for a leaving instance. `outcome` is
// read only once `answered`.
struct Start {
    std::atomic<bool> waiting{false};
    std::atomic<bool> answered{false};
    Expected<std::variant<std::unique_ptr<Guard>, Handover, HeldElsewhere>, std::string> outcome =
        fail(std::string("not answered"));
    std::thread thread;

    void begin(GuardOptions o, Handover h) {
        o.on_waiting_for_leaving = [this] { waiting = true; };
        thread = std::thread([this, o = std::move(o), h = std::move(h)]() mutable {
            outcome = acquire(std::move(o), std::move(h));
            answered = true;
        });
    }
    bool became_instance() const {
        return answered && outcome && std::holds_alternative<std::unique_ptr<Guard>>(*outcome);
    }
    ~Start() {
        if (thread.joinable()) thread.join();
    }
};

// A bound against a hang, not a timing check.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(5ms);
    return done();
}

// The start that became the new instance, once one has; null if none did
// within the bound.
Start* new_instance(std::span<Start> starts) {
    Start* instance = nullptr;
    eventually([&] {
        for (auto& s : starts)
            if (s.became_instance()) instance = &s;
        return instance != nullptr;
    });
    return instance;
}

// Joins every start and checks that each but `instance` handed its launch
// over; `handed_over` counts them.
void expect_the_others_handed_over(std::span<Start> starts, const Start* instance,
                                   int& handed_over) {
    for (auto& s : starts) s.thread.join();
    for (auto& s : starts) {
        ASSERT_TRUE(s.outcome) << s.outcome.error();
        if (&s == instance) continue;
        ASSERT_TRUE(std::holds_alternative<Handover>(*s.outcome))
            << (std::holds_alternative<HeldElsewhere>(*s.outcome)
                    ? std::get<HeldElsewhere>(*s.outcome).reason
                    : "a second instance");
        ++handed_over;
    }
}

TEST(SingleInstance, StartsWhileTheInstanceIsLeavingWaitForItThenOneBecomesTheInstance) {
    Folders f;
    std::atomic<int> handed_to_leaving{0};
    std::atomic<int> handed_to_new{0};
    auto first = acquire(options_for(f.data(), f.runtime()), {});
    ASSERT_TRUE(first) << first.error();
    auto leaving = std::move(std::get<std::unique_ptr<Guard>>(*first));
    leaving->listen([&](const Handover&) { ++handed_to_leaving; });
    leaving->leave();

    Start starts[3];
    for (int n = 0; n < 3; ++n)
        starts[n].begin(options_for(f.data(), f.runtime()), Handover{{std::to_string(n)}, "/"});
    ASSERT_TRUE(eventually([&] {
        for (auto& s : starts)
            if (!s.waiting) return false;
        return true;
    }));
    // Nobody becomes the instance while the leaving one still holds the
    // data folder.
    for (auto& s : starts) EXPECT_FALSE(s.answered);

    leaving.reset();
    // One becomes the instance; the others then hand over to it rather than
    // wait on or run beside it.
    Start* instance = new_instance(starts);
    ASSERT_NE(instance, nullptr);
    std::get<std::unique_ptr<Guard>>(*instance->outcome)->listen([&](const Handover&) {
        ++handed_to_new;
    });
    int handed_over = 0;
    ASSERT_NO_FATAL_FAILURE(expect_the_others_handed_over(starts, instance, handed_over));
    EXPECT_EQ(handed_over, 2);
    EXPECT_EQ(handed_to_new.load(), 2);
    EXPECT_EQ(handed_to_leaving.load(), 0);
}

TEST(SingleInstance, AStartGivesUpWhenTheInstanceIsStillLeavingAfterItsWait) {
    Folders f;
    auto first = acquire(options_for(f.data(), f.runtime()), {});
    ASSERT_TRUE(first) << first.error();
    auto& leaving = std::get<std::unique_ptr<Guard>>(*first);
    leaving->listen([](const Handover&) {});
    leaving->leave();
    auto o = options_for(f.data(), f.runtime());
    o.leaving_wait = 60ms;
    o.leaving_pause = 5ms;
    int waits = 0;
    o.on_waiting_for_leaving = [&] { ++waits; };
    auto second = acquire(o, Handover{{"x"}, "/"});
    ASSERT_TRUE(second) << second.error();
    ASSERT_TRUE(std::holds_alternative<HeldElsewhere>(*second));
    EXPECT_EQ(std::get<HeldElsewhere>(*second).reason, "the running instance is still leaving");
    EXPECT_EQ(waits, 1);
}

// Starts race the beginning of the leave: each is acted on by the instance
// before it leaves, or waits and then finds a new instance; none is lost,
// none is acted on twice, and one instance at most runs after.
TEST(SingleInstance, NoStartIsLostWhileTheInstanceBeginsToLeave) {
    Folders f;
    std::atomic<int> handed_to_leaving{0};
    std::atomic<int> handed_to_new{0};
    auto first = acquire(options_for(f.data(), f.runtime()), {});
    ASSERT_TRUE(first) << first.error();
    auto leaving = std::move(std::get<std::unique_ptr<Guard>>(*first));
    leaving->listen([&](const Handover&) { ++handed_to_leaving; });

    constexpr int kStarts = 8;
    Start starts[kStarts];
    for (int n = 0; n < kStarts; ++n)
        starts[n].begin(options_for(f.data(), f.runtime()), Handover{{std::to_string(n)}, "/"});
    leaving->leave();
    // Every start has been answered by the leaving instance or waits for it.
    ASSERT_TRUE(eventually([&] {
        for (auto& s : starts)
            if (!s.waiting && !s.answered) return false;
        return true;
    }));
    const int acted_before = handed_to_leaving.load();
    leaving.reset();
    bool any_waited = false;
    for (auto& s : starts) any_waited = any_waited || s.waiting;
    Start* instance = nullptr;
    if (any_waited) {
        instance = new_instance(starts);
        ASSERT_NE(instance, nullptr);
        std::get<std::unique_ptr<Guard>>(*instance->outcome)->listen([&](const Handover&) {
            ++handed_to_new;
        });
    }
    int handed_over = 0;
    ASSERT_NO_FATAL_FAILURE(expect_the_others_handed_over(starts, instance, handed_over));
    EXPECT_EQ(handed_to_leaving.load(), acted_before);
    EXPECT_EQ(handed_to_leaving.load() + handed_to_new.load(), handed_over);
    EXPECT_EQ(handed_over + (instance ? 1 : 0), kStarts);
}

}  // namespace
}  // namespace kv::instance
