/*
 * Checks how the application data folder is chosen: an absolute XDG_DATA_HOME wins, then an
 * absolute HOME with .local/share below it, then the home from the password database, and if none
 * is usable a fixed error text. The table runs on a made-up DataDirEnvironment, so its results
 * don't depend on the machine. The last two tests use the real process environment and account
 * instead, and one of them changes a variable that it must put back.
 */
#include "paths/data_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/panic.h"
#include "support/support.h"

namespace kv {
namespace {

struct EnvCase {
    const char* what;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::optional<std::string> passwd;
    std::optional<std::string> expected;  // nullopt: the failure text
};

// Both lambdas capture the case by value, so the environment stays usable after the case is gone.
// A lookup of any name but these two answers as unset.
DataDirEnvironment fake_env(const EnvCase& c) {
    DataDirEnvironment env;
    env.get = [c](const char* name) -> std::optional<std::string> {
        if (std::string(name) == "XDG_DATA_HOME") return c.xdg;
        if (std::string(name) == "HOME") return c.home;
        return std::nullopt;
    };
    env.password_home = [c] { return c.passwd; };
    return env;
}

// For instance, "rel/data" is skipped for not being absolute, so "/home/u" yields
// /home/u/.local/share/Kestrovan. With "r", "h" and "p" all three sources are relative and the
// call fails.
TEST(AppDataDir, FollowsTheXdgRulesWithThePasswordDatabaseAsLastResort) {
    const std::vector<EnvCase> cases = {
        {"xdg absolute", "/x/data", "/home/u", "/home/pw", "/x/data/Kestrovan"},
        {"xdg relative ignored", "rel/data", "/home/u", "/home/pw",
         "/home/u/.local/share/Kestrovan"},
        {"xdg empty ignored", "", "/home/u", "/home/pw", "/home/u/.local/share/Kestrovan"},
        {"xdg unset", std::nullopt, "/home/u", "/home/pw", "/home/u/.local/share/Kestrovan"},
        {"home unset", std::nullopt, std::nullopt, "/home/pw", "/home/pw/.local/share/Kestrovan"},
        {"home empty", std::nullopt, "", "/home/pw", "/home/pw/.local/share/Kestrovan"},
        {"home relative", std::nullopt, "u", "/home/pw", "/home/pw/.local/share/Kestrovan"},
        {"xdg absolute without home", "/x", std::nullopt, std::nullopt, "/x/Kestrovan"},
        {"nothing at all", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"relative everything", "r", "h", "p", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto dir = app_data_dir(fake_env(c));
        if (c.expected) {
            ASSERT_TRUE(dir.has_value()) << c.what;
            EXPECT_EQ(dir->string(), *c.expected) << c.what;
        } else {
            ASSERT_FALSE(dir.has_value()) << c.what;
            EXPECT_EQ(dir.error(), "OS reports no roaming AppData directory") << c.what;
        }
    }
}

TEST(AppDataDir, OrPanicRaisesTheFatalErrorWithTheSameText) {
    const EnvCase none{"none", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    try {
        (void)app_data_dir_or_panic(fake_env(none));
        FAIL() << "no panic";
    } catch (const Panic& p) {
        EXPECT_STREQ(p.what(), "OS reports no roaming AppData directory");
    }
}

TEST(AppDataDir, ReadsTheProcessEnvironmentOnEveryCallAndCreatesNothing) {
    test::TempDir a;
    test::TempDir b;
    // setenv may invalidate the pointer from getenv, so the value is copied first; nullopt keeps
    // unset apart from empty.
    const char* old = getenv("XDG_DATA_HOME");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;

    setenv("XDG_DATA_HOME", a.path().c_str(), 1);
    const auto first = app_data_dir();
    const auto again = app_data_dir();
    setenv("XDG_DATA_HOME", b.path().c_str(), 1);
    const auto second = app_data_dir();
    // Restored before the first ASSERT, which could leave the test early with the variable still
    // pointing at a temporary folder.
    if (saved)
        setenv("XDG_DATA_HOME", saved->c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");

    ASSERT_TRUE(first && again && second);
    EXPECT_EQ(*first, a.path() / "Kestrovan");
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(*second, b.path() / "Kestrovan");
    // The temporary folders themselves exist; the Kestrovan folder inside each must not.
    EXPECT_FALSE(std::filesystem::exists(*first));
    EXPECT_FALSE(std::filesystem::exists(*second));
}

TEST(AppDataDir, SystemPasswordDatabaseKnowsTheCurrentUsersHome) {
    const auto home = system_data_dir_environment().password_home();
    ASSERT_TRUE(home.has_value());
    EXPECT_FALSE(home->empty());
}

}  // namespace
}  // namespace kv
