/*
 * Holds JSON nesting to a limit of 128 levels from both sides. parse_json must accept a text at
 * the limit and refuse a deeper one with a reason, while parse_json_limited must flag it and still
 * hand over the shallow members. Both tests build their depth with nested_arrays.
 */
#include "ipc/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace kv::ipc {
namespace {

std::string nested_arrays(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

TEST(ParseJson, NestingIsLimitedTo128LevelsBeforeAnythingDeeperIsBuilt) {
    struct Case {
        const char* name;
        std::string text;
        const char* reason;  // nullptr: accepted
    };
    // An enclosing object counts as a level: the unknown key's text is 1 + 128 = 129 levels, one
    // too many, though its arrays alone would pass.
    const Case cases[] = {
        {"128 levels", nested_arrays(128), nullptr},
        {"129 levels", nested_arrays(129), "recursion limit exceeded"},
        {"128 levels of objects and arrays",
         "{\"a\":" + nested_arrays(126) + ",\"b\":{\"c\":" + nested_arrays(125) + "}}", nullptr},
        {"129 levels under an unknown key", "{\"id\":1,\"x\":" + nested_arrays(128) + "}",
         "recursion limit exceeded"},
        // About 195 KiB; a recursive reader or a copy of the value would run
        // out of stack on it.
        {"100,000 levels", nested_arrays(100000), "recursion limit exceeded"},
        {"100,000 levels of objects",
         [] {
             std::string t;
             for (int i = 0; i < 100000; ++i) t += "{\"k\":";
             t += "1";
             t += std::string(100000, '}');
             return t;
         }(),
         "recursion limit exceeded"},
        {"not JSON", "{\"id\":", "syntax error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_json(c.text);
        if (!c.reason) {
            EXPECT_TRUE(parsed) << parsed.error();
            continue;
        }
        // Fatal, unlike the check above, because error() is read next and needs a failed result.
        ASSERT_FALSE(parsed);
        EXPECT_NE(parsed.error().find(c.reason), std::string::npos) << parsed.error();
    }
}

TEST(ParseJson, TheShallowPartOfATooDeepTextIsStillReadable) {
    // The deep member comes last, 1 + 500 levels down, after the two members read below.
    auto parsed = parse_json_limited("{\"id\":7,\"cmd\":\"x\",\"args\":" + nested_arrays(500) + "}");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_TRUE(parsed->too_deep);
    EXPECT_EQ(parsed->value["id"], 7);
    EXPECT_EQ(parsed->value["cmd"], "x");
}

}  // namespace
}  // namespace kv::ipc
