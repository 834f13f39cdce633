#include "platform/instance/single_instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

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
    EXPECT_EQ(std::get<HeldElsewhere>(*second).reason,
              "the running instance accepts no hand-over");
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

}  // namespace
}  // namespace kv::instance
