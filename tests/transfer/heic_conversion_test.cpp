// Whole transfers with conversion on, of the pictures that used to defeat
// it: a tiny file declaring a vast canvas and a deep mirrored photo. The
// refused one is named among the failed
// files and placed nowhere, the others are placed whole and recorded, and
// later runs try only the refused one again.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "codec/converter_process.h"
#include "codec/fixtures/heif_item_fixtures.h"
#include "codec/fixtures/image_fixtures.h"
#include "transfer/harness.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::fake_file;
using test::FakeWalk;
using test::Harness;
using test::TransferSetup;

TEST(HeicConversionTransfer, ABombIsFailedAndPlacedNowhereWhileAMirroredPhotoArrivesUpright) {
    Harness h;
    test::GridSpec bomb;
    bomb.tile.width = bomb.tile.height = 512;
    bomb.columns = bomb.rows = 59;
    bomb.canvas_width = bomb.canvas_height = 30000;
    test::write_grid_heic(h / "bomb.heic", bomb);
    test::HeicSpec mirrored;
    mirrored.quadrants = true;
    mirrored.bit_depth = 10;
    mirrored.transform = 7;
    test::write_heic(h / "mirrored.heic", mirrored);
    test::HeicSpec plain;
    test::write_heic(h / "plain.heic", plain);

    const std::vector<test::FakeFile> roll = {
        fake_file("GRID_BOMB_30000.HEIC", "DCIM/100APPLE", test::read_file(h / "bomb.heic")),
        fake_file("IMG_0002.HEIC", "DCIM/100APPLE", test::read_file(h / "mirrored.heic")),
        fake_file("IMG_0003.HEIC", "DCIM/100APPLE", test::read_file(h / "plain.heic")),
    };
    const auto dest = h / "Photos";
    TransferSetup setup;
    setup.convert_heic = true;

    FakeWalk first(roll);
    const auto out = h.transfer(first, dest, setup);
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(out.result->completed, 2u);
    ASSERT_EQ(out.result->failed.size(), 1u);
    EXPECT_EQ(out.result->failed[0].filename, "GRID_BOMB_30000.HEIC");
    EXPECT_EQ(out.result->failed[0].error,
              "codec: HEIC convert: WIC failed to read source: GetFrame: picture too large to "
              "convert: 30000 x 30000 pixels, more than the 268435456 allowed");
    EXPECT_EQ(test::files_under(dest), (std::vector<std::string>{"IMG_0002.JPG", "IMG_0003.JPG"}));

    const auto turned = test::decode_jpeg(dest / "IMG_0002.JPG");
    EXPECT_EQ(turned.picture.width, 48);
    EXPECT_EQ(turned.picture.height, 64);
    EXPECT_EQ(test::quadrant_layout(turned.picture), "YG/BR");
    const auto plain_jpeg = test::decode_jpeg(dest / "IMG_0003.JPG");
    EXPECT_EQ(plain_jpeg.picture.width, 64);
    EXPECT_EQ(test::marked_corner(plain_jpeg.picture), "top-left");

    auto rows = h.ledger();
    std::vector<std::string> recorded;
    for (const auto& row : rows) recorded.push_back(row.filename);
    std::sort(recorded.begin(), recorded.end());
    EXPECT_EQ(recorded, (std::vector<std::string>{"IMG_0002.HEIC", "IMG_0003.HEIC"}));

    // The refused photo is tried again, and refused again; nothing else moves.
    FakeWalk second(roll);
    const auto again = h.transfer(second, dest, setup);
    ASSERT_TRUE(again.result.has_value());
    EXPECT_EQ(again.result->completed, 0u);
    EXPECT_EQ(again.result->skipped, 2u);
    ASSERT_EQ(again.result->failed.size(), 1u);
    EXPECT_EQ(again.result->failed[0].filename, "GRID_BOMB_30000.HEIC");
    EXPECT_EQ(again.calls.downloaded, 1u);
    EXPECT_EQ(test::files_under(dest), (std::vector<std::string>{"IMG_0002.JPG", "IMG_0003.JPG"}));
    EXPECT_EQ(h.ledger().size(), 2u);
}

