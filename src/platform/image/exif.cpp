/*
 * Cuts the TIFF block out of a HEIF Exif item, and walks its first directory to check or reset the
 * orientation. Both public TIFF functions share `visit_orientation`, so they refuse the same
 * blocks; only the `reset` flag decides whether a value is written.
 */
#include "platform/image/exif.h"

#include <fmt/format.h>

namespace kv::image {

namespace {

constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kTypeShort = 3;

struct TiffView {
    std::vector<std::uint8_t>& bytes;
    bool little_endian;

    // The accessors check no bounds themselves; `visit_orientation` has to prove the range first.
    std::uint16_t u16(std::size_t at) const {
        std::uint16_t a = bytes[at], b = bytes[at + 1];
        return little_endian ? static_cast<std::uint16_t>(a | (b << 8))
                             : static_cast<std::uint16_t>((a << 8) | b);
    }
    std::uint32_t u32(std::size_t at) const {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            // Takes the most significant byte first in either order: little-endian 08 00 00 00 is
            // read from its last byte and gives 8.
            std::uint32_t byte = bytes[at + (little_endian ? 3 - i : i)];
            v = (v << 8) | byte;
        }
        return v;
    }
    void put_u16(std::size_t at, std::uint16_t v) {
        auto lo = static_cast<std::uint8_t>(v & 0xff), hi = static_cast<std::uint8_t>(v >> 8);
        bytes[at] = little_endian ? lo : hi;
        bytes[at + 1] = little_endian ? hi : lo;
    }
};

}  // namespace

Expected<std::vector<std::uint8_t>, std::string> exif_tiff_from_heif_item(
    std::span<const std::uint8_t> item) {
    if (item.size() < 4) return fail(std::string("Exif item shorter than its offset field"));
    std::uint64_t offset = (std::uint64_t{item[0]} << 24) | (std::uint64_t{item[1]} << 16) |
                           (std::uint64_t{item[2]} << 8) | std::uint64_t{item[3]};
    // The size is at least 4 here, so the subtraction cannot wrap. With 30 bytes and offset 6 the
    // TIFF part starts at byte 10; an offset of exactly size - 4 gives an empty result.
    if (offset > item.size() - 4)
        return fail(
            fmt::format("Exif item offset {} lies beyond its {} bytes", offset, item.size()));
    auto tiff = item.subspan(4 + static_cast<std::size_t>(offset));
    return std::vector<std::uint8_t>(tiff.begin(), tiff.end());
}

namespace {

Expected<void, std::string> visit_orientation(std::vector<std::uint8_t>& tiff, bool reset) {
    if (tiff.size() < 8) return fail(std::string("Exif block shorter than a TIFF header"));
    bool le;
    if (tiff[0] == 'I' && tiff[1] == 'I') {
        le = true;
    } else if (tiff[0] == 'M' && tiff[1] == 'M') {
        le = false;
    } else {
        return fail(std::string("Exif block has no TIFF byte-order mark"));
    }
    TiffView view{tiff, le};
    if (view.u16(2) != 42) return fail(std::string("Exif block has no TIFF magic number"));
    // Held in 64 bits so that adding to an offset near the 32-bit limit cannot wrap past the
    // checks below.
    std::uint64_t ifd = view.u32(4);
    if (ifd + 2 > tiff.size()) return fail(std::string("Exif IFD0 lies beyond the block"));
    std::uint64_t count = view.u16(static_cast<std::size_t>(ifd));
    std::uint64_t first = ifd + 2;
    if (first + count * 12 > tiff.size())
        return fail(std::string("Exif IFD0 entries run past the block"));
    for (std::uint64_t i = 0; i < count; ++i) {
        // An entry is 12 bytes: tag at 0, type at 2, count at 4, value at 8.
        auto entry = static_cast<std::size_t>(first + i * 12);
        if (view.u16(entry) != kOrientationTag) continue;
        if (view.u16(entry + 2) != kTypeShort || view.u32(entry + 4) != 1)
            return fail(std::string("Exif Orientation tag is not one SHORT value"));
        // A single SHORT sits in the first two bytes of the value field in either byte order. The
        // loop goes on, so a repeated tag is reset too.
        if (reset) view.put_u16(entry + 8, 1);
    }
    return {};
}

}  // namespace

Expected<void, std::string> reset_exif_orientation(std::vector<std::uint8_t>& tiff) {
    return visit_orientation(tiff, true);
}

Expected<void, std::string> check_exif_tiff(const std::vector<std::uint8_t>& tiff) {
    // Only read when `reset` is false.
    return visit_orientation(const_cast<std::vector<std::uint8_t>&>(tiff), false);
}

}  // namespace kv::image
