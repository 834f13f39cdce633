/*
 * Runs one table of argument lists through read_program_args, with the kind of build passed as a
 * flag. An ordinary build refuses the automation options but lets unknown arguments pass, while an
 * automation build accepts them and collects volumes in the order given.
 */
#include "lib/program_args.h"

#include <gtest/gtest.h>

#include <optional>

namespace kv {
namespace {

// The last two members have defaults, so rows that expect no automation and no volumes can leave
// them out.
struct Case {
    const char* name;
    std::vector<std::string> args;
    bool automation_build;
    std::optional<std::string> error;  // the refusal, or none
    bool automation = false;
    std::vector<std::string> volumes = {};
};

TEST(ProgramArgs, EachBuildTakesOnlyItsOwnOptions) {
    const std::vector<Case> cases = {
        {"nothing", {}, false, std::nullopt},
        {"others left alone", {"--unknown", "file.txt"}, false, std::nullopt},
        {"automation refused", {"--automation"}, false,
         "automation is not part of this program"},
        {"automation refused after others", {"x", "--automation"}, false,
         "automation is not part of this program"},
        {"volume refused", {"--volume", "/tmp/card"}, false,
         "--volume is not part of this program"},
        {"automation build, nothing", {}, true, std::nullopt},
        {"automation", {"--automation"}, true, std::nullopt, true},
        {"volumes in order", {"--volume", "/a", "--automation", "--volume", "/b c"}, true,
         std::nullopt, true, {"/a", "/b c"}},
        {"volume without folder", {"--automation", "--volume"}, true, "--volume needs a folder",
         true},
        {"volume with empty folder", {"--volume", ""}, true, "--volume needs a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read_program_args(c.args, c.automation_build);
        // For a refused row only the error text is compared; its automation and volumes values are
        // not looked at.
        if (c.error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->automation, c.automation);
        std::vector<std::string> got;
        // Converted to strings so the whole list, order included, can be compared at once.
        for (const auto& v : r->volumes) got.push_back(v.string());
        EXPECT_EQ(got, c.volumes);
    }
}

}  // namespace
}  // namespace kv
