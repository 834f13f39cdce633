// The program's own `clap`, `irot` and `imir`, on pictures small enough to
// check pixel by pixel: each pixel of the source carries its own number.
#include "platform/image/heif_transforms.h"

#include <gtest/gtest.h>

#include "platform/image/heif_transform_builders.h"

namespace kv::image {
namespace {

using test::crop;
using test::mirror;
using test::rotate;

// A w x h picture whose pixel (x, y) is (x, y, 7) with a stride of
// `padding` bytes more than its rows need.
std::vector<std::uint8_t> numbered(std::uint32_t w, std::uint32_t h, std::size_t padding = 0) {
    std::vector<std::uint8_t> out((w * 3 + padding) * h, 0xEE);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &out[y * (w * 3 + padding) + x * 3];
            p[0] = static_cast<std::uint8_t>(x);
            p[1] = static_cast<std::uint8_t>(y);
            p[2] = 7;
        }
    return out;
}

// The source coordinates of every pixel, row by row: "x,y x,y / x,y x,y".
std::string layout(const RgbPixels& p) {
    std::string out;
    for (std::uint32_t y = 0; y < p.height; ++y) {
        if (y) out += " / ";
        for (std::uint32_t x = 0; x < p.width; ++x) {
            const std::uint8_t* px = &p.bytes[(y * p.width + x) * 3];
            if (x) out += ' ';
            out += std::to_string(px[0]) + ',' + std::to_string(px[1]);
            if (px[2] != 7) out += '!';
        }
    }
    return out;
}

TEST(HeifTransforms, EachTransformAndTheirOrderGiveThePixelsExpected) {
    struct Case {
        const char* name;
        std::vector<HeifTransform> transforms;
        const char* layout;  // of the 3 x 2 source "0,0 1,0 2,0 / 0,1 1,1 2,1"
    } cases[] = {
        {"nothing", {}, "0,0 1,0 2,0 / 0,1 1,1 2,1"},
        {"a quarter turn anticlockwise", {rotate(1)}, "2,0 2,1 / 1,0 1,1 / 0,0 0,1"},
        {"a half turn", {rotate(2)}, "2,1 1,1 0,1 / 2,0 1,0 0,0"},
        {"three quarters anticlockwise", {rotate(3)}, "0,1 0,0 / 1,1 1,0 / 2,1 2,0"},
        {"mirror axis 1: left and right swap", {mirror(1)}, "2,0 1,0 0,0 / 2,1 1,1 0,1"},
        {"mirror axis 0: top and bottom swap", {mirror(0)}, "0,1 1,1 2,1 / 0,0 1,0 2,0"},
        // Order matters: a turn then a mirror is not the mirror then the turn.
        {"turn then mirror", {rotate(1), mirror(1)}, "2,1 2,0 / 1,1 1,0 / 0,1 0,0"},
        {"mirror then turn", {mirror(1), rotate(1)}, "0,0 0,1 / 1,0 1,1 / 2,0 2,1"},
        // The clean aperture's centre lies its offset from the picture's.
        {"a centred crop", {crop(1, 2, 0, 1, 0, 1)}, "1,0 / 1,1"},
        {"a crop moved off the centre", {crop(2, 1, 1, 2, -1, 2)}, "1,0 2,0"},
        {"a crop then a turn", {crop(2, 2, -1, 2, 0, 1), rotate(2)}, "1,1 0,1 / 1,0 0,0"},
        {"a crop reaching past the edge keeps what is there",
         {crop(5, 1, 0, 1, -1, 2)},
         "0,0 1,0 2,0"},
    };
    const std::vector<std::uint8_t> source = numbered(3, 2, 5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = apply_heif_transforms(source.data(), 3, 2, 3 * 3 + 5, c.transforms);
        ASSERT_TRUE(out.has_value()) << out.error();
        EXPECT_EQ(out->bytes.size(), std::size_t{out->width} * out->height * 3);
        EXPECT_EQ(layout(*out), c.layout);
    }
}

TEST(HeifTransforms, ACropThatLeavesNothingOrDividesByZeroIsRefused) {
    const std::vector<std::uint8_t> source = numbered(4, 4);
    HeifTransform zero = crop(2, 2, 0, 1, 0, 1);
    zero.width_d = 0;
    for (const HeifTransform& t : {crop(2, 2, 10, 1, 0, 1), crop(0, 2, 0, 1, 0, 1), zero}) {
        auto out = apply_heif_transforms(source.data(), 4, 4, 12, std::span(&t, 1));
        ASSERT_FALSE(out.has_value());
        EXPECT_NE(out.error().find("clean aperture"), std::string::npos) << out.error();
    }
}

}  // namespace
}  // namespace kv::image