// Each way a converter process can fail fails its photo alone, with its
// reason among the failed files, nothing placed and no row; the sound photo
// beside them arrives. Among them, files that only the converter process's
// normal limit stops.
TEST(HeicConversionTransfer, AConverterProcessThatFailsFailsItsPhotoAlone) {
    const bool limits_hold = kConverterLimitHolds;
    Harness h;
    for (const char* name : {"crash", "hang"}) fs::create_symlink(KV_CONVERTER_STANDIN, h / name);
    test::write_heic(h / "sound.heic", {});
    test::HeicSpec large;
    large.width = 2048;
    large.height = 1536;
    test::write_heic(h / "large.heic", large);

    struct Case {
        const char* file;
        std::string content;  // tells the conversion below which converter to start
        const char* error;
    };
    std::vector<Case> cases = {
        {"IMG_0002.HEIC", "crash",
         "codec: HEIC convert: the converter crashed: SIGSEGV (Segmentation fault)"},
        {"IMG_0003.HEIC", "hang",
         "codec: HEIC convert: the converter did not answer within 300 ms"},
    };
    if (limits_hold)
        cases.push_back({"IMG_0004.HEIC", test::read_file(h / "large.heic"),
                         "codec: HEIC convert: the photo needs more memory than a conversion may "
                         "use"});
    // Files libheif itself would take gigabytes reading: the converter
    // process's own limit, from their shares, fails them.
    const std::vector<test::HeicDecodeCase> reading = test::heic_reading_cases();
    if (limits_hold)
        for (const test::HeicDecodeCase& c : reading) {
            test::write_heif_file(h / c.file_name, c.file);
            cases.push_back({c.file_name.c_str(), test::read_file(h / c.file_name),
                             "codec: HEIC convert: the photo needs more memory than a conversion "
                             "may use"});
        }
    std::vector<test::FakeFile> roll = {
        fake_file("IMG_0001.HEIC", "DCIM/100APPLE", test::read_file(h / "sound.heic"))};
    for (const Case& c : cases) roll.push_back(fake_file(c.file, "DCIM/100APPLE", c.content));

    TransferSetup setup;
    setup.convert_heic = true;
    setup.ops.convert_heic =
        [&](const fs::path& src, const fs::path& dst, float quality,
            const std::atomic<bool>& stop) -> Expected<std::uint64_t, std::string> {
        ConverterProcessOptions options;
        options.stop = &stop;
        const std::string content = test::read_file(src);
        if (content == "crash" || content == "hang") options.program = h / content;
        options.answer_within = std::chrono::milliseconds(content == "hang" ? 300 : 60000);
        // Room for the libraries, not for the large photo decoded.
        if (content == test::read_file(h / "large.heic"))
            options.limit_bytes = std::uint64_t{24} << 20;
        auto r = convert_heic_in_process(src, dst, quality, options);
        if (!r) return fail(r.error().display());
        return *r;
    };
    const auto dest = h / "Photos";
    FakeWalk walk(roll);
    const auto out = h.transfer(walk, dest, setup);
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(out.result->completed, 1u);
    std::map<std::string, std::string> failed;
    for (const auto& f : out.result->failed) failed[f.filename] = f.error;
    std::map<std::string, std::string> expected;
    for (const Case& c : cases) expected[c.file] = c.error;
    EXPECT_EQ(failed, expected);
    EXPECT_EQ(test::files_under(dest), (std::vector<std::string>{"IMG_0001.JPG"}));
    const auto rows = h.ledger();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].filename, "IMG_0001.HEIC");
    EXPECT_TRUE(test::run_folders_in(dest).empty());
}

}  // namespace
}  // namespace kv
