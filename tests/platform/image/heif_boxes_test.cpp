// Reading from a HEIF file's boxes whether libheif turns or mirrors the
// primary image: on files libheif's own encoder wrote, on box layouts it
// does not write but other writers may, and on broken files from a device.
#include "platform/image/heif_boxes.h"

#include <gtest/gtest.h>

#include <set>

#include "codec/fixtures/image_fixtures.h"
#include "support/support.h"

namespace kv::image {
namespace {

namespace fsys = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

void put(Bytes& b, std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Bytes box(const char* type, const Bytes& body) {
    Bytes b;
    put(b, 8 + body.size(), 4);
    b.insert(b.end(), type, type + 4);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The contents of the file's top-level `meta` box, found by hand.
Bytes meta_of(const std::string& file) {
    const std::size_t at = file.find("meta");
    if (at == std::string::npos || at < 4) throw std::runtime_error("no meta box");
    const auto* p = reinterpret_cast<const std::uint8_t*>(file.data()) + at - 4;
    const std::size_t size = (std::size_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    return Bytes(p + 8, p + size);
}

TEST(HeifBoxes, TheTransformLibheifWroteIsFoundOnThePrimaryItem) {
    struct Case {
        int transform;  // as an Exif orientation value
        bool transformed;
    } cases[] = {{1, false}, {2, true}, {3, true}, {4, true}, {6, true}, {8, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.transform);
        test::TempDir dir;
        test::HeicSpec spec;
        spec.transform = c.transform;
        test::write_heic(dir / "a.heic", spec);
        auto found = heif_primary_item_is_transformed(dir / "a.heic");
        ASSERT_TRUE(found.has_value()) << found.error();
        EXPECT_EQ(*found, c.transformed);
    }
}

TEST(HeifBoxes, LayoutsOtherWritersUseAreRead) {
    const Bytes irot_270 = box("irot", {3});
    const Bytes irot_none = box("irot", {0});
    const Bytes ispe = box("ispe", cat({{0, 0, 0, 0}, {0, 0, 0, 64}, {0, 0, 0, 48}}));
    const Bytes ipco = box("ipco", cat({ispe, irot_none, irot_270}));
    struct Case {
        const char* name;
        Bytes meta;
        bool transformed;
    } cases[] = {
        // 32-bit item ids (version 1) and 15-bit property indexes (flag 1),
        // with the essential bit set on the rotation.
        {"wide ids and indexes",
         cat({{0, 0, 0, 0},
              box("pitm", {1, 0, 0, 0, 0, 1, 0, 7}),
              box("iprp", cat({ipco, box("ipma", cat({{1, 0, 0, 1},
                                                      {0, 0, 0, 2},
                                                      // item 5: the rotation, not primary
                                                      {0, 1, 0, 5, 1, 0x80, 3},
                                                      // item 0x10007: size only
                                                      {0, 1, 0, 7, 1, 0x00, 1}}))}))}),
         false},
        {"wide ids and indexes, primary rotated",
         cat({{0, 0, 0, 0},
              box("pitm", {1, 0, 0, 0, 0, 1, 0, 7}),
              box("iprp", cat({ipco, box("ipma", cat({{1, 0, 0, 1},
                                                      {0, 0, 0, 1},
                                                      {0, 1, 0, 7, 2, 0x00, 1, 0x80, 3}}))}))}),
         true},
        // An irot of angle 0 turns nothing.
        {"rotation by nothing",
         cat({{0, 0, 0, 0},
              box("pitm", {0, 0, 0, 0, 0, 1}),
              box("iprp", cat({ipco, box("ipma", {0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 2, 1, 2})}))}),
         false},
        // Associations may come in more than one ipma box.
        {"second ipma box",
         cat({{0, 0, 0, 0},
              box("pitm", {0, 0, 0, 0, 0, 1}),
              box("iprp", cat({ipco, box("ipma", {0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1, 1}),
                               box("ipma", {0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1, 0x83})}))}),
         true},
        // A property index past the ipco is ignored, not followed.
        {"index past the properties",
         cat({{0, 0, 0, 0},
              box("pitm", {0, 0, 0, 0, 0, 1}),
              box("iprp", cat({ipco, box("ipma", {0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1, 0x7f})}))}),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = heif_meta_has_primary_transform(c.meta);
        ASSERT_TRUE(found.has_value()) << found.error();
        EXPECT_EQ(*found, c.transformed);
    }
}

TEST(HeifBoxes, BrokenBoxesAreRefusedWithoutReadingPastThem) {
    const Bytes ipco = box("ipco", box("irot", {1}));
    struct Case {
        const char* name;
        Bytes meta;
    } cases[] = {
        {"no primary item", cat({{0, 0, 0, 0}, box("iprp", ipco)})},
        {"ipma claims more entries than it holds",
         cat({{0, 0, 0, 0},
              box("pitm", {0, 0, 0, 0, 0, 1}),
              box("iprp", cat({ipco, box("ipma", {0, 0, 0, 0, 0, 0, 0x03, 0xe8, 0, 1, 1, 1})}))})},
        {"entry claims more associations than it holds",
         cat({{0, 0, 0, 0},
              box("pitm", {0, 0, 0, 0, 0, 1}),
              box("iprp", cat({ipco, box("ipma", {0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 200, 1})}))})},
        {"child larger than its parent",
         cat({{0, 0, 0, 0}, {0, 0, 0x10, 0, 'p', 'i', 't', 'm', 0, 0, 0, 0, 0, 1}})},
        {"short pitm", cat({{0, 0, 0, 0}, box("pitm", {1, 0, 0, 0, 0, 1})})},
        {"nothing at all", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = heif_meta_has_primary_transform(c.meta);
        ASSERT_FALSE(found.has_value()) << *found;
        EXPECT_FALSE(found.error().empty());
    }
}

TEST(HeifBoxes, AMetaBoxCutShortIsRefusedWhereverItIsCut) {
    test::TempDir dir;
    test::HeicSpec spec;
    spec.transform = 6;
    test::write_heic(dir / "a.heic", spec);
    const Bytes meta = meta_of(test::read_file(dir / "a.heic"));
    ASSERT_EQ(heif_meta_has_primary_transform(meta), true);
    // A cut between two of the meta box's own children leaves a shorter list
    // of complete boxes; every other cut lands inside a box.
    std::set<std::size_t> boundaries = {4};
    for (std::size_t at = 4; at + 8 <= meta.size();) {
        at += (std::size_t{meta[at]} << 24) | (meta[at + 1] << 16) | (meta[at + 2] << 8) |
              meta[at + 3];
        boundaries.insert(at);
    }
    for (std::size_t n = 0; n < meta.size(); ++n) {
        if (boundaries.count(n)) continue;
        auto found = heif_meta_has_primary_transform(std::span(meta).first(n));
        EXPECT_FALSE(found.has_value()) << "cut at " << n << " of " << meta.size();
    }
}

TEST(HeifBoxes, FilesWithoutAReadableMetaBoxAreRefused) {
    test::TempDir dir;
    test::HeicSpec spec;
    test::write_heic(dir / "a.heic", spec);
    const std::string good = test::read_file(dir / "a.heic");
    const std::size_t meta_at = good.find("meta") - 4;
    test::write_file(dir / "text.heic", "this is not a picture at all, only text\n");
    test::write_file(dir / "cut.heic", good.substr(0, meta_at + 20));
    test::write_file(dir / "empty.heic", "");
    for (const char* name : {"text.heic", "cut.heic", "empty.heic", "missing.heic"}) {
        SCOPED_TRACE(name);
        auto found = heif_primary_item_is_transformed(dir / name);
        EXPECT_FALSE(found.has_value());
    }
}

}  // namespace
}  // namespace kv::image
