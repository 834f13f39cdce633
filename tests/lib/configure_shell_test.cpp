// The shell start-up configures: its receiving hook claims a start's token
// the moment the start arrives.
#include <gtest/gtest.h>

#include <fstream>

#include "lib/startup.h"
#include "platform/runtime/runtime.h"
#include "support/support.h"

namespace kv {
namespace {

TEST(ConfigureShell, TheReceivingHookClaimsTheSlotForAStartAndNothingForOtherCommands) {
    auto state = std::make_shared<AppState>();
    state->runtime = std::make_shared<rt::Runtime>(1);
    auto b = configure_shell(state, false);
    ASSERT_TRUE(b.on_received);

    shell::Request other{"count_media_in_folder", nlohmann::json{{"path", "/"}}, {}, nullptr};
    b.on_received(other);
    EXPECT_FALSE(other.claim);

    shell::Request start{
        "start_transfer",
        nlohmann::json{
            {"args",
             {{"udid", "vol:CARD"}, {"destinationRoot", "/photos"}, {"destinationStyle", "flat"}}}},
        {},
        nullptr};
    b.on_received(start);
    EXPECT_TRUE(start.claim);
    std::lock_guard g(state->current_transfer_token_mutex);
    ASSERT_TRUE(state->current_transfer_token);
    EXPECT_FALSE(state->current_transfer_token->stop_requested());
}

// The window's first colours follow the saved theme; anything that is not a
// readable record of one leaves them to the system, as the page's defaults do.
TEST(FirstWindowScheme, FollowsTheSavedThemeAndTheSystemWhenNoneCanBeRead) {
    struct Case {
        const char* file;  // nullptr: no "prefs.json" at all
        shell::WindowScheme expected;
    };
    const Case cases[] = {
        {R"({"theme":"dark","language":"he"})", shell::WindowScheme::Dark},
        {R"({"theme":"light"})", shell::WindowScheme::Light},
        {R"({"theme":"system"})", shell::WindowScheme::System},
        {R"({"theme":{"dark":null}})", shell::WindowScheme::Dark},
        {R"({"language":"de"})", shell::WindowScheme::System},
        {R"({"theme":"Dark"})", shell::WindowScheme::System},
        {R"({"theme":"dark"} trailing)", shell::WindowScheme::System},
        {nullptr, shell::WindowScheme::System},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file ? c.file : "(no file)");
        test::TempDir tmp;
        if (c.file) std::ofstream(tmp.path() / "prefs.json") << c.file;
        EXPECT_EQ(first_window_scheme(tmp.path()), c.expected);
    }
}

}  // namespace
}  // namespace kv
