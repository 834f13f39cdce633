// Every program command the page's contract fixtures name is one the
// dispatcher knows.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "acl/acl.h"
#include "commands/dispatch.h"

namespace kv {
namespace {

TEST(PageContract, EveryProgramCommandOfThePageIsDispatched) {
    std::ifstream in(KV_WEB_CONTRACT_DIR "/calls.json");
    ASSERT_TRUE(in.good());
    auto calls = nlohmann::json::parse(in);
    int n = 0;
    for (const auto& c : calls) {
        const std::string cmd = c["message"]["cmd"];
        ASSERT_TRUE(c["message"]["args"].is_object()) << cmd;
        if (acl::is_facility_key(cmd)) continue;
        ++n;
        EXPECT_NE(default_command_table().find(cmd), nullptr) << cmd;
    }
    EXPECT_EQ(n, 16);
}

}  // namespace
}  // namespace kv
