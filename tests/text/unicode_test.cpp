#include "text/unicode.h"

#include <gtest/gtest.h>

namespace kv::text {
namespace {

TEST(Unicode, LowerCasingUsesTheFullUnicodeMapping) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"", ""},
        {"IMG_0001.HEIC", "img_0001.heic"},
        {"already lower", "already lower"},
        // Capital I with dot above becomes i + combining dot above (root
        // locale), not a Turkish dotless mapping and not unchanged.
        {"\xC4\xB0MG.HEIC", "i\xCC\x87mg.heic"},
        // Final sigma: word-final capital sigma becomes ς, others σ.
        {"\xCE\xA3\xCE\x91\xCE\xA3 \xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82 \xCF\x83"},
        // Not final: a cased letter follows after the full stop.
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3.JPG", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83.jpg"},
        // ß is already lower case; capital sharp s (U+1E9E) maps to it.
        {"STRA\xC3\x9F"
         "E",
         "stra\xC3\x9F"
         "e"},
        {"\xE1\xBA\x9E", "\xC3\x9F"},
        // Beyond ASCII and Latin-1: Cyrillic, fullwidth, Deseret (4 bytes).
        {"\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2",
         "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
        {"\xEF\xBC\xA1", "\xEF\xBD\x81"},
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},
        // Not letters: unchanged.
        {"1234 _-.|", "1234 _-.|"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_lower_full(c.in), c.out) << c.in;
}

TEST(Unicode, IllFormedBytesAreKeptAsTheyAre) {
    EXPECT_EQ(to_lower_full(std::string("A\xFF"
                                        "B\xC3",
                                        4)),
              std::string("a\xFF"
                          "b\xC3",
                          4));
    EXPECT_EQ(to_lower_full(std::string("\xED\xA0\x80X", 4)), std::string("\xED\xA0\x80x", 4));
    // Distinct invalid names stay distinct.
    EXPECT_NE(to_lower_full("IMG\xFE"), to_lower_full("IMG\xFF"));
}

TEST(Unicode, LowerCasingKeepsEmbeddedNulAndLongTexts) {
    EXPECT_EQ(to_lower_full(std::string("A\0B", 3)), std::string("a\0b", 3));
    // Growth past the first buffer guess: İ (2 bytes) lower-cases to 3 bytes.
    std::string many;
    for (int i = 0; i < 1000; ++i) many += "\xC4\xB0";
    std::string want;
    for (int i = 0; i < 1000; ++i) want += "i\xCC\x87";
    EXPECT_EQ(to_lower_full(many), want);
}

TEST(Unicode, WhiteSpaceIsTheUnicodeProperty) {
    for (char32_t c : {U' ', U'\t', U'\n', U'\r', U'\v', U'\f', U'\u0085', U'\u00A0', U'\u1680',
                       U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'})
        EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
    for (char32_t c : {U'a', U'_', U'\u200B', U'\uFEFF', U'\u180E', U'\0', char32_t{0x110000}})
        EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(Unicode, TrimmingRemovesWhiteSpaceAtBothEndsOnly) {
    struct Case {
        std::string in, both, start, end;
    };
    const std::vector<Case> cases = {
        {"", "", "", ""},
        {"   ", "", "", ""},
        {"abc", "abc", "abc", "abc"},
        {" \t a b \n", "a b", "a b \n", " \t a b"},
        // NBSP, ideographic space, line separator at the ends.
        {"\xC2\xA0name\xE3\x80\x80", "name", "name\xE3\x80\x80", "\xC2\xA0name"},
        {"\xE2\x80\xA8x\xE2\x80\xA8", "x", "x\xE2\x80\xA8", "\xE2\x80\xA8x"},
        // Zero-width space and BOM are not white space.
        {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF",
         "\xE2\x80\x8Bx\xEF\xBB\xBF"},
        // Ill-formed bytes are not white space and stop the trim.
        {" \xFF ", "\xFF", "\xFF ", " \xFF"},
        {"\xA0 x", "\xA0 x", "\xA0 x", "\xA0 x"},  // a lone continuation byte
        {"x \x80", "x \x80", "x \x80", "x \x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(trim_white_space(c.in), c.both);
        EXPECT_EQ(trim_white_space_start(c.in), c.start);
        EXPECT_EQ(trim_white_space_end(c.in), c.end);
    }
}

}  // namespace
}  // namespace kv::text

namespace kv {
namespace {

// Every ASCII byte lower-cases to its ASCII lower case and nothing else, the
// same whether or not a non-ASCII character shares the text.
TEST(Unicode, AsciiLowerCasesByteForByteAloneAndBesideOtherText) {
    std::string all;
    for (int c = 1; c < 0x80; ++c) all.push_back(static_cast<char>(c));
    std::string expected = all;
    for (char& c : expected)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    EXPECT_EQ(text::to_lower_full(all), expected);
    EXPECT_EQ(text::to_lower_full(all + "\xC3\x89"), expected + "\xC3\xA9");  // É
}

}  // namespace
}  // namespace kv
