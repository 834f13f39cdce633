/*
 * Checks the preferences record on its way between memory, JSON text and disk. The first tests fix
 * the written form and the reading rules, which the text parser and the parser for already parsed
 * arguments share. The load tests show that a missing, unreadable or invalid file gives the
 * defaults and one log line, whose message tells the three apart. The save tests show that the
 * text goes through prefs.json.tmp before it replaces prefs.json, so that a failed save leaves the
 * former file usable.
 */
#include "prefs/prefs.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>

#include "prefs/prefs_file.h"
#include "support/support.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::read_file;
using test::TempDir;
using test::write_file;

constexpr const char* kTarget = "kestrovan_lib::prefs";

// Builds an expected record from the defaults, so that a case names only the members its input
// changes.
Prefs defaults_with(const std::function<void(Prefs&)>& change) {
    Prefs p;
    change(p);
    return p;
}

// Keeps the permission, set-id and sticky bits and drops the file type. If stat fails, the test is
// marked as failed and the zeroed struct gives 0.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(Prefs, TheDefaultsAreTheTenDocumentedValues) {
    // Compared as text, so the order and spelling of the keys are checked along with the values.
    EXPECT_EQ(prefs_json(Prefs{}).dump(),
              R"({"destination":"","organizationStyle":"dateFolders","convertHeic":false,)"
              R"("smartCopy":true,"deleteAfterTransfer":false,"theme":"system","language":"en",)"
              R"("checkUpdatesOnLaunch":true,"reduceMotion":false,"shareUsageData":true})");
}

TEST(Prefs, TheFileFormIsPrettyWithOnlyQuotesBackslashesAndControlsEscaped) {
    Prefs p;
    // The text mixes what must be escaped (backslashes, quotes, a tab) with what must stay as raw
    // UTF-8: the line separator U+2028 and letters beyond ASCII.
    p.destination = "C:\\Users\\Mia \"Fotos\"\tK\xE2\x80\xA8\xC3\xB6\xE5\x86\x99\xE7\x9C\x9F";
    p.organization_style = OrganizationStyle::Flat;
    p.convert_heic = true;
    p.theme = ThemePreference::Dark;
    p.language = "de";
    p.share_usage_data = false;
    const std::string expected =
        "{\n"
        "  \"destination\": \"C:\\\\Users\\\\Mia \\\"Fotos\\\"\\tK\xE2\x80\xA8\xC3\xB6\xE5\x86\x99"
        "\xE7\x9C\x9F\",\n"
        "  \"organizationStyle\": \"flat\",\n"
        "  \"convertHeic\": true,\n"
        "  \"smartCopy\": true,\n"
        "  \"deleteAfterTransfer\": false,\n"
        "  \"theme\": \"dark\",\n"
        "  \"language\": \"de\",\n"
        "  \"checkUpdatesOnLaunch\": true,\n"
        "  \"reduceMotion\": false,\n"
        "  \"shareUsageData\": false\n"
        "}";
    EXPECT_EQ(prefs_pretty_text(p), expected);

    TempDir dir;
    ASSERT_TRUE(save_prefs(dir / "prefs.json", p));
    EXPECT_EQ(read_file(dir / "prefs.json"), expected);  // no line break at the end
}

// One input and its outcome. The reason is looked at only when no record is expected.
struct RuleCase {
    const char* name;
    std::string text;
    std::optional<Prefs> read;  // nullopt: the record fails
    std::string reason;         // when it fails: the reason, or a part of it
};

// A depth of 3 gives [[[]]]. The object around it in the cases below adds one level, so 127 arrays
// make the 128 levels that still pass and 128 arrays make the 129 that fail.
std::string nested_arrays(int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
}

