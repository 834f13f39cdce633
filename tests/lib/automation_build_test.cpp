// What the built programs themselves let through: `kestrovan` refuses to be
// driven by automation and to take a folder as a card, before anything
// starts; only the automation program (kestrovan-automation, built beside it
// from the same libraries) knows either option.
#include <gtest/gtest.h>

#include <filesystem>

#include "lib/process_support.h"
#include "support/support.h"

namespace kv::test {
namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> isolated_env(const fs::path& root) {
    return {{"HOME", (root / "home").string()},
            {"XDG_DATA_HOME", (root / "data").string()},
            {"XDG_RUNTIME_DIR", (root / "run").string()},
            {"PATH", "/usr/bin:/bin"}};
}

// A program's dynamic symbol imports, one name per line.
std::string imported_symbols(const char* program) {
    auto r = run_process("/usr/bin/nm", {"-D", "--undefined-only", program}, {});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return r.out;
}

TEST(DefaultBuild, RefusesAutomationAndFolderVolumesBeforeStarting) {
    struct Case {
        std::vector<std::string> args;
        const char* text;
    };
    TempDir tmp;
    write_file(tmp.path() / "card" / "DCIM" / "100TEST" / "IMG_0001.JPG", "jpeg");
    const std::vector<Case> cases = {
        {{"--automation"}, "kestrovan: automation is not part of this program\n"},
        {{"--volume", (tmp.path() / "card").string()},
         "kestrovan: --volume is not part of this program\n"},
        {{"--automation", "--volume", (tmp.path() / "card").string()},
         "kestrovan: automation is not part of this program\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = run_process(KV_KESTROVAN_BIN, c.args, isolated_env(tmp.path()));
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_EQ(r.err, c.text);
        // Refused before start-up: not even the data folder exists.
        EXPECT_FALSE(fs::exists(tmp.path() / "data" / "Kestrovan"));
    }
}

TEST(DefaultBuild, CannotAllowAutomationAtAll) {
    // Not merely switched off: the call that lets WebKit be automated is not
    // in the program.
    const auto symbols = imported_symbols(KV_KESTROVAN_BIN);
    EXPECT_NE(symbols.find("webkit_web_context_new_with_website_data_manager"), std::string::npos) << symbols;
    EXPECT_EQ(symbols.find("webkit_web_context_set_automation_allowed"), std::string::npos);
    EXPECT_EQ(symbols.find("webkit_automation_session"), std::string::npos);
}

#ifdef KV_KESTROVAN_AUTOMATION_BIN
TEST(AutomationBuild, AllowsAutomationOnlyThroughTheWebContext) {
    const auto symbols = imported_symbols(KV_KESTROVAN_AUTOMATION_BIN);
    EXPECT_NE(symbols.find("webkit_web_context_set_automation_allowed"), std::string::npos);
}

TEST(AutomationBuild, TakesTheOptionsAndStillNeedsADisplay) {
    TempDir tmp;
    auto r = run_process(KV_KESTROVAN_AUTOMATION_BIN, {"--automation", "--volume", tmp.path().string()},
                         isolated_env(tmp.path()));
    // Accepted: start-up runs until the window cannot open.
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_NE(r.err.find("cannot open the display"), std::string::npos) << r.err;
    auto bad = run_process(KV_KESTROVAN_AUTOMATION_BIN, {"--volume"}, isolated_env(tmp.path()));
    EXPECT_EQ(bad.exit_status, 2);
    EXPECT_EQ(bad.err, "kestrovan: --volume needs a folder\n");
}
#endif

}  // namespace
}  // namespace kv::test
