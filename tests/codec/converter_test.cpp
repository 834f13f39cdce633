/*
 * Checks HEIC to JPEG conversion from two sides: real files written by fixtures and read back as
 * pictures, metadata and colour profiles, and a scripted fake codec whose recorded steps show
 * order and failure handling. The real-file tests build a spec, write the HEIC, convert it, decode
 * the JPEG and compare it with values worked out independently. The fake-codec tests pass the
 * codec as an extra first argument, then inspect what it recorded. Log captures must be created
 * before the conversion they observe. Cases share no files unless they reuse a folder inside one
 * test.
 */
#include "codec/converter.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <optional>

#include "codec/fixtures/colour_fixtures.h"
#include "codec/fixtures/conversion_checks.h"
#include "codec/fixtures/image_fixtures.h"
#include "platform/image/fake_image_codec.h"
#include "support/support.h"

namespace kv {
namespace {

namespace fsys = std::filesystem;
using image::FakeCodecScript;
using image::FakeImageCodec;
using image::FakeStep;
using test::expect_nothing_left;

// These two texts are looked up word for word in the captured log. A changed wording in the
// converter needs the same change here, or the tests that expect zero warnings would pass without
// checking anything.
constexpr const char* kNoBlockWarning =
    "source or destination does not expose a metadata block; EXIF will not be copied";
constexpr const char* kCopyFailedWarning = "metadata copy failed; output will lack EXIF";

// Adds up both kinds of metadata warning, so 0 means neither was logged and 1 means exactly one of
// them was, once.
std::size_t metadata_warnings(const test::LogCapture& log) {
    return log.count(kNoBlockWarning) + log.count(kCopyFailedWarning);
}

// A baseline set of tags with orientation 6, a quarter turn clockwise. Tests that need another
// orientation overwrite that one field and keep the make and date to prove that the rest of the
// block survives.
test::ExifTags iphone_tags() {
    test::ExifTags tags;
    tags.make = "Kestrel Phone";
    tags.date_time_original = "2024:05:01 12:34:56";
    tags.orientation = 6;
    return tags;
}

// Follows one picture through everything a successful conversion promises: size returned, part
// file gone, pixels upright, Exif kept, one log entry. The default 64 by 48 picture is turned a
// quarter, so the JPEG must be 48 by 64.
TEST(Converter, APortraitPhotoBecomesAnUprightJpegWithItsExifAndOrientationOne) {
    test::TempDir dir;
    auto src = dir / "IMG_0001.HEIC";
    test::HeicSpec spec;
    spec.rotate_quarter_clockwise = true;
    spec.exif = iphone_tags();
    test::write_heic(src, spec);
    auto dst = dir / "kv-stream-0.jpg";

    test::LogCapture log;
    auto written = convert_heic_to_jpeg(src, dst, 0.94f);
    ASSERT_TRUE(written.has_value()) << written.error().display();
    // The success value is the number of bytes in the finished file, so it must agree with the
    // file system and with the bytes_written field checked below.
    EXPECT_EQ(*written, fsys::file_size(dst));
    EXPECT_FALSE(fsys::exists(conversion_part_path(dst)));
    EXPECT_EQ(metadata_warnings(log), 0u);

    auto jpeg = test::decode_jpeg(dst);
    EXPECT_EQ(jpeg.picture.width, 48);
    EXPECT_EQ(jpeg.picture.height, 64);
    auto viewed = test::decode_heic_as_viewed(src);
    // Checks the fixture before the converter: the mark starts top-left and a clockwise quarter
    // turn takes it top-right. If the HEIC did not decode that way, comparing the JPEG with it
    // would prove nothing.
    ASSERT_EQ(test::marked_corner(viewed), "top-right");
    EXPECT_EQ(test::marked_corner(jpeg.picture), test::marked_corner(viewed));

    // Exif and JFIF both claim the place right after the JPEG start marker, so only one can have
    // it. With Exif present it wins and no JFIF segment may be written.
    ASSERT_TRUE(jpeg.exif_app1_is_first_segment);
    EXPECT_FALSE(jpeg.jfif);
    auto tiff = jpeg.exif_tiff();
    ASSERT_TRUE(tiff.has_value());
    auto tags = test::parse_exif_tiff(*tiff);
    EXPECT_EQ(tags.make, "Kestrel Phone");
    EXPECT_EQ(tags.date_time_original, "2024:05:01 12:34:56");
    // The source says 6, but the pixels have already been turned. Leaving 6 in place would make a
    // viewer turn the picture a second time.
    EXPECT_EQ(tags.orientation, 1);

    auto success = log.with_message("heic2jpg: success");
    // The size is asserted, not just expected, because the lines below index the first entry and
    // dereference its fields.
    ASSERT_EQ(success.size(), 1u);
    EXPECT_EQ(success[0].level, log::Level::Debug);
    EXPECT_EQ(success[0].target, "kestrovan_lib::codec::converter::platform");
    EXPECT_EQ(*success[0].field("destination"), dst.string());
    EXPECT_EQ(*success[0].field("bytes_written"), std::to_string(*written));
}

// Covers a source with both kinds of metadata: the XMP text must come back unchanged, and its
// presence must not push the Exif segment out of first place.
TEST(Converter, XmpTravelsWithTheExif) {
    test::TempDir dir;
    test::HeicSpec spec;
    spec.exif = iphone_tags();
    spec.xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF/></x:xmpmeta>";
    test::write_heic(dir / "a.heic", spec);
    ASSERT_TRUE(convert_heic_to_jpeg(dir / "a.heic", dir / "a.jpg", 0.94f).has_value());
    auto jpeg = test::decode_jpeg(dir / "a.jpg");
    EXPECT_EQ(jpeg.xmp(), spec.xmp);
    EXPECT_TRUE(jpeg.exif_app1_is_first_segment);
}

// Separates a source that has no metadata from one whose metadata could not be copied. The first
// is ordinary, so it must not log either warning.
TEST(Converter, APictureWithoutMetadataConvertsWithoutAMetadataWarning) {
    test::TempDir dir;
    test::write_heic(dir / "plain.heic", {});
    test::LogCapture log;
    auto written = convert_heic_to_jpeg(dir / "plain.heic", dir / "plain.jpg", 0.94f);
    ASSERT_TRUE(written.has_value()) << written.error().display();
    EXPECT_EQ(metadata_warnings(log), 0u);
    auto jpeg = test::decode_jpeg(dir / "plain.jpg");
    EXPECT_EQ(jpeg.picture.width, 64);
    EXPECT_EQ(jpeg.picture.height, 48);
    EXPECT_EQ(test::marked_corner(jpeg.picture), "top-left");
    EXPECT_FALSE(jpeg.exif_tiff().has_value());
    // The counterpart of the Exif case: with no Exif block to take the first place, the JPEG
    // carries a JFIF header.
    EXPECT_TRUE(jpeg.jfif);
}

// Tells two kinds of source apart. With an Exif orientation of 6 and no transform box, the JPEG
// keeps 6 and its 64 by 48 shape. With a matching box, the pixels come out 48 by 64 and the tag
// becomes 1. Resetting in the first case would lose the rotation; not resetting in the second
// would apply it twice.
TEST(Converter, TheExifOrientationIsResetOnlyWhenLibheifTurnedThePixels) {
    struct Case {
        const char* name;
        int boxes;  // the irot/imir transform, as an Exif orientation value
        // An empty value means the tag is absent. The last row expects it to stay absent: the
        // converter must not add an orientation to a block that had none.
        std::optional<std::uint16_t> exif_orientation;
        std::optional<std::uint16_t> jpeg_orientation;
        int width, height;
        const char* corner;
    } cases[] = {
        // Some cameras and converters give the rotation only in the Exif
        // block: the pixels stay as stored and viewers turn them.
        {"Exif orientation alone", 1, 6, 6, 64, 48, "top-left"},
        {"irot a quarter turn with its Exif", 6, 6, 1, 48, 64, "top-right"},
        // Same size as stored: only the boxes tell that libheif turned it.
        {"irot a half turn with its Exif", 3, 3, 1, 64, 48, "bottom-right"},
        {"imir with its Exif", 2, 2, 1, 64, 48, "top-right"},
        {"irot three quarters without an Exif orientation", 8, std::nullopt, std::nullopt, 48, 64,
         "bottom-left"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::HeicSpec spec;
        spec.transform = c.boxes;
        spec.exif = iphone_tags();
        // Replaces the 6 set by iphone_tags, including with an empty value, so box and tag can be
        // varied independently.
        spec.exif->orientation = c.exif_orientation;
        test::write_heic(dir / "a.heic", spec);
        // Confirms that the box written by the fixture really has the effect named in the row,
        // before the JPEG is held to the same corner.
        ASSERT_EQ(test::marked_corner(test::decode_heic_as_viewed(dir / "a.heic")), c.corner);

        auto written = convert_heic_to_jpeg(dir / "a.heic", dir / "a.jpg", 0.94f);
        ASSERT_TRUE(written.has_value()) << written.error().display();
        auto jpeg = test::decode_jpeg(dir / "a.jpg");
        EXPECT_EQ(jpeg.picture.width, c.width);
        EXPECT_EQ(jpeg.picture.height, c.height);
        EXPECT_EQ(test::marked_corner(jpeg.picture), c.corner);
        auto tiff = jpeg.exif_tiff();
        ASSERT_TRUE(tiff.has_value());
        auto tags = test::parse_exif_tiff(*tiff);
        EXPECT_EQ(tags.orientation, c.jpeg_orientation);
        EXPECT_EQ(tags.make, "Kestrel Phone");
    }
}

// Quadrants red, green / blue, yellow as stored, seen through each Exif
// orientation that mirrors, as libheif writes it into `imir` (axis 1 for
// left and right, 0 for top and bottom) with or without an `irot` first.
TEST(Converter, AMirroredPhotoComesOutMirroredAndUprightWhateverItsDepth) {
    // A layout names the top row, then the bottom row, left to right. The stored picture is RG/BY.
    // Orientation 2 swaps left and right, giving GR/YB; orientation 5 swaps rows with columns,
    // giving RB/GY and a 48 by 64 picture.
    struct Case {
        const char* name;
        // Used both for the boxes in the file and for the Exif tag, so the two always agree and
        // the tag has to end up as 1.
        int orientation;
        const char* layout;
        int width, height;
    } cases[] = {
        {"imir 1 alone", 2, "GR/YB", 64, 48},
        {"imir 0 alone", 4, "BY/RG", 64, 48},
        {"irot then imir 1", 5, "RB/GY", 48, 64},
        {"irot then imir 0", 7, "YG/BR", 48, 64},
    };
    for (const auto& c : cases) {
        // Both depths must give the same layout. The 10-bit file is compared with the table alone,
        // since the decode check below is for 8 bits.
        for (int depth : {8, 10}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(depth) + " bits");
            test::TempDir dir;
            test::HeicSpec spec;
            spec.quadrants = true;
            spec.transform = c.orientation;
            spec.bit_depth = depth;
            spec.exif = iphone_tags();
            spec.exif->orientation = static_cast<std::uint16_t>(c.orientation);
            test::write_heic(dir / "a.heic", spec);
            if (depth == 8) {
                // libheif itself shows the 8-bit file so: the layouts above
                // are what these boxes mean.
                auto viewed = test::decode_heic_as_viewed(dir / "a.heic");
                // Stops the case here if the fixture disagrees with the table, so a failure
                // further down points at the conversion.
                ASSERT_EQ(test::quadrant_layout(viewed), c.layout);
            }

            auto written = convert_heic_to_jpeg(dir / "a.heic", dir / "a.jpg", 0.94f);
            ASSERT_TRUE(written.has_value()) << written.error().display();
            EXPECT_EQ(*written, fsys::file_size(dir / "a.jpg"));
            auto jpeg = test::decode_jpeg(dir / "a.jpg");
            EXPECT_EQ(jpeg.picture.width, c.width);
            EXPECT_EQ(jpeg.picture.height, c.height);
            EXPECT_EQ(test::quadrant_layout(jpeg.picture), c.layout);
            // The pixels are already as a viewer shows them.
            auto tiff = jpeg.exif_tiff();
            ASSERT_TRUE(tiff.has_value());
            EXPECT_EQ(test::parse_exif_tiff(*tiff).orientation, 1);
        }
    }
}

// A deep picture with a rotation and no mirror. Turning RG/BY a quarter clockwise moves blue to
// the top left and red to the top right, which gives BR/YG. The source tag is the 6 from
// iphone_tags, matching the transform, so it must become 1.
TEST(Converter, ADeepPhotoThatIsOnlyTurnedIsStillTurnedByLibheif) {
    test::TempDir dir;
    test::HeicSpec spec;
    spec.quadrants = true;
    spec.transform = 6;
    spec.bit_depth = 10;
    spec.exif = iphone_tags();
    test::write_heic(dir / "a.heic", spec);
    auto written = convert_heic_to_jpeg(dir / "a.heic", dir / "a.jpg", 0.94f);
    ASSERT_TRUE(written.has_value()) << written.error().display();
    auto jpeg = test::decode_jpeg(dir / "a.jpg");
    EXPECT_EQ(jpeg.picture.width, 48);
    EXPECT_EQ(test::quadrant_layout(jpeg.picture), "BR/YG");
    EXPECT_EQ(test::parse_exif_tiff(*jpeg.exif_tiff()).orientation, 1);
}

// Three by two tiles of 64 pixels cover 192 by 128, but the canvas is 160 by 96. The last column
// therefore shows 32 pixels of its width and the last row 32 of its height. Misplaced, missing or
// uncropped tiles all change at least one layout or the size.
TEST(Converter, APictureAssembledFromTilesConvertsWhole) {
    test::TempDir dir;
    test::GridSpec grid;
    grid.tile.quadrants = true;
    grid.tile.width = grid.tile.height = 64;
    grid.columns = 3;
    grid.rows = 2;
    // The canvas cuts the last column and row of tiles short.
    grid.canvas_width = 160;
    grid.canvas_height = 96;
    test::write_grid_heic(dir / "grid.heic", grid);
    auto written = convert_heic_to_jpeg(dir / "grid.heic", dir / "grid.jpg", 0.94f);
    ASSERT_TRUE(written.has_value()) << written.error().display();
    auto jpeg = test::decode_jpeg(dir / "grid.jpg");
    // Both sizes are asserted because the loop below computes offsets from a width of 160 and a
    // height of 96; a smaller picture would be read past its end.
    ASSERT_EQ(jpeg.picture.width, 160);
    ASSERT_EQ(jpeg.picture.height, 96);
    // Each tile's quadrants, tile by tile.
    for (int ty = 0; ty < 2; ++ty)
        for (int tx = 0; tx < 3; ++tx) {
            SCOPED_TRACE("tile " + std::to_string(tx) + "," + std::to_string(ty));
            // The part of the tile the canvas holds.
            const int w = tx == 2 ? 32 : 64, h = ty == 1 ? 32 : 64;
            // Copies the visible part of one tile into a picture of its own, so that
            // quadrant_layout judges that tile without its neighbours.
            test::RgbPicture tile;
            tile.width = w;
            tile.height = h;
            for (int y = 0; y < h; ++y) {
                // Three bytes per pixel, rows of 160 pixels. For tile 2,1 and y 0 the offset is
                // (64 * 160 + 128) * 3 = 31104, the first byte of that tile's top-left pixel.
                const auto* row =
                    &jpeg.picture.pixels[(std::size_t(ty * 64 + y) * 160 + tx * 64) * 3];
                tile.pixels.insert(tile.pixels.end(), row, row + w * 3);
            }
            // A tile cut to its top-left quarter shows only red.
            const char* want = tx == 2 && ty == 1 ? "RR/RR"
                               : tx == 2          ? "RR/BB"
                               : ty == 1          ? "RG/RG"
                                                  : "RG/BY";
            // The layout is taken from the quarters of the cropped piece, not of the full tile. A
            // last-column piece is 32 by 64 and holds only the left half, red above blue, so it
            // reads RR/BB.
            EXPECT_EQ(test::quadrant_layout(tile), want);
        }
}

// The colour profile a JPEG viewer reads must make the JPEG's pixels show
// the colours the HEIC's pixels show through the HEIC's own description.
TEST(Converter, TheJpegShowsTheColoursOfTheHeicThroughItsColourProfile) {
    // Serves both as the profile embedded in the HEIC and as the reference that describes the nclx
    // Display P3 pixels.
    const std::vector<std::uint8_t> p3 = test::rgb_icc_profile(test::kDisplayP3);
    // Takes the space by value, so replacing the curve leaves the shared constants as they are.
    auto space = [](test::RgbSpace s, test::RgbSpace::Curve curve) {
        s.curve = curve;
        return s;
    };
    using Curve = test::RgbSpace::Curve;
    // A sky blue: Display P3 and sRGB read it visibly differently.
    constexpr std::array<std::uint8_t, 3> kSky = {100, 160, 230};
    // Each row gives the colour description in the HEIC and, separately, the space its pixels are
    // truly in. An empty source_space stands for sRGB, which is also how a JPEG without a profile
    // is read.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> icc;           // the HEIC's raw ICC profile
        // The rows show the order of the values: colour primaries, transfer curve, matrix, then
        // full range. Display P3 has 12 first, BT.2020 has 9, the linear curve is 8 in second
        // place, and false is limited range.
        std::optional<test::NclxSpec> nclx;      // its nclx description
        std::vector<std::uint8_t> source_space;  // the profile the HEIC's pixels are in
        bool jpeg_has_profile;
        std::array<std::uint8_t, 3> patch;
    } cases[] = {
        {"Display P3 ICC profile", p3, std::nullopt, p3, true, kSky},
        {"nclx Display P3", {}, test::NclxSpec{12, 13, 6, true}, p3, true, kSky},
        // The profile describes the colours; the nclx box beside it only
        // how YCbCr became RGB, here with BT.709's matrix in limited range.
        {"Display P3 ICC profile beside an nclx box", p3, test::NclxSpec{1, 13, 1, false}, p3, true,
         kSky},
        {"nclx sRGB", {}, test::NclxSpec{1, 13, 6, true}, {}, false, kSky},
        // The matrix and range only change how libheif turns YCbCr into RGB.
        {"nclx BT.709 with BT.709 matrix", {}, test::NclxSpec{1, 1, 1, true}, {}, false, kSky},
        {"nclx sRGB in limited range", {}, test::NclxSpec{1, 13, 6, false}, {}, false, kSky},
        // A colour inside sRGB: outside it, tiny differences in BT.2020 grow
        // large in sRGB's negative values.
        {"nclx BT.2020 with BT.709 curve",
         {},
         test::NclxSpec{9, 1, 9, true},
         test::rgb_icc_profile(space(test::kBt2020, Curve::Bt709)),
         true,
         {120, 140, 210}},
        {"nclx Display P3 linear",
         {},
         test::NclxSpec{12, 8, 6, true},
         test::rgb_icc_profile(space(test::kDisplayP3, Curve::Linear)),
         true,
         kSky},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::HeicSpec spec;
        spec.icc_profile = c.icc;
        spec.nclx = c.nclx;
        spec.patch = c.patch;
        test::write_heic(dir / "a.heic", spec);
        auto written = convert_heic_to_jpeg(dir / "a.heic", dir / "a.jpg", 0.94f);
        ASSERT_TRUE(written.has_value()) << written.error().display();
        auto jpeg = test::decode_jpeg(dir / "a.jpg");

        // A picture already in sRGB needs no profile, so none may be added. This also keeps the
        // JPEG's empty profile consistent with how to_srgb is used below.
        if (!c.jpeg_has_profile) {
            EXPECT_TRUE(jpeg.icc_profile.empty());
        } else {
            ASSERT_FALSE(jpeg.icc_profile.empty());
            // Compares what the profiles do to colours, not their bytes, because a profile made
            // from an nclx description may be encoded differently from the reference and still
            // mean the same.
            EXPECT_LT(test::largest_difference(jpeg.icc_profile, c.source_space), 1.0);
        }
        // When the HEIC brings its own ICC profile the test is stricter: the bytes must be
        // identical.
        if (!c.icc.empty()) {
            EXPECT_EQ(jpeg.icc_profile, c.icc) << "copied as it is";
        }

        const std::array<double, 3> stored = {double(spec.patch[0]), double(spec.patch[1]),
                                              double(spec.patch[2])};
        // The comparison takes place in sRGB. The stored patch goes through the source's space,
        // and the decoded JPEG pixels go through the JPEG's own profile. Pixels and profile can
        // thus each be right only in relation to the other, as in a viewer.
        const auto want = test::to_srgb(c.source_space, stored);
        const auto pixels = test::centre_colour(jpeg.picture);
        const auto got = test::to_srgb(jpeg.icc_profile, pixels);
        // The margin of 4 leaves room for the lossy coding and rounding on the way, while staying
        // below the 8 that a lost profile would cost.
        EXPECT_LE(test::channel_distance(want, got), 4.0)
            << "want " << want[0] << "," << want[1] << "," << want[2] << " got " << got[0] << ","
            << got[1] << "," << got[2] << " from " << pixels[0] << "," << pixels[1] << ","
            << pixels[2];
        // The patch must look different when its colour space is ignored;
        // otherwise this case could not tell a dropped profile.
        if (c.jpeg_has_profile) {
            EXPECT_GT(test::channel_distance(want, stored), 8.0);
        }
    }
}

// An 8-bit JPEG cannot carry PQ or HLG pictures through a profile; their
// pixels arrive converted to sRGB, with reference white as white.
TEST(Converter, HdrPicturesBecomeSrgbJpegsWithoutAProfile) {
    // Two HDR curves share one path through the test. The function in each row turns a signal
    // between 0 and 1 into light relative to reference white, computed apart from the converter.
    struct Case {
        const char* name;
        std::uint16_t transfer;
        double (*relative)(double);
    } cases[] = {{"PQ", 16, test::pq_relative}, {"HLG", 18, test::hlg_relative}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::HeicSpec spec;
        // The same primaries and matrix for both rows; only the transfer value differs, so a
        // failure in one row points at its curve.
        spec.nclx = test::NclxSpec{9, c.transfer, 9, true};
        spec.patch = {110, 110, 110};  // a grey: its sRGB value needs no gamut mapping
        test::write_heic(dir / "a.heic", spec);
        auto written = convert_heic_to_jpeg(dir / "a.heic", dir / "a.jpg", 0.94f);
        ASSERT_TRUE(written.has_value()) << written.error().display();
        auto jpeg = test::decode_jpeg(dir / "a.jpg");
        EXPECT_TRUE(jpeg.icc_profile.empty());
        // The stored 110 becomes the signal 110 / 255, about 0.431, then relative light, then an
        // sRGB value on the 0 to 255 scale. A converter that copied the pixels would return about
        // 110, which the next line makes sure is far from the expected value.
        const double want = test::srgb_encode(c.relative(110 / 255.0));
        ASSERT_GT(std::abs(want - 110), 8.0) << "the case must tell converted from copied";
        const auto got = test::centre_colour(jpeg.picture);
        // A grey must stay grey, so all three channels are held to the same number.
        for (double v : got) EXPECT_NEAR(v, want, 4.0);
    }
}

// A JPEG's colour profile must describe the components the JPEG holds:
// viewers reject a grey profile on three components, and a CMYK or Lab one
// on RGB pixels.
TEST(Converter, AColourProfileIsCopiedOnlyIntoAJpegWhoseComponentsItDescribes) {
    // The valid RGB profile is used whole, on the wrong kind of picture, and as the base of the
    // damaged one.
    const std::vector<std::uint8_t> p3 = test::rgb_icc_profile(test::kDisplayP3);
    // An ICC header takes 128 bytes. Keeping 200 leaves that header complete but loses most of
    // what follows, so a check of the header alone would accept it.
    const std::vector<std::uint8_t> cut_off(p3.begin(), p3.begin() + 200);
    const std::string garbage_text(300, 'k');
    const std::vector<std::uint8_t> garbage(garbage_text.begin(), garbage_text.end());
    // The component count depends on picture and profile together. A monochrome picture with a
    // grey profile becomes a JPEG of one component; the same picture with an RGB profile becomes
    // three, and the profile is dropped even so.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> profile;
        bool monochrome;
        int components;
        bool profile_copied;
    } cases[] = {
        {"a grey profile on a monochrome picture", test::grey_icc_profile(), true, 1, true},
        // A profile that does not describe the picture is dropped; the
        // colours stay.
        {"a grey profile on a colour picture", test::grey_icc_profile(), false, 3, false},
        {"an RGB profile on a monochrome picture", p3, true, 3, false},
        {"a CMYK profile", test::cmyk_icc_profile(), false, 3, false},
        {"a Lab profile", test::lab_icc_profile(), false, 3, false},
        {"a profile cut off after its header", cut_off, false, 3, false},
        {"bytes that are no profile", garbage, false, 3, false},
        {"an RGB profile", p3, false, 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::HeicSpec spec;
        spec.icc_profile = c.profile;
        spec.monochrome = c.monochrome;
        // A strongly coloured patch, so that pixels altered by a dropped or misapplied profile
        // would show up in the centre colour comparison.
        spec.patch = {40, 200, 90};
        test::write_heic(dir / "a.heic", spec);
        auto written = convert_heic_to_jpeg(dir / "a.heic", dir / "a.jpg", 0.94f);
        ASSERT_TRUE(written.has_value()) << written.error().display();
        EXPECT_EQ(*written, fsys::file_size(dir / "a.jpg"));
        auto jpeg = test::decode_jpeg(dir / "a.jpg");
        EXPECT_EQ(jpeg.components, c.components);
        if (c.profile_copied) {
            EXPECT_EQ(jpeg.icc_profile, c.profile);
            // Colour space names in an ICC header are four characters long, which is why RGB is
            // followed by a space. The check ties the name to the number of components.
            EXPECT_EQ(test::icc_header_colour_space(jpeg.icc_profile),
                      c.components == 1 ? "GRAY" : "RGB ");
        } else {
            EXPECT_TRUE(jpeg.icc_profile.empty())
                << test::icc_header_colour_space(jpeg.icc_profile);
        }
        // The whole picture, with the pixels libheif decoded.
        auto viewed = test::decode_heic_as_viewed(dir / "a.heic");
        EXPECT_EQ(jpeg.picture.width, 64);
        EXPECT_EQ(jpeg.picture.height, 48);
        // The corner mark is told by its colour, which a monochrome picture cannot show, so the
        // expected answer there is none.
        EXPECT_EQ(test::marked_corner(jpeg.picture), c.monochrome ? "none" : "top-left");
        // Dropping a profile must not touch the pixels: the centre has to match libheif's own
        // decode of the same file in each row.
        EXPECT_LT(
            test::channel_distance(test::centre_colour(jpeg.picture), test::centre_colour(viewed)),
            4.0);
    }
}

// A JPEG segment has room for 65519 bytes of profile after its headers. Of 150000 bytes, two
// segments take 131038 and a third takes the last 18962. Lost, repeated or misordered pieces would
// break the byte comparison.
TEST(Converter, AnIccProfileLargerThanOneSegmentArrivesByteForByte) {
    test::TempDir dir;
    test::HeicSpec spec;
    spec.icc_profile = test::padded_icc_profile(test::rgb_icc_profile(test::kDisplayP3), 150000);
    // Makes sure the padded profile really needs more than two segments before three are expected.
    ASSERT_GT(spec.icc_profile.size(), 2 * 65519u);
    test::write_heic(dir / "a.heic", spec);
    auto written = convert_heic_to_jpeg(dir / "a.heic", dir / "a.jpg", 0.94f);
    ASSERT_TRUE(written.has_value()) << written.error().display();
    auto jpeg = test::decode_jpeg(dir / "a.jpg");
    EXPECT_EQ(jpeg.icc_segments, 3u);
    EXPECT_EQ(jpeg.icc_profile, spec.icc_profile);
}

// Damages one good file in different ways. The error prefix depends on when the damage is noticed:
// failures on opening are read errors, while a fault found during decoding surfaces as a write
// error, since pixels are decoded as the JPEG is being written.
TEST(Converter, UnreadableSourcesFailAndLeaveNothingBehind) {
    test::TempDir dir;
    test::HeicSpec spec;
    spec.width = 256;
    spec.height = 192;
    spec.exif = iphone_tags();
    test::write_heic(dir / "good.heic", spec);
    const std::string good = test::read_file(dir / "good.heic");
    test::write_file(dir / "text.heic", "this is not a picture at all, only text\n");
    // The image data sits at the end of the file, after the boxes that
    // describe it. libheif checks those boxes against the file's size when
    // it opens the file, so a file cut anywhere fails to be read; image data
    // that is cut short inside a complete file fails while it is decoded.
    test::write_file(dir / "data-cut.heic", good.substr(0, good.size() - 200));
    test::write_file(dir / "header-cut.heic", good.substr(0, 40));
    std::string nal_cut = good;
    // Skips the four letters of the box type, which puts the position on the first byte of the
    // image data.
    const std::size_t payload = nal_cut.find("mdat") + 4;
    ASSERT_LT(payload + 4, nal_cut.size());
    // The first four bytes are the unit's length, highest byte first: 0, 0, 255, 255 gives 65535.
    // The explicit count of 4 is needed because a plain C string would end at the first zero byte.
    // Replacing four bytes with four keeps the file size, so the boxes still match it.
    nal_cut.replace(payload, 4, std::string("\0\0\xff\xff", 4));  // first unit claims 64 KiB
    test::write_file(dir / "nal-cut.heic", nal_cut);

    struct Case {
        const char* source;
        const char* prefix;
    } cases[] = {
        {"text.heic", "WIC failed to read source: "},
        {"missing.heic", "WIC failed to read source: "},
        {"header-cut.heic", "WIC failed to read source: "},
        {"data-cut.heic", "WIC failed to read source: "},
        {"nal-cut.heic", "WIC failed to write JPEG: WriteSource: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        auto dst = dir / (std::string(c.source) + ".jpg");
        auto r = convert_heic_to_jpeg(dir / c.source, dst, 0.94f);
        ASSERT_FALSE(r.has_value());
        const std::string text = r.error().display();
        // Searching backwards from position 0 can match only at the start, so this tests for the
        // prefix without scanning the rest.
        EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
        EXPECT_GT(text.size(), std::string(c.prefix).size()) << "the codec's message is missing";
        // libheif ends its messages in a new line, which is no part of ours.
        EXPECT_EQ(text.find_last_not_of(" \t\r\n") + 1, text.size()) << '"' << text << '"';
        expect_nothing_left(dst);
    }
}

// The fake refuses to create a file that exists, so this conversion can succeed only if the old
// part file is deleted before the stream is opened.
TEST(Converter, AStalePartFileIsRemovedFirst) {
    test::TempDir dir;
    auto dst = dir / "kv-stream-3.jpg";
    test::write_file(conversion_part_path(dst), "left over from a crash");
    FakeImageCodec codec;  // creates its output exclusively, like the real one
    auto r = convert_heic_to_jpeg(codec, dir / "in.heic", dst, 0.94f);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(test::read_file(dst), "fake-jpeg-bytes");
    EXPECT_FALSE(fsys::exists(conversion_part_path(dst)));
}

// Fails the codec at one step per row and checks three things: the error text, that no later step
// was tried, and that the output is gone.
TEST(Converter, EachFailingCodecStepGivesItsErrorAndRemovesThePartFile) {
    struct Case {
        FakeStep step;
        const char* display;
        // The step name the fake recorded last. Several failures share one: a new frame can fail
        // outright, come without a frame, or come without options, and all three stop at the same
        // step with different texts.
        const char* last_step;
    } cases[] = {
        {FakeStep::Factory, "WIC failed to read source: WIC factory: boom", "factory"},
        {FakeStep::DecoderNoCodec,
         "HEIF codec not installed (install Microsoft HEIF Image Extension)", "decoder"},
        {FakeStep::Decoder, "WIC failed to read source: boom", "decoder"},
        {FakeStep::Frame, "WIC failed to read source: GetFrame: boom", "frame"},
        {FakeStep::Stream, "WIC failed to write JPEG: CreateStream: boom", "stream"},
        {FakeStep::StreamFile, "WIC failed to write JPEG: Stream init: boom", "stream file"},
        {FakeStep::Encoder, "WIC failed to write JPEG: CreateEncoder: boom", "encoder"},
        {FakeStep::EncoderInit, "WIC failed to write JPEG: Encoder init: boom", "encoder init"},
        {FakeStep::NewFrame, "WIC failed to write JPEG: CreateNewFrame: boom", "new frame"},
        {FakeStep::NewFrameNoFrame, "WIC failed to write JPEG: frame_encode null", "new frame"},
        {FakeStep::NewFrameNoOptions, "WIC failed to write JPEG: property_bag null", "new frame"},
        {FakeStep::Quality, "WIC failed to write JPEG: set ImageQuality: boom", "quality"},
        {FakeStep::FrameInit, "WIC failed to write JPEG: Frame init: boom", "frame init"},
        {FakeStep::Pixels, "WIC failed to write JPEG: WriteSource: boom", "pixels"},
        {FakeStep::FrameCommit, "WIC failed to write JPEG: frame Commit: boom", "frame commit"},
        {FakeStep::EncoderCommit, "WIC failed to write JPEG: encoder Commit: boom",
         "encoder commit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        test::TempDir dir;
        auto dst = dir / "kv-stream-0.jpg";
        FakeCodecScript script;
        // Rows whose text lacks the word boom are failures reported as a missing result, for which
        // the converter supplies its own wording.
        script.fail_at = c.step;
        script.message = "boom";
        FakeImageCodec codec(script);
        auto r = convert_heic_to_jpeg(codec, dir / "in.heic", dst, 0.94f);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), c.display);
        auto steps = codec.steps();
        ASSERT_FALSE(steps.empty());
        EXPECT_EQ(steps.back(), c.last_step);
        expect_nothing_left(dst);
    }
}

// Pins down the whole sequence of a successful run. Quality comes before frame init because the
// options are handed over there, metadata follows once the frame is ready, and the frame is
// committed before the encoder.
TEST(Converter, TheCodecStepsRunInTheirFixedOrder) {
    test::TempDir dir;
    FakeImageCodec codec;
    ASSERT_TRUE(convert_heic_to_jpeg(codec, dir / "in.heic", dir / "out.jpg", 0.94f).has_value());
    EXPECT_EQ(codec.steps(), (std::vector<std::string>{
                                 "factory", "decoder", "frame", "stream", "stream file", "encoder",
                                 "encoder init", "new frame", "quality", "frame init", "metadata",
                                 "pixels", "frame commit", "encoder commit"}));
    EXPECT_EQ(codec.sources(), std::vector<fsys::path>{dir / "in.heic"});
    // The codec is given the part path, not the destination, so a half-written file never appears
    // under the final name.
    EXPECT_EQ(codec.outputs(), std::vector<fsys::path>{dir / "out.jpg.part"});
}

// Metadata is optional to the result: whether it cannot be read, written or copied, the JPEG must
// still be complete and the problem only logged.
TEST(Converter, MetadataProblemsOnlyWarn) {
    struct Case {
        const char* name;
        // Each row sets exactly one of these, so a warning can be traced to a single cause.
        bool no_reader, no_writer, copy_fails;
        const char* warning;
        bool with_error_field;
    } cases[] = {
        {"frame without reader", true, false, false, kNoBlockWarning, false},
        {"encoder without writer", false, true, false, kNoBlockWarning, false},
        {"copy refused", false, false, true, kCopyFailedWarning, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        FakeCodecScript script;
        script.frame_without_metadata_reader = c.no_reader;
        script.encoder_without_metadata_writer = c.no_writer;
        script.metadata_copy_fails = c.copy_fails;
        // Set in each row, though only the refused copy is expected to report it. The other two
        // rows check that no error field is attached when there was no copy attempt to fail.
        script.metadata_error = "Exif block too large";
        FakeImageCodec codec(script);
        test::LogCapture log;
        auto r = convert_heic_to_jpeg(codec, dir / "in.heic", dir / "out.jpg", 0.94f);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(test::read_file(dir / "out.jpg"), "fake-jpeg-bytes");
        auto warnings = log.with_message(c.warning);
        ASSERT_EQ(warnings.size(), 1u);
        // Together with the check above, this shows that the other warning was not logged as well.
        EXPECT_EQ(metadata_warnings(log), 1u);
        EXPECT_EQ(warnings[0].level, log::Level::Warn);
        EXPECT_EQ(warnings[0].target, kConverterLogTarget);
        if (c.with_error_field) {
            ASSERT_NE(warnings[0].field("error"), nullptr);
            EXPECT_EQ(*warnings[0].field("error"), "Exif block too large");
        } else {
            EXPECT_TRUE(warnings[0].fields.empty());
        }
    }
}

// The blocks go in as Exif then XMP and must reach the writer in that order, neither merged nor
// dropped. The first is checked by its bytes and the second by its kind.
TEST(Converter, TheFramesMetadataBlocksReachTheWriter) {
    test::TempDir dir;
    FakeCodecScript script;
    script.metadata = {{image::MetadataBlock::Kind::Exif, {'I', 'I', 42, 0}},
                       {image::MetadataBlock::Kind::Xmp, {'<', 'x', '/', '>'}}};
    FakeImageCodec codec(script);
    ASSERT_TRUE(convert_heic_to_jpeg(codec, dir / "in.heic", dir / "out.jpg", 0.94f).has_value());
    auto copied = codec.copied_metadata();
    ASSERT_EQ(copied.size(), 2u);
    EXPECT_EQ(copied[0].bytes, script.metadata[0].bytes);
    EXPECT_EQ(copied[1].kind, image::MetadataBlock::Kind::Xmp);
}

// One codec collects the qualities of five conversions in a row: 1.5 becomes 1, -1 becomes 0, and
// values inside the range or on its ends pass unchanged, which is why exact comparison works. The
// runs also share a destination, so each later one replaces the earlier file.
TEST(Converter, QualityIsClampedToZeroThroughOne) {
    test::TempDir dir;
    FakeImageCodec codec;
    for (float q : {1.5f, -1.0f, 0.94f, 0.0f, 1.0f})
        ASSERT_TRUE(convert_heic_to_jpeg(codec, dir / "in.heic", dir / "out.jpg", q).has_value());
    EXPECT_EQ(codec.qualities(), (std::vector<float>{1.0f, 0.0f, 0.94f, 0.0f, 1.0f}));
}

// The old file is much longer than the new one. A size taken too early would be 10000 instead of
// 8, and overwriting without truncating would leave old bytes behind the new text.
TEST(Converter, AnExistingDestinationIsReplacedAndTheSizeIsTheNewFiles) {
    test::TempDir dir;
    auto dst = dir / "out.jpg";
    test::write_file(dst, std::string(10000, 'x'));
    FakeCodecScript script;
    script.output = "new jpeg";
    FakeImageCodec codec(script);
    auto r = convert_heic_to_jpeg(codec, dir / "in.heic", dst, 0.94f);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 8u);
    EXPECT_EQ(test::read_file(dst), "new jpeg");
}

// Two failures at opposite ends of the conversion give different kinds: not being able to create
// the part file is a write error, while not being able to move the finished one into place is an
// Io error.
TEST(Converter, FileSystemFailuresAnswerIo) {
    test::TempDir dir;
    FakeImageCodec codec;

    // No folder is made: the part file cannot be made below a regular file,
    // and nothing is left there.
    test::write_file(dir / "file", "x");
    // The parent of the destination is a regular file, so the part path beside it cannot be
    // created either and the system answers that it is not a directory.
    auto below_file = convert_heic_to_jpeg(codec, dir / "in.heic", dir / "file" / "out.jpg", 0.9f);
    ASSERT_FALSE(below_file.has_value());
    EXPECT_EQ(below_file.error().kind, ConvertError::Kind::Write);
    EXPECT_EQ(below_file.error().display(),
              "WIC failed to write JPEG: Stream init: Not a directory (os error 20)");
    EXPECT_EQ(test::read_file(dir / "file"), "x");

    // A folder in the destination's place cannot be replaced; the complete
    // part file stays.
    fsys::create_directories(dir / "taken.jpg" / "inner");
    auto onto_folder = convert_heic_to_jpeg(codec, dir / "in.heic", dir / "taken.jpg", 0.9f);
    ASSERT_FALSE(onto_folder.has_value());
    EXPECT_EQ(onto_folder.error().kind, ConvertError::Kind::Io);
    // The original errno is kept in the error. On POSIX systems, renaming a file onto a folder
    // gives EISDIR.
    EXPECT_EQ(onto_folder.error().io.code, EISDIR);
    EXPECT_EQ(test::read_file(conversion_part_path(dir / "taken.jpg")), "fake-jpeg-bytes");
    EXPECT_TRUE(fsys::is_directory(dir / "taken.jpg" / "inner"));
}

// Fixes the exact wording of each kind of error, made directly without a conversion. The system
// error shows both the text and the number of its errno.
TEST(Converter, ErrorTexts) {
    EXPECT_EQ(ConvertError::missing_heif_codec().display(),
              "HEIF codec not installed (install Microsoft HEIF Image Extension)");
    EXPECT_EQ(ConvertError::read("x").display(), "WIC failed to read source: x");
    EXPECT_EQ(ConvertError::write("y").display(), "WIC failed to write JPEG: y");
    EXPECT_EQ(ConvertError::from_io(io_error_from_errno(ENOSPC)).display(),
              "io: No space left on device (os error 28)");
}

}  // namespace
}  // namespace kv