// Members that are absent keep their defaults, and unknown keys are skipped, even when repeated. A
// known key may appear once only, and a single bad member fails the whole record. An array is read
// by position, which is why null in its second place is reported against the organization style, a
// string or map, and not against a text.
TEST(Prefs, TheReadingRulesOfTheFile) {
    const RuleCase cases[] = {
        {"empty file", "", std::nullopt, "unexpected end of input"},
        {"byte-order mark", "\xEF\xBB\xBF{}", std::nullopt, "byte-order mark"},
        {"empty object", "{}", Prefs{}, ""},
        {"white space around", " \t\r\n{\"language\":\"fr\"}\n\r\t ",
         defaults_with([](Prefs& p) { p.language = "fr"; }), ""},
        {"unknown key holding a nested object",
         R"({"theme":"dark","window":{"x":[1,{"y":null}],"z":"w"}})",
         defaults_with([](Prefs& p) { p.theme = ThemePreference::Dark; }), ""},
        {"enumeration with another case", R"({"theme":"Dark"})", std::nullopt,
         "unknown variant `Dark`, expected one of `system`, `light`, `dark`"},
        {"flag given as text", R"({"convertHeic":"true"})", std::nullopt,
         "invalid type: string \"true\", expected a boolean"},
        {"flag given as a number", R"({"convertHeic":1})", std::nullopt,
         "invalid type: integer `1`, expected a boolean"},
        {"null for a text", R"({"destination":null})", std::nullopt,
         "invalid type: null, expected a string"},
        {"null for a flag", R"({"reduceMotion":null})", std::nullopt,
         "invalid type: null, expected a boolean"},
        {"repeated key", R"({"smartCopy":true,"language":"de","smartCopy":false})", std::nullopt,
         "duplicate field `smartCopy`"},
        {"repeated unknown key", R"({"extra":1,"extra":2})", Prefs{}, ""},
        {"repeated key inside an unknown value", R"({"extra":{"theme":1,"theme":2}})", Prefs{}, ""},
        {"array of two", R"(["/home/mia/Fotos","flat"])", defaults_with([](Prefs& p) {
             // The two elements fill the first two members in order; the other eight keep their
             // defaults.
             p.destination = "/home/mia/Fotos";
             p.organization_style = OrganizationStyle::Flat;
         }),
         ""},
        {"array of ten", R"(["d","flat",true,false,true,"light","it",false,true,false])",
         Prefs{"d", OrganizationStyle::Flat, true, false, true, ThemePreference::Light, "it", false,
               true, false},
         ""},
        {"array of eleven", R"(["d","flat",true,false,true,"light","it",false,true,false,1])",
         std::nullopt, "invalid length 11, expected fewer elements in array"},
        {"array with a bad value", R"(["d",null])", std::nullopt,
         "invalid type: null, expected string or map"},
        {"text after the closing brace", R"({"language":"de"} x)", std::nullopt, "syntax error"},
        {"a second value", R"({} {})", std::nullopt, "syntax error"},
        {"enumeration as an object", R"({"theme":{"light":null}})",
         defaults_with([](Prefs& p) { p.theme = ThemePreference::Light; }), ""},
        {"enumeration object with two keys", R"({"theme":{"light":null,"dark":null}})",
         std::nullopt, "invalid value: map, expected map with a single key"},
        {"enumeration object with a value", R"({"organizationStyle":{"flat":1}})", std::nullopt,
         "invalid type: integer `1`, expected unit"},
        {"neither object nor array", R"("dark")", std::nullopt,
         "invalid type: string \"dark\", expected struct Prefs"},
        {"null document", "null", std::nullopt, "invalid type: null, expected struct Prefs"},
        {"128 levels of nesting", "{\"deep\":" + nested_arrays(127) + "}", Prefs{}, ""},
        {"129 levels of nesting", "{\"deep\":" + nested_arrays(128) + "}", std::nullopt,
         "recursion limit exceeded"},
    };
    for (const auto& c : cases) {
        auto r = ipc::parse_prefs_text(c.text);
        if (c.read) {
            // An assertion, because the record is dereferenced next. It ends the whole test, so
            // the cases after a failing one do not run; the name in the message tells which one it
            // was.
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_EQ(*r, *c.read) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            // Only a part of the reason has to match, as some cases give just its telling words.
            EXPECT_NE(r.error().find(c.reason), std::string::npos) << c.name << ": " << r.error();
        }
    }
}

