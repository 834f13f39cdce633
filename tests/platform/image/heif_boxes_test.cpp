// Reading from a HEIF file's boxes whether libheif turns or mirrors the
// primary image: on files libheif's own encoder wrote, on box layouts it
// does not write but other writers may, and on broken files from a device.
#include "platform/image/heif_boxes.h"

#include <gtest/gtest.h>

#include <set>

#include "codec/fixtures/image_fixtures.h"
#include "platform/image/heif_transform_builders.h"
#include "support/support.h"

namespace kv::image {
namespace {

namespace fsys = std::filesystem;

using test::Bytes;
using test::join;
using test::make_box;
using test::mirror;
using test::rotate;

// The contents of the file's top-level `meta` box, found by hand.
Bytes meta_of(const std::string& file) {
    const Bytes bytes(file.begin(), file.end());
    // The boxes' positions count from the start of the whole vector, so they index the file
    // directly. Skipping the 8 bytes of size and type leaves contents that begin with version and
    // flags, the same form as the vectors built by hand below.
    const auto top = test::raw_boxes(bytes, 0, bytes.size());
    const test::RawBox& meta = test::find_box(top, "meta");
    return Bytes(bytes.begin() + meta.at + 8, bytes.begin() + meta.at + meta.size);
}

// What libheif's encoder writes for each Exif orientation, read back from the
// file's boxes: whether decoding turns or mirrors the picture, and the
// transforms in the order they apply.
TEST(HeifBoxes, TheTransformLibheifWroteIsFoundOnThePrimaryItem) {
    // The rotation counts quarter turns anticlockwise. Orientation 6 needs 90 degrees clockwise,
    // which is three of them, and orientation 8 needs one.
    const HeifTransform turn = rotate(3), left_right = mirror(1), top_bottom = mirror(0);
    struct Case {
        int orientation;  // as an Exif orientation value
        bool transformed, mirrored;
        // The order matters. For orientation 5 in a picture of height H, the turn takes pixel (x,
        // y) to (H-1-y, x) and the left-right mirror takes that to (y, x), a flip about the
        // diagonal. The same mirror applied before the turn would give orientation 7 instead.
        std::vector<HeifTransform> transforms;
    } cases[] = {{1, false, false, {}},
                 {2, true, true, {left_right}},
                 {3, true, false, {rotate(2)}},
                 {4, true, true, {top_bottom}},
                 {5, true, true, {turn, left_right}},
                 {6, true, false, {turn}},
                 {7, true, true, {turn, top_bottom}},
                 {8, true, false, {rotate(1)}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.orientation);
        test::TempDir dir;
        test::HeicSpec spec;
        spec.transform = c.orientation;
        test::write_heic(dir / "a.heic", spec);
        auto found = heif_primary_item_is_transformed(dir / "a.heic");
        ASSERT_TRUE(found.has_value()) << found.error();
        EXPECT_EQ(*found, c.transformed);
        // The second reader gives the whole list where the first gives only yes or no, and both
        // must agree on the same file. Orientations 3, 6 and 8 are transformed without being
        // mirrored.
        auto item = read_heif_primary_item(dir / "a.heic");
        ASSERT_TRUE(item.has_value()) << item.error();
        EXPECT_EQ(item->transforms, c.transforms);
        EXPECT_EQ(item->mirrored(), c.mirrored);
        // The product is compared and not the sides, so the check holds whether the canvas is
        // taken as 64 x 48 or 48 x 64.
        EXPECT_EQ(item->largest_canvas().pixels(), 64u * 48u);
    }
}

TEST(HeifBoxes, LayoutsOtherWritersUseAreRead) {
    const Bytes irot_270 = make_box("irot", {3});
    const Bytes irot_none = make_box("irot", {0});
    const Bytes ispe = make_box("ispe", join({{0, 0, 0, 0}, {0, 0, 0, 64}, {0, 0, 0, 48}}));
    // Associations name properties by their place in this box, counted from 1: the size is 1, the
    // empty rotation 2 and the 270 degree rotation 3. Reordering them changes what every case
    // below means. In the one-byte form the top bit marks a property as essential, so 0x83 is
    // property 3, and 0x7f is property 127, far past the end.
    const Bytes ipco = make_box("ipco", join({ispe, irot_none, irot_270}));
    struct Case {
        const char* name;
        // The contents of a meta box without its header, so each one begins with four bytes of
        // version and flags.
        Bytes meta;
        bool transformed;
    } cases[] = {
        // 32-bit item ids (version 1) and 15-bit property indexes (flag 1),
        // with the essential bit set on the rotation.
        {"wide ids and indexes",
         join({{0, 0, 0, 0},
               make_box("pitm", {1, 0, 0, 0, 0, 1, 0, 7}),
               make_box("iprp",
                        join({ipco, make_box("ipma", join({{1, 0, 0, 1},
                                                           {0, 0, 0, 2},
                                                           // item 5: the rotation, not primary
                                                           {0, 1, 0, 5, 1, 0x80, 3},
                                                           // item 0x10007: size only
                                                           {0, 1, 0, 7, 1, 0x00, 1}}))}))}),
         false},
        {"wide ids and indexes, primary rotated",
         join(
             {{0, 0, 0, 0},
              make_box("pitm", {1, 0, 0, 0, 0, 1, 0, 7}),
              make_box("iprp",
                       join({ipco, make_box("ipma", join({{1, 0, 0, 1},
                                                          {0, 0, 0, 1},
                                                          {0, 1, 0, 7, 2, 0x00, 1, 0x80, 3}}))}))}),
         true},
        // An irot of angle 0 turns nothing.
        {"rotation by nothing",
         join({{0, 0, 0, 0},
               make_box("pitm", {0, 0, 0, 0, 0, 1}),
               make_box("iprp",
                        join({ipco, make_box("ipma", {0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 2, 1, 2})}))}),
         false},
        // Associations may come in more than one ipma box.
        {"second ipma box",
         join(
             {{0, 0, 0, 0},
              make_box("pitm", {0, 0, 0, 0, 0, 1}),
              make_box("iprp", join({ipco, make_box("ipma", {0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1, 1}),
                                     make_box("ipma", {0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1, 0x83})}))}),
         true},
        // A property index past the ipco is ignored, not followed.
        {"index past the properties",
         join({{0, 0, 0, 0},
               make_box("pitm", {0, 0, 0, 0, 0, 1}),
               make_box("iprp",
                        join({ipco, make_box("ipma", {0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1, 0x7f})}))}),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = heif_meta_has_primary_transform(c.meta);
        ASSERT_TRUE(found.has_value()) << found.error();
        EXPECT_EQ(*found, c.transformed);
    }
}

// The order is the associations', not a fixed one.
TEST(HeifBoxes, ThePrimaryItemsTransformsAreReadInTheOrderTheyApply) {
    // The three properties are stored as mirror, rotation, crop, while the association list below
    // reads 0x83, 0x81, 0x82: crop, mirror, rotation. A reader that followed the storage order
    // would fail the checks on the list's entries.
    const Bytes ipco =
        make_box("ipco", join({make_box("imir", {0}), make_box("irot", {1}),
                               make_box("clap", join({{0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 6},
                                                      {0, 0, 0, 1, 0xff, 0xff, 0xff, 0xfe},
                                                      {0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 2}}))}));
    const Bytes meta =
        join({{0, 0, 0, 0},
              make_box("pitm", {0, 0, 0, 0, 0, 1}),
              make_box("iprp", join({ipco, make_box("ipma", {0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 3, 0x83,
                                                             0x81, 0x82})}))});
    auto item = heif_meta_primary_item(meta);
    ASSERT_TRUE(item.has_value()) << item.error();
    // This must stop the test on a wrong count, since the entries are then indexed directly.
    ASSERT_EQ(item->transforms.size(), 3u);
    const HeifTransform& clap = item->transforms[0];
    EXPECT_EQ(clap.kind, HeifTransform::Kind::Crop);
    EXPECT_EQ(clap.width_n, 8u);
    EXPECT_EQ(clap.height_n, 6u);
    // Offsets are signed and sizes are not: the bytes ff ff ff fe are -2 here. The vertical offset
    // is the fraction 3/2, so numerator and denominator are kept apart and not rounded.
    EXPECT_EQ(clap.horizontal_offset_n, -2);
    EXPECT_EQ(clap.vertical_offset_n, 3);
    EXPECT_EQ(clap.vertical_offset_d, 2u);
    EXPECT_EQ(item->transforms[1], mirror(0));
    EXPECT_EQ(item->transforms[2].kind, HeifTransform::Kind::Rotate);
    EXPECT_EQ(item->transforms[2].quarter_turns, 1);
}

// A derived picture is allocated at the size its own data gives, which its
// `ispe` need not match.
TEST(HeifBoxes, ADerivedPicturesCanvasIsReadFromItsOwnData) {
    test::TempDir dir;
    test::GridSpec grid;
    grid.tile.width = grid.tile.height = 64;
    grid.columns = 3;
    grid.rows = 2;
    // Three by two tiles of 64 pixels cover 192 x 128, and the canvas takes 160 x 96 of that. The
    // declared size of 8 x 8 is wrong on purpose, so the last check shows that a small declaration
    // does not hide the larger canvas.
    grid.canvas_width = 160;
    grid.canvas_height = 96;
    grid.ispe_width = grid.ispe_height = 8;
    test::write_grid_heic(dir / "grid.heic", grid);
    auto item = read_heif_primary_item(dir / "grid.heic");
    ASSERT_TRUE(item.has_value()) << item.error();
    EXPECT_EQ(item->item_type, 0x67726964u);  // 'grid'
    EXPECT_EQ(item->canvas, (HeifSize{160, 96}));
    EXPECT_EQ(item->ispe, (HeifSize{8, 8}));
    EXPECT_EQ(item->largest_canvas(), (HeifSize{160, 96}));

    // Elsewhere in the file, with 32-bit sizes; and an overlay.
    const Bytes iinf =
        make_box("iinf", join({{0, 0, 0, 0, 0, 1},
                               make_box("infe", {2, 0, 0, 0, 0, 9, 0, 0, 'g', 'r', 'i', 'd', 0})}));
    auto meta_with = [&](const Bytes& iloc, const Bytes& type) {
        Bytes typed = iinf;
        // The type is the four bytes before the one zero byte that ends the empty item name, hence
        // the 5. It is overwritten in place, so a new type must also be four bytes long or the box
        // size would no longer fit.
        std::copy(type.begin(), type.end(), typed.end() - 5);
        return join({{0, 0, 0, 0}, make_box("pitm", {0, 0, 0, 0, 0, 9}), typed, iloc});
    };
    // iloc version 0: offset and length 4 bytes, no base: item 9 at 100.
    const Bytes in_file = make_box(
        "iloc", {0, 0, 0, 0, 0x44, 0x00, 0, 1, 0, 9, 0, 0, 0, 1, 0, 0, 0, 100, 0, 0, 0, 12});
    // Flag 1 selects 32-bit sizes. After the row and column counts, each stored less one, come 00
    // 01 00 00 for a width of 65536 and 00 00 75 30 for a height of 30000. A 16-bit reading would
    // give other numbers.
    const Bytes grid_data = {0, 1, 0, 1, 0, 1, 0, 0, 0, 0, 0x75, 0x30};
    // Without the flag the sizes have 16 bits. They follow version, flags and eight bytes of fill
    // colour: ff ff is 65535 and 30 00 is 12288.
    const Bytes overlay_data = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0x30, 0x00, 0, 0};
    auto reader_of = [](const Bytes& data) {
        // Stands in for a file that holds the data at offset 100 and nothing else. The data is
        // captured by value because the returned reader is used after this call ends.
        return [data](std::uint64_t offset, std::uint8_t* into, std::size_t n) {
            // The first test keeps the subtraction in the second from wrapping round for offsets
            // below 100.
            if (offset < 100 || offset - 100 + n > data.size()) return false;
            std::copy_n(data.begin() + (offset - 100), n, into);
            return true;
        };
    };
    auto g = heif_meta_primary_item(meta_with(in_file, {'g', 'r', 'i', 'd'}), reader_of(grid_data));
    ASSERT_TRUE(g.has_value()) << g.error();
    EXPECT_EQ(g->canvas, (HeifSize{65536, 30000}));
    auto o =
        heif_meta_primary_item(meta_with(make_box("iloc", {0, 0, 0, 0, 0x44, 0x00, 0, 1, 0, 9, 0, 0,
                                                           0, 1, 0, 0, 0,    100,  0, 0, 0, 16}),
                                         {'i', 'o', 'v', 'l'}),
                               reader_of(overlay_data));
    ASSERT_TRUE(o.has_value()) << o.error();
    EXPECT_EQ(o->canvas, (HeifSize{65535, 12288}));

    // A canvas that cannot be read is refused, not guessed.
    struct Broken {
        const char* name;
        Bytes meta;
        // Nine of the twelve grid bytes hold the width but only the first byte of the height. In
        // the last case the location gives construction method 2, so 100 is an offset into another
        // item. The bytes at 100 would read well as a grid, and a reader that ignored the method
        // would accept them.
        Bytes data;
    } broken[] = {
        {"data shorter than its sizes", meta_with(in_file, {'g', 'r', 'i', 'd'}),
         Bytes(grid_data.begin(), grid_data.begin() + 9)},
        {"no location", meta_with({}, {'g', 'r', 'i', 'd'}), grid_data},
        {"data in another item",
         meta_with(make_box("iloc", {1, 0, 0, 0, 0x44, 0x00, 0, 1,   0, 9, 0, 2,
                                     0, 0, 0, 1, 0,    0,    0, 100, 0, 0, 0, 12}),
                   {'g', 'r', 'i', 'd'}),
         grid_data},
    };
    for (const auto& b : broken) {
        SCOPED_TRACE(b.name);
        auto r = heif_meta_primary_item(b.meta, reader_of(b.data));
        EXPECT_FALSE(r.has_value());
    }
}

TEST(HeifBoxes, BrokenBoxesAreRefusedWithoutReadingPastThem) {
    const Bytes ipco = make_box("ipco", make_box("irot", {1}));
    struct Case {
        const char* name;
        // Each case breaks one length or count: 0x03e8 claims 1000 entries where one is present,
        // 200 associations are claimed where one follows, and the child gives its size as 4096.
        // The short pitm has version 1, which needs a four-byte id, but holds two bytes.
        Bytes meta;
    } cases[] = {
        {"no primary item", join({{0, 0, 0, 0}, make_box("iprp", ipco)})},
        {"ipma claims more entries than it holds",
         join({{0, 0, 0, 0},
               make_box("pitm", {0, 0, 0, 0, 0, 1}),
               make_box("iprp", join({ipco, make_box("ipma", {0, 0, 0, 0, 0, 0, 0x03, 0xe8, 0, 1, 1,
                                                              1})}))})},
        {"entry claims more associations than it holds",
         join({{0, 0, 0, 0},
               make_box("pitm", {0, 0, 0, 0, 0, 1}),
               make_box("iprp",
                        join({ipco, make_box("ipma", {0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 200, 1})}))})},
        {"child larger than its parent",
         join({{0, 0, 0, 0}, {0, 0, 0x10, 0, 'p', 'i', 't', 'm', 0, 0, 0, 0, 0, 1}})},
        {"short pitm", join({{0, 0, 0, 0}, make_box("pitm", {1, 0, 0, 0, 0, 1})})},
        {"nothing at all", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = heif_meta_has_primary_transform(c.meta);
        // The value is streamed only when the assertion fails, and then there is one to print.
        ASSERT_FALSE(found.has_value()) << *found;
        EXPECT_FALSE(found.error().empty());
    }
}

// With every field zero bytes wide an extent takes no byte of the box, so a
// few kilobytes could claim billions of extents: both readers refuse such a
// location box instead of building them.
TEST(HeifBoxes, ALocationBoxClaimingExtentsItCannotHoldIsRefused) {
    constexpr std::uint32_t items = 200;  // each claims 65,535 extents
    // Version 2 has 32-bit item counts and ids, and the two zero bytes after the flags set all
    // field widths to zero. Each item then takes ten bytes, so 2,000 bytes claim 200 x 65,535 =
    // 13,107,000 extents. The count is written as one byte, so it cannot go above 255 without
    // changing this list.
    Bytes body = {2, 0, 0, 0, 0x00, 0x00, 0, 0, 0, items};
    for (std::uint32_t id = 1; id <= items; ++id) {
        const Bytes item = {static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
                            static_cast<std::uint8_t>(id >> 8),  static_cast<std::uint8_t>(id),
                            0, 0, 0, 0, 0xff, 0xff};
        body.insert(body.end(), item.begin(), item.end());
    }
    const Bytes meta = join(
        {{0, 0, 0, 0},
         make_box("pitm", {0, 0, 0, 0, 0, 1}),
         make_box("iinf", join({{0, 0, 0, 0, 0, 1},
                                make_box("infe", {2, 0, 0, 0, 0, 1, 0, 0, 'g', 'r', 'i', 'd', 0})})),
         make_box("iloc", body)});
    // This reader supplies nothing, so a refusal could also come from missing grid data. The
    // checks for "iloc" in the message make sure that it was the location box that was refused.
    const auto no_data = [](std::uint64_t, std::uint8_t*, std::size_t) { return false; };
    auto item = heif_meta_primary_item(meta, no_data);
    ASSERT_FALSE(item.has_value());
    EXPECT_NE(item.error().find("iloc"), std::string::npos) << item.error();
    auto plan = heif_meta_decode_plan(meta, no_data);
    ASSERT_FALSE(plan.has_value());
    EXPECT_NE(plan.error().find("iloc"), std::string::npos) << plan.error();
}

TEST(HeifBoxes, AMetaBoxCutShortIsRefusedWhereverItIsCut) {
    test::TempDir dir;
    test::HeicSpec spec;
    spec.transform = 6;
    test::write_heic(dir / "a.heic", spec);
    const Bytes meta = meta_of(test::read_file(dir / "a.heic"));
    // The uncut box must be readable and rotated, or the refusals below would prove nothing about
    // the cuts.
    ASSERT_EQ(heif_meta_has_primary_transform(meta), true);
    // A cut between two of the meta box's own children leaves a shorter list
    // of complete boxes; every other cut lands inside a box.
    std::set<std::size_t> boundaries = {4};
    for (const test::RawBox& b : test::raw_boxes(meta, 4, meta.size()))
        boundaries.insert(b.at + b.size);
    for (std::size_t n = 0; n < meta.size(); ++n) {
        if (boundaries.count(n)) continue;
        // The shorter span ends at the cut while the full vector is still behind it, so a reader
        // that trusted a box's own size would find the missing bytes and wrongly succeed.
        auto found = heif_meta_has_primary_transform(std::span(meta).first(n));
        EXPECT_FALSE(found.has_value()) << "cut at " << n << " of " << meta.size();
    }
}

TEST(HeifBoxes, FilesWithoutAReadableMetaBoxAreRefused) {
    test::TempDir dir;
    test::HeicSpec spec;
    test::write_heic(dir / "a.heic", spec);
    const std::string good = test::read_file(dir / "a.heic");
    // A box's four-byte size stands before its type, so the box begins 4 bytes before the name.
    // The cut file below keeps 20 bytes of it, the 8-byte header and 12 more, while its size still
    // claims the whole box.
    const std::size_t meta_at = good.find("meta") - 4;
    test::write_file(dir / "text.heic", "this is not a picture at all, only text\n");
    test::write_file(dir / "cut.heic", good.substr(0, meta_at + 20));
    test::write_file(dir / "empty.heic", "");
    // The last name is never written, so it covers a file that cannot be opened.
    for (const char* name : {"text.heic", "cut.heic", "empty.heic", "missing.heic"}) {
        SCOPED_TRACE(name);
        auto found = heif_primary_item_is_transformed(dir / name);
        EXPECT_FALSE(found.has_value());
    }
}

}  // namespace
}  // namespace kv::image
