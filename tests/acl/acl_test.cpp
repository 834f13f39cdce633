// The page's grant and the shell-open scope.
#include "acl/acl.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <regex>
#include <set>

namespace kv::acl {
namespace {

using enum ExecutionContext;

// One question to `Authority::check` with its expected answer. The refusal is the whole error
// text, so a change of wording fails the test as well as a change of decision.
struct Case {
    std::string key;
    std::string label;
    ExecutionContext context;
    std::string refusal;  // empty: allowed
};

// The rows vary one input at a time around allowed ones: minimize passes for "main" and Local, and
// is refused once the label is "other" or the context is Remote. The label "main2" shows that
// labels are compared whole, not by prefix. A facility nobody has ("nosuch") and a bare "plugin:"
// get the same wording as a known command outside the grant.
TEST(Authority, GrantOverKeyLabelAndOrigin) {
    Authority authority(resolve_main_grant());
    const std::string progress = "plugin:window|set_progress_bar";
    const Case cases[] = {
        {progress, "main", Local, "Command plugin:window|set_progress_bar not allowed by ACL"},
        {"plugin:window|minimize", "main", Local, ""},
        {"plugin:window|maximize", "main", Local, ""},
        {"plugin:window|unmaximize", "main", Local, ""},
        {"plugin:window|is_maximized", "main", Local, ""},
        {"plugin:window|destroy", "main", Local, ""},
        {"plugin:window|close", "main", Local, ""},
        {"plugin:window|start_dragging", "main", Local, ""},
        {"plugin:window|minimize", "other", Local,
         "Command plugin:window|minimize not allowed by ACL"},
        {"plugin:window|maximize", "main2", Local,
         "Command plugin:window|maximize not allowed by ACL"},
        {"plugin:window|destroy", "", Local, "Command plugin:window|destroy not allowed by ACL"},
        {"plugin:window|minimize", "main", Remote,
         "Command plugin:window|minimize not allowed by ACL"},
        {"plugin:window|destroy", "main", Remote,
         "Command plugin:window|destroy not allowed by ACL"},
        {"plugin:event|listen", "main", Local, ""},
        {"plugin:event|unlisten", "main", Local, ""},
        {"plugin:dialog|open", "main", Local, ""},
        {"plugin:notification|notify", "main", Local, ""},
        {"plugin:notification|is_permission_granted", "main", Local, ""},
        {"plugin:notification|request_permission", "main", Local, ""},
        {"plugin:shell|open", "main", Local, ""},
        {"plugin:app|version", "main", Local, ""},
        {"plugin:fs|read_file", "main", Local, ""},
        {"plugin:fs|write_file", "main", Local, "Command plugin:fs|write_file not allowed by ACL"},
        {"plugin:shell|execute", "main", Local, "Command plugin:shell|execute not allowed by ACL"},
        {"plugin:window|set_title", "main", Local,
         "Command plugin:window|set_title not allowed by ACL"},
        {"plugin:os|hostname", "main", Local, "Command plugin:os|hostname not allowed by ACL"},
        {"plugin:app|app_hide", "main", Local, "Command plugin:app|app_hide not allowed by ACL"},
        {"plugin:nosuch|thing", "main", Local, "Command plugin:nosuch|thing not allowed by ACL"},
        {"plugin:", "main", Local, "Command plugin: not allowed by ACL"},
        // Program commands carry no prefix and pass whatever the origin.
        {"start_transfer", "main", Local, ""},
        {"reset_all_data", "other", Remote, ""},
    };
    for (const auto& c : cases) {
        auto r = authority.check(c.key, c.label, c.context);
        // On a mismatch the comparison below reads the error only when there is one: a command
        // wrongly let through shows up as "allowed" beside the expected refusal.
        if (c.refusal.empty())
            EXPECT_TRUE(r.has_value()) << c.key << " " << c.label;
        else
            EXPECT_EQ(r.has_value() ? std::string("allowed") : r.error(), c.refusal)
                << c.key << " " << c.label;
    }
}

// Pins the grant from several sides: its size, the order of its keys, the single entry behind each
// key, and the number of commands per facility.
TEST(Authority, GrantIsTheListedCommandsOnly) {
    auto g = resolve_main_grant();
    // This total is the sum of the per-facility counts at the end of the test, so granting one
    // more command means changing both.
    EXPECT_EQ(g.allowed.size(), 136u);
    EXPECT_TRUE(g.denied.empty());
    EXPECT_TRUE(g.fs_allowed_paths.empty());
    EXPECT_TRUE(g.fs_denied_paths.empty());
    std::set<std::string> keys;
    for (std::size_t i = 0; i < g.allowed.size(); ++i) {
        const auto& a = g.allowed[i];
        if (i > 0) {
            // Strictly less, so the keys are sorted and also free of duplicates; an equal
            // neighbour fails here.
            EXPECT_LT(g.allowed[i - 1].key, a.key);
        }
        keys.insert(a.key);
        // An assertion that ends the test, because the lines after it index the first entry.
        ASSERT_EQ(a.entries.size(), 1u) << a.key;
        EXPECT_EQ(a.entries[0].context, Local);
        EXPECT_EQ(a.entries[0].windows, std::vector<std::string>{"main"});
        EXPECT_TRUE(a.entries[0].webviews.empty());
    }
    std::map<std::string, int> per_facility;
    // Skips the 7 characters of "plugin:" and stops before the bar. For "plugin:window|minimize"
    // the bar is at 13, so 13 - 7 = 6 characters give "window".
    for (const auto& k : keys) per_facility[k.substr(7, k.find('|') - 7)]++;
    const std::map<std::string, int> expected = {
        {"app", 8},       {"event", 4},         {"image", 5},   {"menu", 22},   {"path", 8},
        {"resources", 1}, {"tray", 12},         {"webview", 4}, {"window", 34}, {"dialog", 3},
        {"fs", 7},        {"notification", 16}, {"os", 7},      {"shell", 1},   {"updater", 4},
    };
    EXPECT_EQ(per_facility, expected);
}

// Compared as a list, so the order counts. There are sixteen names for the fifteen facilities
// counted above: plain "core" has no keys of its own there, and "core:app" appears in keys as
// "plugin:app".
TEST(Authority, ManifestsInTheirOrder) {
    std::vector<std::string> names;
    for (const auto& m : permission_manifests()) names.push_back(m.name);
    const std::vector<std::string> expected = {
        "core",           "core:app",  "core:event",   "core:image",  "core:menu", "core:path",
        "core:resources", "core:tray", "core:webview", "core:window", "dialog",    "fs",
        "notification",   "os",        "shell",        "updater"};
    EXPECT_EQ(names, expected);
}

TEST(Origin, OnlyOurSchemeIsLocal) {
    EXPECT_EQ(context_of_uri("kestrovan://localhost/index.html"), Local);
    EXPECT_EQ(context_of_uri("kestrovan://localhost/"), Local);
    // The bare address is the entry page, as "/" is.
    EXPECT_EQ(context_of_uri("kestrovan://localhost"), Local);
    EXPECT_EQ(context_of_uri("kestrovan://localhost?lang=de"), Local);
    EXPECT_EQ(context_of_uri("kestrovan://localhost#top"), Local);
    const char* remote[] = {"kestrovan://localhostx",
                            "kestrovan://localhost:8080/",
                            "kestrovan://localhost@evil/",
                            "kestrovan://local",
                            "kestrovan://localhost.evil/x",
                            "kestrovan://other/index.html",
                            "https://localhost/",
                            "http://kestrovan://localhost/",
                            "about:blank",
                            "file:///index.html",
                            ""};
    for (auto u : remote) EXPECT_EQ(context_of_uri(u), Remote) << u;
}

TEST(ShellOpenScope, TheFacilitysExpression) {
    const char* accepted[] = {"https://x.y/a", "http://a.b", "mailto:a@b", "tel:123",
                              "https://example.org/privacy?lang=de"};
    const char* refused[] = {"file:///etc/passwd",
                             "javascript:alert(1)",
                             "https://",
                             "ms-windows-store://pdp/?x",
                             "http://",
                             "tel:1",
                             "mailto:",
                             "ftp://example.org/",
                             " https://x.y",
                             "HTTPS://x.y",
                             "https:///x"};
    for (auto a : accepted) EXPECT_TRUE(shell_open_in_scope(a)) << a;
    for (auto r : refused) EXPECT_FALSE(shell_open_in_scope(r)) << r;
}

TEST(ShellOpenScope, AgreesWithTheExpressionOnShortAddresses) {
    // The expression itself is the judge while addresses are short enough
    // for the regex engine; the pieces are what its branches turn on.
    const std::regex rule(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)", std::regex::ECMAScript);
    const std::vector<std::string> pieces = {
        "mailto:", "tel:", "http://", "https://", "https:/", "http:", "a",        "Z", "0", "_",
        "-",       ".",    "/",       "\n",       "\r",      " ",     "\xC3\xA9", "@", "s", ":"};
    // The seed is fixed and the standard defines this engine's sequence, so a failing address
    // comes up again on the next run.
    std::mt19937 random(33);
    int accepted = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string address;
        // One to five pieces, so an address is never empty and stays short enough for the regex.
        const int n = static_cast<int>(random() % 5) + 1;
        for (int k = 0; k < n; ++k) address += pieces[random() % pieces.size()];
        const bool expected = std::regex_search(address, rule);
        accepted += expected;
        // Stops at the first disagreement; `PrintToString` escapes line breaks and other
        // unprintable bytes, so the failing address can be read.
        ASSERT_EQ(shell_open_in_scope(address), expected) << testing::PrintToString(address);
    }
    // The draw reaches both answers often enough to mean something.
    EXPECT_GT(accepted, 200);
    // Together with the line above, at least about 1% of the 20000 addresses must fall on each
    // side.
    EXPECT_LT(accepted, 19800);
}

// No regex is consulted here: a backtracking engine that recurses per character can exhaust the
// stack on such lengths, so the expected answers are written out.
TEST(ShellOpenScope, VeryLongAddressesAreAnsweredWithoutRecursion) {
    // Both elements are spelled as `std::size_t` because a braced list in a range-based for needs
    // one common type.
    for (std::size_t length : {std::size_t{40000}, std::size_t{1} << 20}) {
        std::string inside = "https://example.org/?q=" + std::string(length, 'a');
        EXPECT_TRUE(shell_open_in_scope(inside)) << length;
        std::string outside = "file:///" + std::string(length, 'a');
        EXPECT_FALSE(shell_open_in_scope(outside)) << length;
    }
}

// A missing command ends in "not found", which keeps it apart from the "not allowed by ACL" of a
// refusal.
TEST(Texts, NotFound) {
    EXPECT_EQ(not_found_text("plugin:image|new"), "Command plugin:image|new not found");
}

}  // namespace
}  // namespace kv::acl