// A parsed JSON object holds each key once, so the rule against repeated keys can be tested only
// on text, in the table above.
TEST(Prefs, TheArgumentFormHasTheSameRulesButComesAlreadyParsed) {
    using nlohmann::json;
    // The third place belongs to convertHeic, so "no" meets a flag.
    auto a = ipc::parse_prefs_argument(json::parse(R"(["x","flat","no"])"));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "invalid type: string \"no\", expected a boolean");

    auto three = ipc::parse_prefs_argument(json::parse(R"(["x","flat",true])"));
    ASSERT_TRUE(three);
    EXPECT_EQ(*three, defaults_with([](Prefs& p) {
        p.destination = "x";
        p.organization_style = OrganizationStyle::Flat;
        p.convert_heic = true;
    }));

    // Members are read in byte order of their keys: "convertHeic" < "theme".
    auto first = ipc::parse_prefs_argument(json::parse(R"({"theme":5,"convertHeic":5})"));
    ASSERT_FALSE(first);
    // The message speaks of a boolean, which proves that convertHeic was read first: the same 5
    // for the theme would have given "expected string or map".
    EXPECT_EQ(first.error(), "invalid type: integer `5`, expected a boolean");

    for (const char* bad : {R"("text")", "5", "true"}) {
        auto r = ipc::parse_prefs_argument(json::parse(bad));
        ASSERT_FALSE(r) << bad;
        EXPECT_NE(r.error().find("expected struct Prefs"), std::string::npos) << r.error();
    }
}

// A theme is either its exact lower-case name or an object with that name as its single key and
// null as the value. An empty object fails for want of that key, not for its type.
TEST(Prefs, ThemeFromAnIpcValue) {
    using nlohmann::json;
    struct Case {
        const char* value;
        std::optional<ThemePreference> theme;
        const char* reason;
    } cases[] = {
        {R"("system")", ThemePreference::System, ""},
        {R"("light")", ThemePreference::Light, ""},
        {R"({"dark":null})", ThemePreference::Dark, ""},
        {R"("LIGHT")", std::nullopt,
         "unknown variant `LIGHT`, expected one of `system`, `light`, `dark`"},
        {R"(7)", std::nullopt, "invalid type: integer `7`, expected string or map"},
        {R"([])", std::nullopt, "invalid type: sequence, expected string or map"},
        {R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
    };
    for (const auto& c : cases) {
        auto r = ipc::theme_from_ipc_value(json::parse(c.value));
        if (c.theme) {
            ASSERT_TRUE(r) << c.value;
            EXPECT_EQ(*r, *c.theme) << c.value;
        } else {
            ASSERT_FALSE(r) << c.value;
            // The full reason is compared here, unlike in the table for the file, so any change of
            // wording shows.
            EXPECT_EQ(r.error(), c.reason) << c.value;
        }
    }
}

TEST(LoadPrefs, AMissingFileGivesTheDefaultsWithADebugLineAndCreatesNothing) {
    TempDir dir;
    const fs::path path = dir / "Kestrovan" / "prefs.json";
    // The capture has to exist before the load whose lines it collects.
    LogCapture logs;
    EXPECT_EQ(load_prefs(path), Prefs{});
    auto lines = logs.with_message("prefs.json: not found, using defaults");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Debug);
    EXPECT_EQ(lines[0].target, kTarget);
    // A field that is absent gives a null pointer, so this stops the test before the next line
    // dereferences it.
    ASSERT_NE(lines[0].field("path"), nullptr);
    // An ellipsis stands for the folders, so the log does not reveal where the user's data lies.
    EXPECT_EQ(*lines[0].field("path"), "\xE2\x80\xA6/prefs.json");
    // Loading must leave the disk alone; the folder is made by the first save.
    EXPECT_FALSE(fs::exists(dir / "Kestrovan"));
}

