// What the program reads, before anything is decoded, about the coded
// pictures libheif will decode for a file's primary item: sequence parameter
// sets parsed in full (sub-layers, emulation prevention), and the pictures
// of derived and alpha items counted as often as libheif decodes them.
#include <gtest/gtest.h>

#include "codec/fixtures/heif_item_fixtures.h"
#include "platform/image/heif_boxes.h"
#include "platform/image/hevc_sps.h"
#include "support/support.h"

namespace kv::image {
namespace {

using test::Bytes;
using test::HeifItem;

// The first SPS of an `hvcC` box, as a NAL unit.
Bytes first_sps(const Bytes& config) {
    Bytes found;
    // The configuration is a whole box, so its 8-byte header is skipped before the units are
    // walked.
    auto r =
        for_each_hvcc_nal(std::span<const std::uint8_t>(config).subspan(8),
                          [&](std::span<const std::uint8_t> nal) -> Expected<void, std::string> {
                              // The callback returns success for each unit, so the walk goes on to
                              // the end, and the test for an empty result keeps the first match
                              // from being replaced by a later one.
                              if (found.empty() && hevc_nal_type(nal) == kHevcSpsNalType)
                                  found.assign(nal.begin(), nal.end());
                              return {};
                          });
    // Throwing makes the calling test fail at once, where an empty result would look like a
    // refused parameter set further on.
    if (!r || found.empty()) throw std::runtime_error("no SPS");
    return found;
}

TEST(HevcSps, TheCodedSizeFormatAndDepthAreReadAsTheEncoderWroteThem) {
    test::HeicSpec even;
    // The width is not a multiple of 8 but the height is: 1002 is padded to 1008, while 752 is
    // already 94 blocks of 8. Only the width therefore shows whether the coded size or the cropped
    // size was read.
    even.width = 1002;
    even.height = 752;
    const test::CodedPicture odd = test::encode_picture(even);
    test::HeicSpec square;
    square.width = square.height = 512;
    const test::CodedPicture tile = test::encode_picture(square);
    struct Case {
        const char* name;
        Bytes config;
        // The size before the conformance window is applied, since that is what the decoder has to
        // allocate. The case cropped to 512 x 512 must still give 32768 x 32768.
        std::uint64_t width, height;
        // The chroma format is 0 for grey, 1 for 4:2:0 and 3 for 4:4:4. Where an edit leaves a
        // field as {}, the encoder's own value stays, which is why those rows expect 1 and 8.
        std::uint32_t chroma, bits;
    } cases[] = {
        // x265 pads to whole 8-pixel blocks and crops back with a window.
        {"1002 x 752 as the encoder wrote it", odd.config, 1008, 752, 1, 8},
        {"rewritten to 16384 x 16384 4:4:4 at 12 bits",
         test::edit_hvcc_sps(tile.config, {16384, 16384, 3, 12}), 16384, 16384, 3, 12},
        // Long runs of zero bits, which the writer must escape.
        {"rewritten to 2^20 x 2^20, grey",
         test::edit_hvcc_sps(tile.config, {1u << 20, 1u << 20, 0, {}}), 1u << 20, 1u << 20, 0, 8},
        {"with a conformance window cropping 32768 x 32768 to 512 x 512",
         test::edit_hvcc_sps(tile.config, {32768, 32768, {}, {}, 512, 512}), 32768, 32768, 1, 8},
        {"with six sub-layers, each with its own profile and level",
         test::edit_hvcc_sps(tile.config, {16384, 8192, {}, {}, {}, {}, 6}), 16384, 8192, 1, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes nal = first_sps(c.config);
        auto sps = parse_hevc_sps(nal);
        ASSERT_TRUE(sps.has_value()) << sps.error();
        EXPECT_EQ(sps->width, c.width);
        EXPECT_EQ(sps->height, c.height);
        EXPECT_EQ(sps->chroma_format, c.chroma);
        EXPECT_EQ(sps->luma_bits, c.bits);
        // One expected depth serves for both planes, as no case gives luma and chroma different
        // depths.
        EXPECT_EQ(sps->chroma_bits, c.bits);
    }
}

TEST(HevcSps, ACutOrForeignParameterSetIsRefused) {
    test::HeicSpec square;
    square.width = square.height = 512;
    const Bytes nal = first_sps(test::encode_picture(square).config);
    // Fewer than 12 bytes end within the profile and level fields, before the size is reached, so
    // no prefix in this range holds a usable answer.
    for (std::size_t keep = 0; keep < 12; ++keep) {
        SCOPED_TRACE(keep);
        EXPECT_FALSE(parse_hevc_sps(std::span<const std::uint8_t>(nal).first(keep)).has_value());
    }
    Bytes pps = nal;
    // The unit type sits in bits 1 to 6 of the first byte, so type 34 is written as 68. All other
    // bytes are still those of a good SPS, which leaves the type as the reason for refusing it.
    pps[0] = static_cast<std::uint8_t>(34 << 1);
    EXPECT_FALSE(parse_hevc_sps(pps).has_value());
    // Every byte flipped in turn: refused or read, never read past its end
    // (the sanitiser builds watch for that).
    for (std::size_t at = 2; at < nal.size(); ++at) {
        // The flips begin at byte 2 because the first two are the unit header. With the header
        // whole, each copy still counts as an SPS and the damage reaches the parsing of the
        // fields.
        Bytes flipped = nal;
        flipped[at] ^= 0xff;
        (void)parse_hevc_sps(flipped);
    }
}

// The ids that tie a slice to its parameter sets, as the encoder wrote them,
// and refused when the unit is cut before them.
TEST(HevcSps, ASliceAndItsPictureParameterSetNameTheSetsTheyAreDecodedUnder) {
    test::HeicSpec square;
    square.width = square.height = 64;
    const test::CodedPicture picture = test::encode_picture(square);
    const Bytes pps = test::hvcc_nal(picture.config, kHevcPpsNalType);
    // The stream's first unit is the picture's slice.
    const Bytes slice(picture.stream.begin() + 4, picture.stream.end());
    // Guards the assumption that the stream starts with a slice. Slice types are numbered below
    // this bound, and the checks that follow would mean nothing for another unit.
    ASSERT_LT(hevc_nal_type(slice), kHevcFirstNonVclNalType);
    auto p = parse_hevc_pps(pps);
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(p->id, 0u);
    EXPECT_EQ(p->sps_id, 0u);
    auto s = hevc_slice_pps_id(slice);
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(*s, 0u);
    EXPECT_EQ(hevc_nal_layer(slice), 0u);
    // The layer number has six bits split over both header bytes. Layer 1 touches only the second
    // byte, while 63, the highest value, also needs the last bit of the first, so the two values
    // together test both parts.
    EXPECT_EQ(hevc_nal_layer(test::nal_in_layer(slice, 1)), 1u);
    EXPECT_EQ(hevc_nal_layer(test::nal_in_layer(slice, 63)), 63u);
    // The header takes two bytes and the ids start in the third, so 0, 1 and 2 bytes are all too
    // short.
    for (std::size_t keep = 0; keep < 3; ++keep) {
        SCOPED_TRACE(keep);
        EXPECT_FALSE(parse_hevc_pps(std::span<const std::uint8_t>(pps).first(keep)).has_value());
        EXPECT_FALSE(
            hevc_slice_pps_id(std::span<const std::uint8_t>(slice).first(keep)).has_value());
    }
    // A slice is not a parameter set, nor the other way round.
    EXPECT_FALSE(parse_hevc_pps(slice).has_value());
    EXPECT_FALSE(hevc_slice_pps_id(pps).has_value());
    // Every byte of their starts flipped in turn: refused or read, never
    // read past the end (the sanitiser builds watch for that).
    const Bytes slice_head(
        slice.begin(),
        slice.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(slice.size(), 16)));
    for (std::size_t at = 2; at < slice_head.size(); ++at) {
        // Sixteen bytes are enough here, as the id stands near the start of the slice and the
        // coded picture data behind it plays no part. The unit header is again left whole.
        Bytes flipped_slice = slice_head;
        flipped_slice[at] ^= 0xff;
        (void)hevc_slice_pps_id(flipped_slice);
    }
    for (std::size_t at = 2; at < pps.size(); ++at) {
        Bytes flipped = pps;
        flipped[at] ^= 0xff;
        (void)parse_hevc_pps(flipped);
    }
}

// An item of one coded picture, declared `side` pixels square.
HeifItem coded_item(std::uint16_t id, const test::CodedPicture& p, std::uint32_t side,
                    bool hidden) {
    HeifItem item;
    item.id = id;
    item.config = p.config;
    item.data = p.stream;
    item.hidden = hidden;
    item.ispe_width = item.ispe_height = side;
    return item;
}

// A derived item (grid, overlay, identity) over `inputs`, its data in `idat`.
HeifItem derived_item(std::uint16_t id, const char* type, std::vector<std::uint16_t> inputs,
                      Bytes data, std::uint32_t side) {
    HeifItem item;
    item.id = id;
    item.type = type;
    // The order and repeats of the inputs are kept: a grid over {1, 1, 1, 1} draws item 1 in four
    // cells, and the counts expected below depend on that.
    item.inputs = std::move(inputs);
    item.data = std::move(data);
    item.in_idat = true;
    item.ispe_width = item.ispe_height = side;
    return item;
}

// Whole files, built around coded pictures libheif's encoder made.
TEST(HeifDecodePlan, EveryCodedPictureIsCountedAsOftenAsLibheifDecodesIt) {
    test::HeicSpec square;
    square.width = square.height = 512;
    const test::CodedPicture tile = test::encode_picture(square);
    // The same spec is changed and used again, so the colour tile has to be encoded before this
    // line.
    square.monochrome = true;
    const test::CodedPicture mono = test::encode_picture(square);
    auto coded = [](std::uint16_t id, const test::CodedPicture& p, bool hidden = true) {
        return coded_item(id, p, 512, hidden);
    };
    auto derived = [](std::uint16_t id, const char* type, std::vector<std::uint16_t> inputs,
                      Bytes data) {
        // The declared size stays 1024 for all derived items here, even for the grid whose own
        // data says 2048, so the canvas expected for that grid can only come from its data.
        return derived_item(id, type, std::move(inputs), std::move(data), 1024);
    };
    HeifItem alpha = coded(9, mono);
    // Ties item 9 to picture 1 as its alpha plane, which adds one more decode each time the
    // picture itself is decoded.
    alpha.alpha_of = 1;
    HeifItem tile_alpha = coded(9, mono);
    tile_alpha.alpha_of = 1;
    auto with_stream = [&](Bytes stream) {
        HeifItem item = coded(1, tile, false);
        // Only the stream is replaced. The configuration still describes one 512 x 512 picture, so
        // any change in the count comes from the units in the stream.
        item.data = std::move(stream);
        return item;
    };
    auto repeated = [](const Bytes& stream, int times) {
        Bytes out;
        for (int i = 0; i < times; ++i) out.insert(out.end(), stream.begin(), stream.end());
        return out;
    };
    // Units libde265 skips: an empty one, and a parameter set of layer 1.
    const Bytes empty_unit = {0, 0, 0, 0};
    // If this parameter set were taken, the largest coded size would become 16384 x 16384 and the
    // check for 512 x 512 would fail. The item built after it puts the same set into the
    // configuration, the other place a decoder gets them from.
    const Bytes layer_one_sps = test::stream_unit(
        test::nal_in_layer(first_sps(test::edit_hvcc_sps(tile.config, {16384, 16384})), 1));
    HeifItem layer_one_in_config = coded(1, tile, false);
    layer_one_in_config.config = test::hvcc_with_nal(
        tile.config,
        test::nal_in_layer(first_sps(test::edit_hvcc_sps(tile.config, {16384, 16384})), 1));
    const std::uint64_t tile_pixels = 512 * 512;
    struct Case {
        const char* name;
        test::HeifFile file;
        // Decodes multiply through the references. A grid of four grids of four tiles makes 4 x 4
        // = 16, an alpha item on the tile makes 4 x 2 = 8, and an overlay of a grid and one tile
        // makes 4 + 1 = 5. The stream of twelve pictures is counted as 8, the most that is decoded
        // from one stream.
        std::uint64_t operations;
        // Stays 0 where no derived item is involved, because a plain coded picture has no canvas
        // of its own.
        std::uint32_t largest_canvas;
    } cases[] = {
        {"one picture", {1, {coded(1, tile, false)}}, 1, 0},
        {"a stream of three pictures", {1, {with_stream(repeated(tile.stream, 3))}}, 3, 0},
        // libheif refuses a stream of more than 8 before it decodes any.
        {"a stream of twelve pictures", {1, {with_stream(repeated(tile.stream, 12))}}, 8, 0},
        {"empty units before and after the picture",
         {1, {with_stream(test::join({empty_unit, tile.stream, empty_unit}))}},
         1,
         0},
        {"a larger SPS of layer 1 in the stream",
         {1, {with_stream(test::join({layer_one_sps, tile.stream}))}},
         1,
         0},
        {"a larger SPS of layer 1 in hvcC", {1, {layer_one_in_config}}, 1, 0},
        {"with its alpha item", {1, {coded(1, tile, false), alpha}}, 2, 0},
        {"a 2 x 2 grid of one tile used four times",
         {2, {coded(1, tile), derived(2, "grid", {1, 1, 1, 1}, test::grid_data(2, 2, 1024, 1024))}},
         4,
         1024},
        {"the same grid whose tile has an alpha item",
         {2,
          {coded(1, tile), tile_alpha,
           derived(2, "grid", {1, 1, 1, 1}, test::grid_data(2, 2, 1024, 1024))}},
         8,
         1024},
        {"an identity item over that grid",
         {3,
          {coded(1, tile), derived(2, "grid", {1, 1, 1, 1}, test::grid_data(2, 2, 1024, 1024)),
           derived(3, "iden", {2}, {})}},
         4,
         1024},
        {"an overlay of that grid and the tile again",
         {3,
          {coded(1, tile), derived(2, "grid", {1, 1, 1, 1}, test::grid_data(2, 2, 1024, 1024)),
           derived(3, "iovl", {2, 1}, test::overlay_data(1024, 1024, 2))}},
         5,
         1024},
        {"a grid of four such grids",
         {3,
          {coded(1, tile), derived(2, "grid", {1, 1, 1, 1}, test::grid_data(2, 2, 1024, 1024)),
           derived(3, "grid", {2, 2, 2, 2}, test::grid_data(2, 2, 2048, 2048))}},
         16,
         2048},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::write_heif_file(dir / "a.heic", c.file);
        auto plan = read_heif_decode_plan(dir / "a.heic");
        ASSERT_TRUE(plan.has_value()) << plan.error();
        EXPECT_EQ(plan->decode_operations, c.operations);
        // Pixels are counted per decode, not per distinct picture: the 2 x 2 grid of one tile
        // gives 4 x 262,144 = 1,048,576. A monochrome alpha picture counts the same as a colour
        // one of its size.
        EXPECT_EQ(plan->coded_pixels, c.operations * tile_pixels);
        EXPECT_EQ(plan->largest_coded, (HeifSize{512, 512}));
        EXPECT_EQ(plan->largest_canvas, (HeifSize{c.largest_canvas, c.largest_canvas}));
        // The finished picture is itself part of the memory held at the peak, so the peak can
        // equal the result but never be below it.
        EXPECT_GE(plan->peak_bytes, plan->result_bytes);
    }
}

TEST(HeifDecodePlan, AFileThatCannotBeJudgedIsRefused) {
    test::HeicSpec square;
    square.width = square.height = 512;
    const test::CodedPicture tile = test::encode_picture(square);
    // The good item from which the broken ones are copied. Each copy changes one thing, so the
    // expected message can be traced to that change.
    HeifItem plain;
    plain.id = 1;
    plain.config = tile.config;
    plain.data = tile.stream;
    plain.ispe_width = plain.ispe_height = 512;

    // The stream carries a parameter set of its own, which the decoder
    // takes after the configuration's.
    HeifItem in_stream = plain;
    const Bytes big = first_sps(test::edit_hvcc_sps(tile.config, {16384, 16384}));
    Bytes prefix;
    // Units in the stream carry a four-byte big-endian length in front. The set goes in before the
    // slice, so it is in force when the slice is decoded, while the declared size stays 512 x 512.
    test::put_be(prefix, big.size(), 4);
    prefix.insert(prefix.end(), big.begin(), big.end());
    in_stream.data.insert(in_stream.data.begin(), prefix.begin(), prefix.end());
    HeifItem no_size = plain;
    no_size.ispe_width = 0;
    HeifItem no_config = plain;
    no_config.config.clear();
    HeifItem foreign = plain;
    foreign.type = "av01";
    HeifItem loop;
    loop.id = 1;
    loop.type = "grid";
    // Item 1 lists itself as its only tile, so following the references without keeping track of
    // the path would never end.
    loop.inputs = {1};
    loop.data = test::grid_data(1, 1, 512, 512);
    loop.in_idat = true;
    loop.ispe_width = loop.ispe_height = 512;
    HeifItem few_tiles = loop;
    // The copy still has id 1 and is the primary item. It names one tile while its data lays out 2
    // x 2, so three of four cells have no picture.
    few_tiles.inputs = {2};
    few_tiles.data = test::grid_data(2, 2, 1024, 1024);
    HeifItem tile2 = plain;
    tile2.id = 2;
    HeifItem one_byte = plain;
    // A length of 1 leaves only half of the two-byte unit header. Unlike a unit of length 0, which
    // the test above expects to be skipped, this one is refused.
    one_byte.data = test::join({{0, 0, 0, 1, 0x40}, plain.data});
    HeifItem cut_length = plain;
    // The picture itself is complete here. Two stray bytes follow it, too few for another
    // four-byte length, and they are enough to refuse the file.
    cut_length.data = test::join({plain.data, {0, 0}});
    struct Case {
        const char* name;
        test::HeifFile file;
        std::string error;
    } cases[] = {
        {"a larger SPS inside the stream",
         {1, {in_stream}},
         "HEIF item 1 is coded at 16384 x 16384 pixels, larger than its declared 512 x 512"},
        {"no ispe", {1, {no_size}}, "HEIF item 1 declares no size"},
        {"no hvcC", {1, {no_config}}, "HEIF item 1 has no hvcC box"},
        {"a coding the program cannot read",
         {1, {foreign}},
         "HEIF image item of type 'av01' cannot be checked before it is decoded"},
        {"a grid made of itself", {1, {loop}}, "HEIF image references form a loop"},
        {"a grid with fewer tiles than it lays out",
         {1, {few_tiles, tile2}},
         "HEIF grid lacks tiles"},
        {"a stream whose unit is one byte long",
         {1, {one_byte}},
         "HEIF item 1 has a stream that cannot be read"},
        {"a stream cut inside a unit's length",
         {1, {cut_length}},
         "HEIF item 1 has a stream that cannot be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::write_heif_file(dir / "a.heic", c.file);
        auto plan = read_heif_decode_plan(dir / "a.heic");
        ASSERT_FALSE(plan.has_value());
        // The full text is compared because a file refused for some other reason would otherwise
        // pass. It also fixes the item number and sizes that the message must carry.
        EXPECT_EQ(plan.error(), c.error);
    }
}

// libheif reads these files otherwise than the standard does: whichever way
// the program read them, it could judge one picture while libheif decodes
// another.
TEST(HeifDecodePlan, AFileThatCanBeReadTwoWaysIsRefused) {
    test::HeicSpec square;
    square.width = square.height = 64;
    const test::CodedPicture tile = test::encode_picture(square);
    auto coded = [&](std::uint16_t id) {
        HeifItem item;
        item.id = id;
        item.config = tile.config;
        item.data = tile.stream;
        item.ispe_width = item.ispe_height = 64;
        return item;
    };
    test::HeifFile two_pitm{1, {coded(1), coded(2)}};
    // Both items exist and are good pictures, so the refusal can only come from the file naming
    // two primaries.
    two_pitm.later_primaries = {2};
    test::HeifFile two_meta{1, {coded(1)}};
    // The second meta box describes the same single item as the first. Even then the file is
    // refused: the number of boxes decides, not whether they differ.
    two_meta.later_metas = {test::HeifFile{1, {coded(1)}}};
    test::HeifFile indexed{1, {coded(1)}};
    indexed.iloc_extent_index = static_cast<std::uint32_t>(tile.stream.size());
    struct Case {
        const char* name;
        test::HeifFile file;
        std::string error;
        // The reader of the primary item's properties reads `iloc` only for
        // a derived item's description.
        bool properties_refused = true;
    } cases[] = {
        {"two pitm boxes", two_pitm, "HEIF file names more than one primary item"},
        {"two top-level meta boxes", two_meta, "HEIF file has more than one meta box"},
        {"an iloc of version 1 whose extents have an index", indexed,
         "HEIF iloc box of version 1 gives its extents an index", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::write_heif_file(dir / "a.heic", c.file);
        auto plan = read_heif_decode_plan(dir / "a.heic");
        ASSERT_FALSE(plan.has_value());
        EXPECT_EQ(plan.error(), c.error);
        // The reader of the primary item's properties takes the same view.
        if (!c.properties_refused) continue;
        auto item = read_heif_primary_item(dir / "a.heic");
        ASSERT_FALSE(item.has_value());
        // Both readers must give the same message. If one accepted a file that the other refused,
        // the transforms and the decode plan could describe different pictures.
        EXPECT_EQ(item.error(), c.error);
    }
}

// A picture is grey only when every picture it is drawn from is decoded
// under a sequence parameter set without chroma, as the decoder reads them:
// what `hvcC` says of its chroma, a profile, or a parameter set the decoder
// skips or takes only later, says nothing.
TEST(HeifDecodePlan, APictureIsGreyOnlyWhenEverySliceIsDecodedWithoutChroma) {
    struct Written {
        const char* name;
        bool grid, monochrome;
    } written[] = {{"colour picture", false, false},
                   {"monochrome picture", false, true},
                   {"grid of colour tiles", true, false},
                   {"grid of monochrome tiles", true, true}};
    for (const auto& w : written) {
        SCOPED_TRACE(w.name);
        test::TempDir dir;
        test::HeicSpec spec;
        spec.width = spec.height = 64;
        spec.monochrome = w.monochrome;
        if (w.grid) {
            test::GridSpec grid;
            // The tile takes its size and its monochrome flag from the same spec as the single
            // picture, so the grid rows differ from the plain ones only in how the file is put
            // together.
            grid.tile = spec;
            grid.canvas_width = grid.canvas_height = 128;
            test::write_grid_heic(dir / "a.heic", grid);
        } else {
            test::write_heic(dir / "a.heic", spec);
        }
        auto plan = read_heif_decode_plan(dir / "a.heic");
        ASSERT_TRUE(plan.has_value()) << plan.error();
        EXPECT_EQ(plan->monochrome, w.monochrome);
    }

    test::HeicSpec square;
    square.width = square.height = 64;
    const test::CodedPicture colour = test::encode_picture(square);
    // As above, the shared spec is switched after the colour picture is encoded, so the order of
    // these lines matters.
    square.monochrome = true;
    const test::CodedPicture grey = test::encode_picture(square);
    auto coded = [](std::uint16_t id, const test::CodedPicture& p, bool hidden = true) {
        return coded_item(id, p, 64, hidden);
    };
    // The data may be left out because an identity item has no description of its own, unlike a
    // grid or an overlay.
    auto derived = [](std::uint16_t id, const char* type, std::vector<std::uint16_t> inputs,
                      Bytes data = {}) {
        return derived_item(id, type, std::move(inputs), std::move(data), 64);
    };
    HeifItem grey_said_colour = coded(1, colour, false);
    // Only the chroma field of the configuration is rewritten to 0. The parameter set and the
    // slice are still 4:2:0, so the picture must not be reported as grey.
    grey_said_colour.config = test::hvcc_with_chroma_field(colour.config, 0);
    HeifItem colour_said_grey = coded(1, grey, false);
    colour_said_grey.config = test::hvcc_with_chroma_field(grey.config, 1);
    // A 4:2:0 SPS of the same id in the stream, before the slice or after it.
    const Bytes colour_sps = test::stream_unit(first_sps(colour.config));
    HeifItem colour_sps_first = coded(1, grey, false);
    // The stream's set has the same id as the one in the configuration and arrives before the
    // slice, so it replaces the grey one and the slice is decoded with chroma.
    colour_sps_first.data = test::join({colour_sps, grey.stream});
    HeifItem colour_sps_last = coded(1, grey, false);
    // Here the slice has already been decoded under the grey set when the other arrives, so the
    // answer stays grey. Looking for any colour set in the stream, without regard to order, would
    // get this wrong.
    colour_sps_last.data = test::join({grey.stream, colour_sps});
    HeifItem colour_sps_of_layer_one = coded(1, grey, false);
    // The position is the same as in the first of these streams, but the set belongs to layer 1
    // and is skipped, so the grey set stays in force.
    colour_sps_of_layer_one.data = test::join(
        {test::stream_unit(test::nal_in_layer(first_sps(colour.config), 1)), grey.stream});
    HeifItem alpha = coded(9, grey);
    alpha.alpha_of = 1;
    struct Layout {
        const char* name;
        test::HeifFile file;
        // One colour input is enough to make the whole picture colour, as in the grid over {1, 1,
        // 1, 2}. A grey alpha plane does not make its colour picture grey, and identity items pass
        // on the answer of what they refer to, even when one stands over another.
        bool monochrome;
    } layouts[] = {
        {"hvcC says grey over a 4:2:0 stream", {1, {grey_said_colour}}, false},
        {"hvcC says 4:2:0 over a grey stream", {1, {colour_said_grey}}, true},
        {"a 4:2:0 SPS in the stream before the grey slice", {1, {colour_sps_first}}, false},
        {"a 4:2:0 SPS in the stream after the grey slice", {1, {colour_sps_last}}, true},
        {"a 4:2:0 SPS of layer 1 before the grey slice", {1, {colour_sps_of_layer_one}}, true},
        {"a colour picture with a grey alpha item", {1, {coded(1, colour, false), alpha}}, false},
        {"an identity item over a grey picture",
         {2, {coded(1, grey), derived(2, "iden", {1})}},
         true},
        {"an identity item over one over a grey picture",
         {3, {coded(1, grey), derived(2, "iden", {1}), derived(3, "iden", {2})}},
         true},
        {"an overlay of a grey and a colour picture",
         {3,
          {coded(1, grey), coded(2, colour),
           derived(3, "iovl", {1, 2}, test::overlay_data(64, 64, 2))}},
         false},
        {"a grid of grey tiles, one of them colour",
         {3,
          {coded(1, grey), coded(2, colour),
           derived(3, "grid", {1, 1, 1, 2}, test::grid_data(2, 2, 128, 128))}},
         false},
    };
    for (const auto& l : layouts) {
        SCOPED_TRACE(l.name);
        test::TempDir dir;
        test::write_heif_file(dir / "a.heic", l.file);
        auto plan = read_heif_decode_plan(dir / "a.heic");
        // Each layout must be accepted, also those whose configuration contradicts the stream: the
        // disagreement changes the answer but is no reason to refuse the file.
        ASSERT_TRUE(plan.has_value()) << plan.error();
        EXPECT_EQ(plan->monochrome, l.monochrome);
    }
}

}  // namespace
}  // namespace kv::image
