/*
 * Checks how the TIFF block is cut out of a HEIF Exif item and how its orientation is set to 1 in
 * place. Blocks come from the shared fixture builder or are spelled out byte by byte here. Whole
 * blocks are compared where possible, so a change outside the orientation value shows up too.
 */
#include "platform/image/exif.h"

#include <gtest/gtest.h>

#include "codec/fixtures/image_fixtures.h"

namespace kv::image {
namespace {

// The 26 bytes are an 8-byte header, a 2-byte entry count, one 12-byte entry and a zero
// next-directory offset. A SHORT fills the first half of the 4-byte value field, so 8 is stored as
// 0, 8, 0, 0.
std::vector<std::uint8_t> big_endian_tiff_with_orientation(std::uint16_t value) {
    // "MM", 42, IFD0 at 8, one entry: Orientation SHORT 1 = value.
    return {'M',
            'M',
            0,
            42,
            0,
            0,
            0,
            8,
            0,
            1,
            0x01,
            0x12,
            0,
            3,
            0,
            0,
            0,
            1,
            static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value),
            0,
            0,
            0,
            0,
            0,
            0};
}

TEST(Exif, TheHeifOffsetFieldAndWhatItSkipsAreRemoved) {
    struct Case {
        std::vector<std::uint8_t> item;
        // An offset of 2 over two bytes lands exactly on the end and gives an empty block, which
        // is not an error; 3 is one too many.
        std::optional<std::vector<std::uint8_t>> tiff;
    } cases[] = {
        {{0, 0, 0, 6, 'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0}, {{'I', 'I', 42, 0}}},
        {{0, 0, 0, 0, 'M', 'M', 0, 42}, {{'M', 'M', 0, 42}}},
        {{0, 0, 0, 2, 'x', 'y'}, {{}}},
        {{0, 0, 0, 3, 'x', 'y'}, std::nullopt},         // offset beyond the item
        {{0xff, 0xff, 0xff, 0xff, 'x'}, std::nullopt},  // huge offset
        {{0, 0, 6}, std::nullopt},                      // no room for the offset
    };
    for (const auto& c : cases) {
        auto r = exif_tiff_from_heif_item(c.item);
        ASSERT_EQ(r.has_value(), c.tiff.has_value());
        if (r) {
            EXPECT_EQ(*r, *c.tiff);
        }
    }
}

TEST(Exif, OrientationIsResetToOneInEitherByteOrder) {
    test::ExifTags tags;
    tags.make = "Maker";
    tags.date_time_original = "2024:05:01 12:34:56";
    tags.orientation = 6;
    auto le = test::build_exif_tiff(tags);
    ASSERT_TRUE(reset_exif_orientation(le).has_value());
    auto parsed = test::parse_exif_tiff(le);
    EXPECT_EQ(parsed.orientation, 1);
    EXPECT_EQ(parsed.make, "Maker");
    EXPECT_EQ(parsed.date_time_original, "2024:05:01 12:34:56");

    auto be = big_endian_tiff_with_orientation(8);
    ASSERT_TRUE(reset_exif_orientation(be).has_value());
    // Equality with a block built for 1 shows that only the value changed.
    EXPECT_EQ(be, big_endian_tiff_with_orientation(1));
}

TEST(Exif, ABlockWithoutOrientationIsLeftAlone) {
    test::ExifTags tags;
    tags.make = "Maker";
    auto tiff = test::build_exif_tiff(tags);
    auto before = tiff;
    ASSERT_TRUE(reset_exif_orientation(tiff).has_value());
    EXPECT_EQ(tiff, before);
}

TEST(Exif, MalformedBlocksAreRefusedWithoutReadingPastThem) {
    auto good = big_endian_tiff_with_orientation(6);
    std::vector<std::vector<std::uint8_t>> bad = {
        {},
        {'I', 'I', 42},
        {'X', 'X', 0, 42, 0, 0, 0, 8, 0, 0},
        {'M', 'M', 0, 43, 0, 0, 0, 8, 0, 0},
        {'M', 'M', 0, 42, 0xff, 0xff, 0xff, 0xf0},                   // IFD0 far away
        std::vector<std::uint8_t>(good.begin(), good.begin() + 14),  // entry cut short
        {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 4, 0, 0, 0, 1, 0, 0, 0, 6},  // LONG
    };
    for (auto& b : bad) {
        auto copy = b;
        EXPECT_FALSE(reset_exif_orientation(copy).has_value());
        // The reset works in place, so a refusal must come before anything is written.
        EXPECT_EQ(copy, b);
    }
}

}  // namespace
}  // namespace kv::image