TEST(LoadPrefs, ContentThatIsNotUtf8IsAReadFailureNotAParseFailure) {
    TempDir dir;
    const fs::path path = dir / "prefs.json";
    // The JSON around it is well formed; only the lone E9 byte is wrong. The failure must
    // therefore be found before parsing starts.
    write_file(path, "{\"destination\":\"caf\xE9\"}");
    LogCapture logs;
    EXPECT_EQ(load_prefs(path), Prefs{});
    auto lines = logs.with_message("prefs.json: read failed, using defaults");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Warn);
    EXPECT_EQ(lines[0].target, kTarget);
    EXPECT_EQ(*lines[0].field("error"), "stream did not contain valid UTF-8");
    EXPECT_EQ(*lines[0].field("path"), "\xE2\x80\xA6/prefs.json");
    EXPECT_EQ(logs.count("prefs.json: parse failed, using defaults"), 0u);
    // A damaged file stays as it is until the next save.
    EXPECT_EQ(read_file(path), "{\"destination\":\"caf\xE9\"}");
}

TEST(LoadPrefs, AFolderInPlaceOfTheFileIsAReadFailure) {
    TempDir dir;
    fs::create_directory(dir / "prefs.json");
    LogCapture logs;
    EXPECT_EQ(load_prefs(dir / "prefs.json"), Prefs{});
    auto lines = logs.with_message("prefs.json: read failed, using defaults");
    ASSERT_EQ(lines.size(), 1u);
    // Error 21 is EISDIR on Linux.
    EXPECT_EQ(*lines[0].field("error"), "Is a directory (os error 21)");
}

// Opening a pipe without a writer blocks a plain reader, and /dev/null would read as an empty text
// and end as a parse failure. Both must be turned away by their file type instead.
TEST(LoadPrefs, AFileThatIsNotARegularFileIsAReadFailureWithoutWaiting) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    } cases[] = {
        {"a named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"a link to a character device",
         [](const fs::path& p) { fs::create_symlink("/dev/null", p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path = dir / "prefs.json";
        c.make(path);
        LogCapture logs;
        // The load runs on its own thread so that a blocked open becomes a failed test after 20
        // seconds instead of a hang.
        auto loaded = std::async(std::launch::async, [&] { return load_prefs(path); });
        if (loaded.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "load_prefs is blocked";
            // A writer that comes and goes lets the blocked open and read end.
            int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            // Closing the writing end gives the reader an end of file.
            if (w >= 0) ::close(w);
        }
        // This waits for the thread without a limit, so the release of a blocked reader has to
        // come before it.
        EXPECT_EQ(loaded.get(), Prefs{});
        auto lines = logs.with_message("prefs.json: read failed, using defaults");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, log::Level::Warn);
        EXPECT_EQ(*lines[0].field("error"), "not a regular file");
        EXPECT_EQ(logs.count("prefs.json: parse failed, using defaults"), 0u);
    }
}

TEST(LoadPrefs, ARecordBreakingTheRulesLogsTheParseFailureWithTheReason) {
    TempDir dir;
    write_file(dir / "prefs.json", R"({"theme":"Dark","language":"de"})");
    LogCapture logs;
    // The valid language "de" is lost as well: a record is taken whole or not at all.
    EXPECT_EQ(load_prefs(dir / "prefs.json"), Prefs{});
    auto lines = logs.with_message("prefs.json: parse failed, using defaults");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Warn);
    EXPECT_EQ(*lines[0].field("error"),
              "unknown variant `Dark`, expected one of `system`, `light`, `dark`");
    EXPECT_EQ(*lines[0].field("path"), "\xE2\x80\xA6/prefs.json");
}

TEST(LoadPrefs, AGoodFileLogsNothing) {
    TempDir dir;
    write_file(dir / "prefs.json", R"({"language":"ja"})");
    LogCapture logs;
    EXPECT_EQ(load_prefs(dir / "prefs.json").language, "ja");
    // Checks all captured events, not one message, so a new line of any level on the good path
    // fails here.
    EXPECT_TRUE(logs.events().empty());
}

