// Reads, from a HEIF file's own boxes, what libheif (in the version we build
// on) offers no way to ask about the primary image before decoding it: the
// size of every canvas decoding it allocates (a grid or overlay is assembled
// on a canvas its own item data declares, whatever its `ispe` says), the
// `clap`, `irot` and `imir` properties it carries, in the order they apply,
// and every coded picture decoding it makes libheif decode.
// The file comes from a device and is never trusted: every size and offset is
// checked before it is used.
//
// Threads: the functions share nothing and may run on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/expected.h"

namespace kv::image {

// One transformative property of an image item.
struct HeifTransform {
    enum class Kind { Crop, Rotate, Mirror };
    Kind kind = Kind::Rotate;
    // Rotate: the `irot` angle, in quarter turns anticlockwise (0..3).
    std::uint8_t quarter_turns = 0;
    // Mirror: the `imir` axis bit. libheif, which writes and reads these
    // files on this system, swaps top and bottom for 0 and left and right for
    // 1 (its "flip horizontally" orientation writes a 1); the program reads
    // the bit the same way, so a picture looks the same whoever decodes it.
    std::uint8_t axis = 0;
    // Crop: the `clap` fractions (width, height, horizontal and vertical
    // offset of the centre), as numerator and denominator.
    std::uint32_t width_n = 0, width_d = 1, height_n = 0, height_d = 1;
    std::int32_t horizontal_offset_n = 0, vertical_offset_n = 0;
    std::uint32_t horizontal_offset_d = 1, vertical_offset_d = 1;

    bool operator==(const HeifTransform&) const = default;
};

struct HeifSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t pixels() const { return std::uint64_t{width} * height; }
    bool operator==(const HeifSize&) const = default;
};

struct HeifPrimaryItem {
    std::uint32_t item_type = 0;  // four characters, e.g. 'hvc1', 'grid'; 0 when not listed
    std::optional<HeifSize> ispe;
    // A grid's or overlay's output size, from the item's own data.
    std::optional<HeifSize> canvas;
    // Applied to the decoded picture one after the other, in this order (the
    // order of the item's property associations).
    std::vector<HeifTransform> transforms;

    // The largest picture decoding allocates, by pixel count.
    HeifSize largest_canvas() const;
    // True when decoding turns or mirrors the stored pixels.
    bool reoriented() const;
    bool mirrored() const;
};

// Reads up to `n` bytes at `offset` of the file into `into`; false when they
// are not all there.
using HeifFileReader = std::function<bool(std::uint64_t offset, std::uint8_t* into, std::size_t n)>;

// The primary item as the file describes it. Reads only the top-level box
// headers, the `meta` box and a derived item's few bytes of description.
// A file that decoders may read two ways is an error: one of more than one
// top-level `meta` box (libheif takes the last), of more than one `pitm`
// box (libheif takes the first), or whose `iloc` of version 1 gives its
// extents an index (libheif reads an index only in version 2).
Expected<HeifPrimaryItem, std::string> read_heif_primary_item(const std::filesystem::path& path);

// The same over the contents of a `meta` box (from its version field on);
// `file` reads item data that lies outside the `meta` box (none: such data
// counts as missing).
Expected<HeifPrimaryItem, std::string> heif_meta_primary_item(std::span<const std::uint8_t> meta,
                                                              const HeifFileReader& file = {});

// How many of a grid's tiles libheif decodes at once; the decoder's context
// is set to it, so the plan below holds.
inline constexpr int kHeifTilesAtOnce = 4;

// Every coded picture decoding the primary item makes libheif decode, and
// what they cost: its own stream, the inputs of a `grid`, `iovl` or `iden`
// item, recursively, and the alpha item of each, each reference counted as
// often as it is decoded. Sizes come from the streams' sequence parameter
// sets (in `hvcC` and in the stream itself): the coded size the decoder
// allocates, before any conformance window crops it. Every unit the
// decoder is given counts as the decoder takes it: the configuration's,
// then the stream's, a later parameter set replacing an earlier one of the
// same id; empty units and units of a layer above 0 are skipped, as
// libde265 skips them.
struct HeifDecodePlan {
    std::uint64_t decode_operations = 0;
    std::uint64_t coded_pixels = 0;  // all of them together; saturates
    HeifSize largest_coded;
    // The largest grid or overlay canvas anywhere in the tree.
    HeifSize largest_canvas;
    // The most bytes libheif and its decoder hold at once, and the bytes of
    // the decoded item before it is turned into RGB.
    std::uint64_t peak_bytes = 0;
    std::uint64_t result_bytes = 0;
    // True when every picture the primary item is drawn from (its own
    // stream's, or every input's of a grid, overlay or identity item, however
    // deep) is coded without chroma: each slice's picture parameter set
    // names a sequence parameter set whose chroma_format_idc is 0. What
    // `hvcC` says of the chroma is not what the decoder uses, and is not
    // read.
    bool monochrome = false;
};

// libheif refuses a stream of more coded pictures than this.
inline constexpr std::uint64_t kHeifMaxPicturesPerItem = 8;

// The plan of the file's primary item. An error when any box or stream it
// depends on cannot be read in full, when a coded picture is much larger
// than its item's `ispe` (more than the rounding up to coding blocks), when
// an item is of a kind the plan cannot judge, when references loop or nest
// too deep, or when the file may be read two ways (as above).
Expected<HeifDecodePlan, std::string> read_heif_decode_plan(const std::filesystem::path& path);
Expected<HeifDecodePlan, std::string> heif_meta_decode_plan(std::span<const std::uint8_t> meta,
                                                            const HeifFileReader& file = {});

// True when the primary item has an `irot` property with a non-zero angle or
// an `imir` property.
Expected<bool, std::string> heif_primary_item_is_transformed(const std::filesystem::path& path);
Expected<bool, std::string> heif_meta_has_primary_transform(std::span<const std::uint8_t> meta);

}  // namespace kv::image
