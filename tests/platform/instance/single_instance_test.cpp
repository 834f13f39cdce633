#include "platform/instance/single_instance.h"

#include <gtest/gtest.h>

#include <future>

#include "support/support.h"

namespace kv::instance {
namespace {

using namespace std::chrono_literals;

GuardOptions options_for(const test::TempDir& run, const std::string& data) {
    GuardOptions o;
    o.data_dir = data;
    o.runtime_dir = run.path() / "rt";
    return o;
}

TEST(SingleInstance, ASecondProcessWithTheSameDataFolderHandsOverItsArguments) {
    test::TempDir run;
    auto first = acquire(options_for(run, "/data/a"), {});
    ASSERT_TRUE(first) << first.error();
    auto& guard = std::get<std::unique_ptr<Guard>>(*first);
    std::promise<Handover> got;
    guard->listen([&](const Handover& h) { got.set_value(h); });

    auto second = acquire(options_for(run, "/data/a"), Handover{{"--x", "photo.jpg"}, "/home/u"});
    ASSERT_TRUE(second) << second.error();
    ASSERT_TRUE(std::holds_alternative<Handover>(*second));
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    auto h = f.get();
    EXPECT_EQ(h.args, (std::vector<std::string>{"--x", "photo.jpg"}));
    EXPECT_EQ(h.cwd, "/home/u");
}

TEST(SingleInstance, ProcessesWithDifferentDataFoldersDoNotHandOver) {
    test::TempDir run;
    auto a = acquire(options_for(run, "/data/a"), {});
    auto b = acquire(options_for(run, "/data/b"), {});
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<Guard>>(*a));
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<Guard>>(*b));
}

TEST(SingleInstance, ACallerOfAnotherUserIsRefused) {
    test::TempDir run;
    auto o = options_for(run, "/data/a");
    o.peer_uid = [](int) -> std::optional<uid_t> { return 4242; };  // someone else
    auto first = acquire(o, {});
    ASSERT_TRUE(first);
    auto& guard = std::get<std::unique_ptr<Guard>>(*first);
    bool called = false;
    guard->listen([&](const Handover&) { called = true; });
    auto second = acquire(options_for(run, "/data/a"), Handover{{"x"}, "/"});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "the running instance refused the hand-over");
    EXPECT_EQ(guard->refused(), 1u);
    EXPECT_FALSE(called);
}

TEST(SingleInstance, ARuntimeFolderThatIsNotPrivateIsRefused) {
    test::TempDir run;
    auto o = options_for(run, "/data/a");
    std::filesystem::create_directories(o.runtime_dir);
    std::filesystem::permissions(o.runtime_dir, std::filesystem::perms::all);
    auto r = acquire(o, {});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("not a private folder"), std::string::npos);
}

TEST(SingleInstance, TheLockIsFreedWhenTheGuardGoes) {
    test::TempDir run;
    {
        auto a = acquire(options_for(run, "/data/a"), {});
        ASSERT_TRUE(a);
    }
    auto again = acquire(options_for(run, "/data/a"), {});
    ASSERT_TRUE(again);
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<Guard>>(*again));
}

}  // namespace
}  // namespace kv::instance
