// What a JPEG is given for each nclx colour description: the profile must
// describe the same colours as a profile built independently from the
// standard's primaries and curves, and HDR pictures must come out as sRGB.
#include "platform/image/colour_profile.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include "codec/fixtures/colour_fixtures.h"

namespace kv::image {
namespace {

using Curve = test::RgbSpace::Curve;

test::RgbSpace with(test::RgbSpace s, Curve c) {
    s.curve = c;
    return s;
}

constexpr test::RgbSpace kBt709{{0.640, 0.330}, {0.300, 0.600}, {0.150, 0.060}, {0.3127, 0.3290}};
constexpr test::RgbSpace kDciP3{{0.680, 0.320}, {0.265, 0.690}, {0.150, 0.060}, {0.314, 0.351}};

TEST(ColourProfile, SrgbAndWhatDecodersReadAsSrgbNeedNothing) {
    const NclxColour cases[] = {{1, 13},
                                {1, 1},
                                {1, 6},
                                {1, 14},
                                {2, 2},
                                {2, 13},
                                {1, 2},
                                // Code points we do not know are read as the defaults.
                                {3, 13},
                                {200, 99}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.primaries << "/" << c.transfer);
        auto plan = plan_for_nclx(c);
        ASSERT_TRUE(plan.has_value()) << plan.error();
        EXPECT_EQ(plan->kind, ColourPlan::Kind::AsIs);
        EXPECT_TRUE(plan->icc_profile.empty());
    }
}

TEST(ColourProfile, OtherSdrSpacesGetAnEquivalentIccProfile) {
    struct Case {
        NclxColour nclx;
        test::RgbSpace space;
    } cases[] = {
        {{12, 13}, test::kDisplayP3},
        {{12, 1}, with(test::kDisplayP3, Curve::Bt709)},
        {{9, 14}, with(test::kBt2020, Curve::Bt709)},
        {{9, 1}, with(test::kBt2020, Curve::Bt709)},
        {{1, 4}, with(kBt709, Curve::Gamma22)},
        {{1, 8}, with(kBt709, Curve::Linear)},
        {{12, 8}, with(test::kDisplayP3, Curve::Linear)},
        {{11, 13}, kDciP3},
        {{12, 2}, test::kDisplayP3},  // unspecified curve: sRGB's
    };
    const std::vector<std::uint8_t> srgb;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.nclx.primaries << "/" << c.nclx.transfer);
        auto plan = plan_for_nclx(c.nclx);
        ASSERT_TRUE(plan.has_value()) << plan.error();
        ASSERT_EQ(plan->kind, ColourPlan::Kind::EmbedProfile);
        const auto expected = test::rgb_icc_profile(c.space);
        EXPECT_LT(test::largest_difference(plan->icc_profile, expected), 0.5);
        // Read as sRGB, the same values would show other colours.
        EXPECT_GT(test::largest_difference(plan->icc_profile, srgb), 2.0);

        // A version 2 profile, for the viewers that read no other, with a
        // name a viewer can show.
        cmsHPROFILE p = cmsOpenProfileFromMem(
            plan->icc_profile.data(), static_cast<cmsUInt32Number>(plan->icc_profile.size()));
        ASSERT_NE(p, nullptr);
        EXPECT_LT(cmsGetProfileVersion(p), 3.0);
        char name[128] = {};
        EXPECT_GT(cmsGetProfileInfoASCII(p, cmsInfoDescription, "en", "US", name, sizeof name), 1u);
        cmsCloseProfile(p);
    }
}

TEST(ColourProfile, HdrPicturesAreConvertedToSrgbWithReferenceWhiteAsWhite) {
    struct Case {
        const char* name;
        NclxColour nclx;
        double (*relative)(double);  // signal to light, 1 = reference white
    } cases[] = {
        {"PQ", {9, 16}, test::pq_relative},
        {"HLG", {9, 18}, test::hlg_relative},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto plan = plan_for_nclx(c.nclx);
        ASSERT_TRUE(plan.has_value()) << plan.error();
        ASSERT_EQ(plan->kind, ColourPlan::Kind::ConvertToSrgb);
        EXPECT_TRUE(plan->icc_profile.empty());
        ASSERT_NE(plan->converter, nullptr);

        // Greys of every brightness, two rows with padding between them.
        const std::uint8_t levels[] = {0, 20, 64, 100, 128, 148, 191, 230, 255};
        constexpr std::size_t kStride = sizeof levels * 3 + 5;
        std::vector<std::uint8_t> pixels(2 * kStride, 0xAA);
        for (std::size_t row = 0; row < 2; ++row)
            for (std::size_t i = 0; i < sizeof levels; ++i)
                for (int ch = 0; ch < 3; ++ch) pixels[row * kStride + 3 * i + ch] = levels[i];
        plan->converter->convert(pixels.data(), sizeof levels, 2, kStride);
        for (std::size_t row = 0; row < 2; ++row) {
            for (std::size_t i = 0; i < sizeof levels; ++i) {
                SCOPED_TRACE(testing::Message() << "level " << int(levels[i]));
                const double want = test::srgb_encode(c.relative(levels[i] / 255.0));
                for (int ch = 0; ch < 3; ++ch)
                    EXPECT_NEAR(pixels[row * kStride + 3 * i + ch], want, 2.5);
            }
            // The bytes between the rows are not pixels.
            for (std::size_t i = sizeof levels * 3; i < kStride; ++i)
                EXPECT_EQ(pixels[row * kStride + i], 0xAA);
        }

        // The primaries count too: BT.2020's green is beyond sRGB's, so it
        // loses its red and blue entirely.
        std::uint8_t green[3] = {0, 140, 0};
        plan->converter->convert(green, 1, 1, 3);
        EXPECT_EQ(green[0], 0);
        EXPECT_GT(green[1], 100);
        EXPECT_EQ(green[2], 0);
    }
}

}  // namespace
}  // namespace kv::image
