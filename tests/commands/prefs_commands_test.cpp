// prefs_get and prefs_set through the dispatcher, on the harness's data
// folder.
#include <gtest/gtest.h>

#include "commands/app_harness.h"
#include "prefs/prefs_file.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::AppHarness;
using test::err;
using test::LogCapture;
using test::ok;
using test::read_file;
using test::write_file;

// The answers are compared as text, so the order of the ten keys and the absence of blanks count
// as much as the values do.
constexpr const char* kDefaults =
    R"({"destination":"","organizationStyle":"dateFolders","convertHeic":false,)"
    R"("smartCopy":true,"deleteAfterTransfer":false,"theme":"system","language":"en",)"
    R"("checkUpdatesOnLaunch":true,"reduceMotion":false,"shareUsageData":true})";

TEST(PrefsCommands, WithoutAFileGetAnswersTheDefaultsAndCreatesNothing) {
    AppHarness h;
    // The folder is removed before the call so that the read meets neither a file nor a folder;
    // the last check of this test then shows that reading did not create the folder again.
    fs::remove_all(h.data);
    LogCapture logs;
    EXPECT_EQ(h.call("prefs_get"), ok(kDefaults));
    EXPECT_EQ(logs.count("prefs_get IPC invoked"), 1u);
    EXPECT_EQ(logs.count("prefs.json: not found, using defaults"), 1u);
    EXPECT_EQ(logs.with_message("prefs_get IPC invoked")[0].target, "kestrovan_lib::prefs");
    EXPECT_FALSE(fs::exists(h.data));
}

TEST(PrefsCommands, SetCreatesAMissingDataFolderAndGetReadsTheRecordBack) {
    AppHarness h;
    fs::remove_all(h.data);
    LogCapture logs;
    // Three of the ten keys are given. The answer further down shows the other seven at their
    // defaults, so a short record is accepted and filled in rather than refused.
    const json prefs = {{"destination", "/home/mia/Bilder"}, {"theme", "dark"}, {"language", "de"}};
    EXPECT_EQ(h.call("prefs_set", {{"prefs", prefs}}), ok("null"));
    EXPECT_EQ(logs.count("prefs_set IPC invoked"), 1u);
    EXPECT_TRUE(fs::is_directory(h.data));
    EXPECT_EQ(h.call("prefs_get"),
              ok(R"({"destination":"/home/mia/Bilder","organizationStyle":"dateFolders",)"
                 R"("convertHeic":false,"smartCopy":true,"deleteAfterTransfer":false,)"
                 R"("theme":"dark","language":"de","checkUpdatesOnLaunch":true,)"
                 R"("reduceMotion":false,"shareUsageData":true})"));
}

TEST(PrefsCommands, SetReplacesTheWholeRecordInsteadOfMerging) {
    AppHarness h;
    ASSERT_EQ(h.call("prefs_set", {{"prefs",
                                    {{"destination", "/srv/photos"},
                                     {"organizationStyle", "flat"},
                                     {"reduceMotion", true}}}}),
              ok("null"));
    // The second record names the language alone. A merge would keep the first call's destination,
    // its "flat" style and its reduceMotion, whereas a replacement puts all three back to their
    // defaults.
    ASSERT_EQ(h.call("prefs_set", {{"prefs", {{"language", "de"}}}}), ok("null"));
    Prefs expected;
    expected.language = "de";
    // The file is compared with the writer's own text for a default record whose language is "de",
    // so a key left over from the first call would show up here.
    EXPECT_EQ(read_file(h.data / "prefs.json"), prefs_pretty_text(expected));
    EXPECT_EQ(h.call("prefs_get"), ok(prefs_json(expected).dump()));
}

TEST(PrefsCommands, ARefusedArgumentLeavesTheFileAndLogsNoEntryLine) {
    AppHarness h;
    // A record that differs from the defaults is saved first. Without it, an unchanged file could
    // not be told from one reset to defaults.
    ASSERT_EQ(h.call("prefs_set", {{"prefs", {{"language", "fr"}}}}), ok("null"));
    const std::string before = read_file(h.data / "prefs.json");
    // The cases are a missing key, a string, a number, a wrongly cased variant, a null field, and
    // an array of eleven elements, one more than the record's ten fields. The error texts are
    // matched whole.
    struct Case {
        json args;
        std::string error;
    } cases[] = {
        {json::object(),
         "invalid args `prefs` for command `prefs_set`: command prefs_set missing required key "
         "prefs"},
        {{{"prefs", "dark"}},
         "invalid args `prefs` for command `prefs_set`: invalid type: string \"dark\", expected "
         "struct Prefs"},
        {{{"prefs", 3}},
         "invalid args `prefs` for command `prefs_set`: invalid type: integer `3`, expected "
         "struct Prefs"},
        {{{"prefs", {{"theme", "Dark"}}}},
         "invalid args `prefs` for command `prefs_set`: unknown variant `Dark`, expected one of "
         "`system`, `light`, `dark`"},
        {{{"prefs", {{"destination", nullptr}}}},
         "invalid args `prefs` for command `prefs_set`: invalid type: null, expected a string"},
        {{{"prefs",
           json::array({"a", "flat", true, false, true, "light", "it", false, true, false, true})}},
         "invalid args `prefs` for command `prefs_set`: invalid length 11, expected fewer "
         "elements in array"},
    };
    // Capturing begins after the first save, whose own entry line would otherwise spoil the count
    // of zero below.
    LogCapture logs;
    for (const auto& c : cases) EXPECT_EQ(h.call("prefs_set", c.args), err(c.error));
    EXPECT_EQ(logs.count("prefs_set IPC invoked"), 0u);
    EXPECT_EQ(read_file(h.data / "prefs.json"), before);
}

TEST(PrefsCommands, AFailedSaveAnswersTheSystemsTextAndTheFormerRecordStays) {
    AppHarness h;
    ASSERT_EQ(h.call("prefs_set", {{"prefs", {{"language", "fr"}}}}), ok("null"));
    // A folder standing where the save wants its temporary file makes the write fail with the
    // system's error 21, while prefs.json itself stays as it was.
    fs::create_directory(h.data / "prefs.json.tmp");
    LogCapture logs;
    EXPECT_EQ(h.call("prefs_set", {{"prefs", {{"language", "es"}}}}),
              err("Is a directory (os error 21)"));
    EXPECT_EQ(logs.events().size(), 1u);  // the entry line only
    auto got = json::parse(h.call("prefs_get").payload);
    EXPECT_EQ(got["language"], "fr");
}

TEST(PrefsCommands, TheArrayFormFillsTheRestWithDefaults) {
    AppHarness h;
    // Array elements go to the fields by position: "/x" is the destination, the one-key object
    // with a null value is another spelling of the variant "flat", and true is convertHeic.
    EXPECT_EQ(h.call("prefs_set", {{"prefs", json::array({"/x", {{"flat", nullptr}}, true})}}),
              ok("null"));
    auto got = json::parse(h.call("prefs_get").payload);
    EXPECT_EQ(got["destination"], "/x");
    EXPECT_EQ(got["organizationStyle"], "flat");
    EXPECT_EQ(got["convertHeic"], true);
    // These two lie beyond the three given elements, so their true comes from the defaults and not
    // from the array.
    EXPECT_EQ(got["smartCopy"], true);
    EXPECT_EQ(got["shareUsageData"], true);
}

}  // namespace
}  // namespace kv
