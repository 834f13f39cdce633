/*
 * Checks how a name and folder reported by a device become a relative path under the destination
 * root. A raw name is sanitised to a single component, its extension is changed if the file is to
 * be converted, source and date folders go in front, and a taken name gets a numeric suffix. Two
 * things decide whether a name is taken: the entries on disk under the root, and a set of reserved
 * names that the caller owns and the naming calls add to. That set carries state from call to
 * call, so the tests either start with a fresh one or rely on what earlier calls left in it.
 */
#include "transfer/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/support.h"

namespace kv {
namespace {

// Takes the sequence length from the lead byte, then requires that many bytes less one of the form
// 10xxxxxx. For example 0xE6 shifted right by 4 is 0xE, so two continuation bytes must follow.
// Only this structure is checked, which is enough to reveal a cut through the middle of a
// character.
bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80           ? 1
                        : (c >> 5) == 0x6  ? 2
                        : (c >> 4) == 0xE  ? 3
                        : (c >> 3) == 0x1E ? 4
                                           : 0;
        // Zero means the byte cannot start a character, as with a stray continuation byte. The
        // length check has to come before the loop below, which would otherwise read past the end
        // of a truncated sequence.
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

TEST(DestinationNaming, NamesAreMadeSafeAsTheTableSays) {
    struct Case {
        std::string name;
        bool convert;
        std::string expected;
    };
    // Trailing dots and spaces go before the extension is looked at, so "IMG_0001.HEIC." still
    // converts. A leading dot does not start an extension, so ".heic" keeps its whole name and
    // gains ".JPG".
    const std::vector<Case> cases = {
        {"IMG_0001.HEIC", true, "IMG_0001.JPG"},
        {"IMG_0001.HEIC", false, "IMG_0001.HEIC"},
        {"clip.heif", true, "clip.JPG"},
        {".heic", true, ".heic.JPG"},
        {"con.txt", false, "_con.txt"},
        {"LPT9", false, "_LPT9"},
        {"COM0.jpg", false, "COM0.jpg"},
        {"a:b?.jpg", false, "a-b-.jpg"},
        {"   ", false, "untitled"},
        {"photo. . .", false, "photo"},
        {"\u00a0IMG_1.JPG\u2003", false, "IMG_1.JPG"},
        {"IMG_0001.HEIC.", true, "IMG_0001.JPG"},
        {"IMG_0001.HEIC ", true, "IMG_0001.JPG"},
        {"IMG_0001.HEIC.", false, "IMG_0001.HEIC"},
    };
    ReservedNames reserved;
    test::TempDir root;
    for (const auto& c : cases) {
        // Several rows expect the same result. Without this, the second "IMG_0001.JPG" would find
        // its name reserved and come back as "IMG_0001_1.JPG".
        reserved.clear();
        // The first flag asks for date folders, the second for conversion and the fourth for the
        // source folder. With the first and last off, the result is the bare file name.
        const auto path = build_destination_path(c.name, "", 0, {false, c.convert, true, false},
                                                 root.path(), reserved);
        ASSERT_TRUE(path.has_value());
        EXPECT_EQ(*path, c.expected) << c.name;
    }
}

TEST(DestinationNaming, TheHeicDecisionIsMadeOnTheSanitisedName) {
    EXPECT_TRUE(converts_to_jpeg("IMG_0001.HEIC.", true));
    EXPECT_TRUE(converts_to_jpeg("IMG_0001.heif ", true));
    EXPECT_FALSE(converts_to_jpeg("IMG_0001.HEIC", false));
    EXPECT_FALSE(converts_to_jpeg("IMG_0001.JPG", true));
    // The raw-name test alone would disagree with the sanitised one here.
    EXPECT_FALSE(is_heic_name("IMG_0001.HEIC."));
    // A name with no dot that consists of the extension alone counts as HEIC too.
    EXPECT_TRUE(is_heic_name("HEIC"));
}

TEST(DestinationNaming, HostileDeviceNamesStayOneComponentUnderTheRoot) {
    const std::string long_name = std::string(296, 'a') + ".JPG";  // 300 bytes
    // The name with an embedded NUL is built with its length, 12, because construction from a
    // plain literal would stop at "nul".
    const std::vector<std::string> names = {
        "../../etc/passwd",
        "a/b",
        "..",
        ".",
        "",
        "...",
        "a/../b",
        "\\..\\x",
        std::string("nul\0byte.jpg", 12),
        "bell\a\x1b[31m.jpg",
        "new\nline.jpg",
        long_name,
        "IMG_0001.HEIC.",
        "IMG_0001.HEIC ",
    };
    for (const auto& name : names) {
        const std::string c = sanitize_component(name);
        SCOPED_TRACE(c);
        EXPECT_FALSE(c.empty());
        EXPECT_NE(c, ".");
        EXPECT_NE(c, "..");
        EXPECT_EQ(c.find('/'), std::string::npos);
        EXPECT_EQ(c.find('\0'), std::string::npos);
        EXPECT_LE(c.size(), kMaxNameBytes);
        const auto native = relative_to_native_path(c);
        // Iterating a path yields its components, so a distance of one means the name adds exactly
        // one level when joined to a root.
        EXPECT_EQ(std::distance(native.begin(), native.end()), 1);
    }
    // Only the separators are replaced. The dots may stay, since without a slash beside them they
    // no longer mean a parent folder.
    EXPECT_EQ(sanitize_component("../../etc/passwd"), "..-..-etc-passwd");
    EXPECT_EQ(sanitize_component(".."), "untitled");
    EXPECT_EQ(sanitize_component("."), "untitled");
    EXPECT_EQ(sanitize_component(""), "untitled");
    EXPECT_EQ(sanitize_component(std::string("a\0b", 3)), "a-b");
    EXPECT_EQ(sanitize_component("tab\there.jpg"), "tab\there.jpg");  // control characters stay
}

TEST(DestinationNaming, OverLongNamesAreShortenedAtACharacterBoundaryKeepingTheExtension) {
    const std::string ascii = std::string(296, 'a') + ".JPG";
    const std::string s1 = sanitize_component(ascii);
    EXPECT_EQ(s1.size(), kMaxNameBytes);
    EXPECT_EQ(s1.substr(s1.size() - 4), ".JPG");

    // 3-byte characters: the cut must not split one.
    std::string wide;
    for (int i = 0; i < 100; ++i) wide += "\u65e5";  // 300 bytes
    wide += ".heic";
    const std::string s2 = sanitize_component(wide);
    // An upper bound rather than equality: of 255 bytes, ".heic" takes 5, and the 250 left hold 83
    // whole characters, or 249 bytes. The result can therefore fall a byte short of the limit.
    EXPECT_LE(s2.size(), kMaxNameBytes);
    EXPECT_TRUE(is_valid_utf8(s2));
    EXPECT_EQ(s2.substr(s2.size() - 5), ".heic");
    EXPECT_TRUE(converts_to_jpeg(wide, true));

    // Without an extension.
    const std::string s3 = sanitize_component(std::string(400, 'z'));
    EXPECT_EQ(s3, std::string(255, 'z'));

    // The collision suffix stays within the limit as well.
    test::TempDir root;
    test::write_file(root / s1, "x");
    ReservedNames reserved{s1};
    const auto next = resolve_name_collision(s1, root.path(), reserved);
    ASSERT_TRUE(next.has_value());
    // The suffix costs two bytes, so the stem must give up two more: 249 letters and "_1.JPG" make
    // 255.
    EXPECT_EQ(next->size(), kMaxNameBytes);
    EXPECT_EQ(next->substr(next->size() - 6), "_1.JPG");
}

TEST(DestinationNaming, DateFoldersComeFromTheUtcDate) {
    struct Case {
        std::int64_t t;
        std::string expected;
    };
    // Times too extreme to be turned into a date fall back to the epoch's folder instead of
    // overflowing, while -1 is a real time, the last second of 1969.
    const std::vector<Case> cases = {
        {1'715'000'000, "2024/05/a.jpg"},  // 2024-05-06 UTC
        {1'714'521'599, "2024/04/a.jpg"},  // 2024-04-30 23:59:59 UTC (already May east of UTC)
        {0, "1970/01/a.jpg"},
        {-1, "1969/12/a.jpg"},
        {std::numeric_limits<std::int64_t>::max(), "1970/01/a.jpg"},
        {std::numeric_limits<std::int64_t>::min(), "1970/01/a.jpg"},
        {253'402'300'799, "9999/12/a.jpg"},
    };
    test::TempDir root;
    for (const auto& c : cases) {
        ReservedNames reserved;
        EXPECT_EQ(build_destination_path("a.jpg", "DCIM/100APPLE", c.t, {true, false, true, false},
                                         root.path(), reserved),
                  c.expected)
            << c.t;
    }
}

TEST(DestinationNaming, TheSourceFolderLevelAndTheScreenshotsRule) {
    struct Case {
        std::string source;
        bool keep;
        bool dates;
        std::string expected;
    };
    // Just the first non-empty segment is kept, unless a segment is "Screenshots" in whatever
    // case, which then wins with fixed spelling. The segment is sanitised like a file name, so
    // ".." cannot climb out of the root. Date folders go below the source folder.
    const std::vector<Case> cases = {
        {"DCIM/100APPLE", true, false, "DCIM/a.jpg"},
        {"DCIM/100APPLE", false, false, "a.jpg"},
        {"Pictures/Screenshots", true, false, "Screenshots/a.jpg"},
        {"SCREENSHOTS/2024", true, false, "Screenshots/a.jpg"},
        {"Pictures/Screenshots", false, false, "a.jpg"},
        {"", true, false, "a.jpg"},
        {"//", true, false, "a.jpg"},
        {"/DCIM//x/", true, false, "DCIM/a.jpg"},
        {"..", true, false, "untitled/a.jpg"},
        {"DCIM/100APPLE", true, true, "DCIM/2024/05/a.jpg"},
    };
    test::TempDir root;
    for (const auto& c : cases) {
        ReservedNames reserved;
        EXPECT_EQ(build_destination_path("a.jpg", c.source, 1'715'000'000,
                                         {c.dates, false, true, c.keep}, root.path(), reserved),
                  c.expected)
            << c.source;
    }
}

TEST(DestinationNaming, CollisionNamesSkipReservedAndExistingEntries) {
    test::TempDir root;
    struct Case {
        std::string path;
        std::string expected;
    };
    // The suffix goes before the last dot of the final component, and a leading dot does not count
    // as one.
    const std::vector<Case> cases = {
        {"IMG_0001.JPG", "IMG_0001_1.JPG"},
        {"README", "README_1"},
        {".hidden", ".hidden_1"},
        {"2024/05/a.b.c", "2024/05/a.b_1.c"},
    };
    for (const auto& c : cases) {
        ReservedNames reserved;
        // Nothing is on disk or reserved here, yet the answer is already "_1": this call takes the
        // wanted name as occupied and starts with the first suffix.
        EXPECT_EQ(resolve_name_collision(c.path, root.path(), reserved), c.expected);
        EXPECT_EQ(reserved.count(c.expected), 1u);
    }

    // _1 reserved, _2 on disk, _3 a dangling link: _4 is free.
    std::filesystem::create_directories(root / "d");
    test::write_file(root / "d" / "x_2.jpg", "");
    // An existence check that follows links would call this name free, so the search has to look
    // at the entry itself.
    std::filesystem::create_symlink(root / "nowhere", root / "d" / "x_3.jpg");
    ReservedNames reserved{"d/x_1.jpg"};
    EXPECT_EQ(resolve_name_collision("d/x.jpg", root.path(), reserved), "d/x_4.jpg");

    // Reserved names compare exactly: another case is another name.
    ReservedNames by_case;
    // No files are written, so the reserved set alone decides. Each call adds its result, which is
    // why the third finds "a.jpg" taken.
    EXPECT_EQ(build_destination_path("A.jpg", "", 0, {}, root.path(), by_case), "A.jpg");
    EXPECT_EQ(build_destination_path("a.jpg", "", 0, {}, root.path(), by_case), "a.jpg");
    EXPECT_EQ(build_destination_path("a.jpg", "", 0, {}, root.path(), by_case), "a_1.jpg");
}

// The entries asked about are the ones a name search meets: present and not
// reserved by this run, in order; the first one that is the file ends the
// search, reserved like a free name.
TEST(DestinationNaming, AChosenNameCanBeAnEntryThatAlreadyIsTheFile) {
    test::TempDir root;
    for (const char* n : {"a.jpg", "a_1.jpg", "a_2.jpg", "a_3.jpg"}) test::write_file(root / n, n);
    std::vector<std::string> asked;
    const auto same_as = [&](const std::string& wanted) {
        // The wanted name is captured by copy because the parameter is gone once the outer lambda
        // returns. The list is captured by reference so that the order of questions can be
        // checked.
        return [&asked, wanted](const std::filesystem::path& at) {
            asked.push_back(at.filename().string());
            return at.filename() == wanted;
        };
    };

    ReservedNames reserved{"a_1.jpg"};
    EXPECT_EQ(choose_destination_name("a.jpg", root.path(), reserved, same_as("a_2.jpg")),
              (ChosenName{"a_2.jpg", true}));
    EXPECT_EQ(asked, (std::vector<std::string>{"a.jpg", "a_2.jpg"}));
    EXPECT_EQ(reserved.count("a_2.jpg"), 1u);

    // Reserved now: the same entry is passed by, and the next free name taken.
    asked.clear();
    // "a_1.jpg" and "a_2.jpg" are reserved and skipped without a question, "a.jpg" and "a_3.jpg"
    // are asked about and refused, and "a_4.jpg" is free.
    EXPECT_EQ(choose_destination_name("a.jpg", root.path(), reserved, same_as("a_2.jpg")),
              (ChosenName{"a_4.jpg", false}));
    EXPECT_EQ(asked, (std::vector<std::string>{"a.jpg", "a_3.jpg"}));

    // The wanted name itself.
    asked.clear();
    // Earlier searches reserved only the names they returned, so "a.jpg" can still be asked about.
    EXPECT_EQ(choose_destination_name("a.jpg", root.path(), reserved, same_as("a.jpg")),
              (ChosenName{"a.jpg", true}));
    // A free wanted name asks nothing.
    asked.clear();
    EXPECT_EQ(choose_destination_name("b.jpg", root.path(), reserved, same_as("b.jpg")),
              (ChosenName{"b.jpg", false}));
    EXPECT_TRUE(asked.empty());
    // Without the question every entry is taken.
    ReservedNames none;
    // A fresh set is needed, since "a_4.jpg" was reserved above and the answer would move on to
    // the next number.
    EXPECT_EQ(choose_destination_name("a.jpg", root.path(), none, IsSameFile()),
              (ChosenName{"a_4.jpg", false}));
}

TEST(DestinationNaming, NoNameIsAnsweredWhenAllTenThousandAreTaken) {
    test::TempDir root;
    ReservedNames reserved;
    // "f.jpg" itself stays free, but the search tries suffixed names only, so using those up is
    // enough to get no answer.
    for (int n = 1; n <= kMaxCollisionSuffix; ++n)
        reserved.insert("f_" + std::to_string(n) + ".jpg");
    EXPECT_FALSE(resolve_name_collision("f.jpg", root.path(), reserved).has_value());
}

TEST(DestinationNaming, RelativePathsBecomeNativePathsWithoutEmptySegments) {
    EXPECT_EQ(relative_to_native_path("a//b/"), std::filesystem::path("a") / "b");
    // Dropping the empty first segment keeps a leading slash from making the path absolute.
    EXPECT_EQ(relative_to_native_path("/x"), std::filesystem::path("x"));
    EXPECT_EQ(relative_to_native_path(std::filesystem::path("/r"), "a/b"),
              std::filesystem::path("/r/a/b"));
    // With no segment left the result would be the root itself, which cannot name a file, so the
    // form that takes a root answers with nothing.
    EXPECT_FALSE(relative_to_native_path(std::filesystem::path("/r"), "//").has_value());
    EXPECT_EQ(split_nonempty_segments("/a//b/"), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace kv