TEST(SavePrefs, AMissingDataFolderIsCreatedPrivateAndTheFileIsPrivate) {
    TempDir dir;
    const fs::path data = dir / "share" / "Kestrovan";
    // Neither share nor Kestrovan exists yet, so the save has to create both levels, each with
    // mode 0700.
    ASSERT_TRUE(save_prefs(data / "prefs.json", Prefs{}));
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(dir / "share"), 0700u);
    EXPECT_EQ(mode_of(data / "prefs.json"), 0600u);
    // The temporary file has become prefs.json, so nothing may be left under its name.
    EXPECT_FALSE(fs::exists(data / "prefs.json.tmp"));
}

TEST(SavePrefs, ALeftoverTemporaryFileIsReusedAndGoesAway) {
    TempDir dir;
    write_file(dir / "prefs.json.tmp", "a much longer leftover of an earlier save that failed");
    ::chmod((dir / "prefs.json.tmp").c_str(), 0644);
    Prefs p;
    p.language = "nl";
    ASSERT_TRUE(save_prefs(dir / "prefs.json", p));
    EXPECT_EQ(read_file(dir / "prefs.json"), prefs_pretty_text(p));
    // The leftover had mode 0644. The mode passed to open counts only when a file is created, so
    // reusing the file needs its mode set as well.
    EXPECT_EQ(mode_of(dir / "prefs.json"), 0600u);
    EXPECT_FALSE(fs::exists(dir / "prefs.json.tmp"));
}

// The former file must survive byte for byte and still load, since the save fails before it
// reaches the replacing step.
TEST(SavePrefs, AFailedSaveKeepsTheFormerFileIntact) {
    TempDir dir;
    Prefs before;
    before.destination = "/srv/photos";
    ASSERT_TRUE(save_prefs(dir / "prefs.json", before));
    const std::string former = read_file(dir / "prefs.json");

    // A folder at the temporary name cannot be opened for writing, which makes the save fail even
    // for root, where withdrawn permissions would not.
    fs::create_directory(dir / "prefs.json.tmp");
    Prefs after;
    after.destination = "/elsewhere";
    auto saved = save_prefs(dir / "prefs.json", after);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().display(), "Is a directory (os error 21)");
    EXPECT_EQ(read_file(dir / "prefs.json"), former);
    EXPECT_EQ(load_prefs(dir / "prefs.json"), before);

    // Once the obstacle is gone the next save goes through.
    fs::remove(dir / "prefs.json.tmp");
    // The failure leaves no lasting state: the same call with the same record now succeeds.
    ASSERT_TRUE(save_prefs(dir / "prefs.json", after));
    EXPECT_EQ(load_prefs(dir / "prefs.json"), after);
}

// A regular leftover is reused, but a link at that name makes the save fail. Following it would
// overwrite whatever file it points to.
TEST(SavePrefs, ALinkAtTheTemporaryNameIsNotWrittenThrough) {
    TempDir dir;
    write_file(dir / "victim", "keep");
    fs::create_symlink(dir / "victim", dir / "prefs.json.tmp");
    EXPECT_FALSE(save_prefs(dir / "prefs.json", Prefs{}));
    EXPECT_EQ(read_file(dir / "victim"), "keep");
}

TEST(SavePrefs, WhatIsSavedIsReadBackUnchanged) {
    TempDir dir;
    // The second record differs from the defaults in all ten members, so one that is lost on the
    // way would come back as its default and show. The third carries quotes, a line break and a
    // control byte, and an empty language, which must not turn into "en".
    const Prefs records[] = {
        Prefs{},
        Prefs{"D:\\Photos\\2024\\", OrganizationStyle::Flat, true, false, true,
              ThemePreference::Light, "pt-BR", false, true, false},
        Prefs{"/home/\xC3\xA9mile/\"quoted\"\n\x01", OrganizationStyle::DateFolders, false, true,
              false, ThemePreference::Dark, "", true, false, true},
    };
    // All records go to the same path, so from the second on each save replaces an existing file.
    for (const auto& p : records) {
        ASSERT_TRUE(save_prefs(dir / "prefs.json", p));
        EXPECT_EQ(load_prefs(dir / "prefs.json"), p) << p.destination;
    }
}

}  // namespace
}  // namespace kv
