/*
 * Checks the reduction of a path to its last component, with "…/" in front when a parent was cut
 * off, and the replacement of invalid UTF-8 by U+FFFD. The tables pair an input with its exact
 * expected text. The byte rules are tested both through redact_path and directly on lossy_utf8.
 */
#include "core/utf8.h"
#include "paths/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv {
namespace {

const std::string E = "\xE2\x80\xA6/";  // "…/"

// In the lossy_utf8 table, path holds raw bytes rather than a path.
struct Case {
    std::string path;
    std::string expected;
};

// Trailing separators and "." components don't count, so "a/./b/." gives "…/b". A final ".."
// becomes <empty>, prefixed only if something stands before it, as in "Photos/..". Backslashes
// separate too.
TEST(RedactPath, KeepsOnlyTheLastNamedComponent) {
    const std::vector<Case> cases = {
        {"/media/sd/DCIM/IMG_0001.HEIC", E + "IMG_0001.HEIC"},
        {"/media/sd/Photos/", E + "Photos"},
        {"/media/sd/Photos//", E + "Photos"},
        {"IMG_0001.HEIC", "IMG_0001.HEIC"},
        {"/IMG_0001.HEIC", E + "IMG_0001.HEIC"},
        {"/", "<empty>"},
        {"//", "<empty>"},
        {"", "<empty>"},
        {".", "<empty>"},
        {"..", "<empty>"},
        {"/media/sd/Photos/..", E + "<empty>"},
        {"Photos/..", E + "<empty>"},
        {"a/b/", E + "b"},
        {"a/b/.", E + "b"},
        {"a/./b/.", E + "b"},
        {"a/.", "a"},
        {"./a", "a"},
        {"D:\\Photos\\IMG_0001.HEIC", E + "IMG_0001.HEIC"},
        {"D:\\Photos\\", E + "Photos"},
        {"D:/Photos/a.jpg", E + "a.jpg"},
        {"/home/u/.local/share/Kestrovan/prefs.json", E + "prefs.json"},
        // No drive prefixes here: "D:" is an ordinary name.
        {"D:a.jpg", "D:a.jpg"},
        {"D:\\", "D:"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_path(c.path), c.expected) << "path: " << c.path;
}

TEST(RedactPath, KeepsAccentedAndNonLatinNames) {
    EXPECT_EQ(redact_path("/home/u/Фото/été 東京.jpg"), E + "été 東京.jpg");
}

TEST(RedactPath, ReplacesBytesThatAreNotUtf8) {
    EXPECT_EQ(redact_path(std::string("/x/IMG\xFF_1.jpg")), E + "IMG\xEF\xBF\xBD_1.jpg");
    // A truncated three-byte sequence is one replacement, not two.
    EXPECT_EQ(redact_path(std::string("a\xE2\x80.jpg")), "a\xEF\xBF\xBD.jpg");
}

TEST(RedactPath, AcceptsFilesystemPaths) {
    EXPECT_EQ(redact_path(std::filesystem::path("/data/kestrovan.db")), E + "kestrovan.db");
}

// C0 can't start a sequence and AF can't stand alone, hence two replacements. After ED only 80 to
// 9F may follow, so ED, A0 and 80 fail one by one. F0 9F 93 is a valid beginning cut short and
// counts once.
TEST(Utf8Lossy, ReplacesEachMaximalInvalidSequence) {
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\xF0\x9F\x93\xB7", "\xF0\x9F\x93\xB7"},
        {"\x80", "\xEF\xBF\xBD"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong form
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF0\x9F\x93", "\xEF\xBF\xBD"},                          // truncated at the end
        {"\xE2\x80x", "\xEF\xBF\xBDx"},
    };
    for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.path), c.expected);
}

}  // namespace
}  // namespace kv
