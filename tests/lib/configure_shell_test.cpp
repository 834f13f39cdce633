// The shell start-up configures: its receiving hook claims a start's token
// the moment the start arrives.
#include <gtest/gtest.h>

#include "lib/startup.h"
#include "platform/runtime/runtime.h"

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

    shell::Request start{"start_transfer",
                         nlohmann::json{{"args",
                                         {{"udid", "vol:CARD"},
                                          {"destinationRoot", "/photos"},
                                          {"destinationStyle", "flat"}}}},
                         {},
                         nullptr};
    b.on_received(start);
    EXPECT_TRUE(start.claim);
    std::lock_guard g(state->current_transfer_token_mutex);
    ASSERT_TRUE(state->current_transfer_token);
    EXPECT_FALSE(state->current_transfer_token->stop_requested());
}

}  // namespace
}  // namespace kv
