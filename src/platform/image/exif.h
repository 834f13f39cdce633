// Small, bounds-checked helpers for the Exif block carried from a HEIF file
// into a JPEG. The bytes come from the device and are never trusted: every
// offset is checked before it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/expected.h"

namespace kv::image {

// The largest payload of one APP1 segment (its 16-bit length counts itself).
inline constexpr std::size_t kMaxApp1Payload = 65533;
inline constexpr char kExifApp1Prefix[] = "Exif\0";  // "Exif\0\0" with the terminator
inline constexpr std::size_t kExifApp1PrefixSize = 6;
inline constexpr char kXmpApp1Prefix[] = "http://ns.adobe.com/xap/1.0/";  // plus one NUL
inline constexpr std::size_t kXmpApp1PrefixSize = 29;

// HEIF stores an Exif item as a 4-byte big-endian offset followed by that
// many bytes (usually "Exif\0\0") and then the TIFF header: answers the bytes
// from the TIFF header onwards.
Expected<std::vector<std::uint8_t>, std::string> exif_tiff_from_heif_item(
    std::span<const std::uint8_t> item);

// Sets the Orientation tag (0x0112) of IFD0 to 1 ("as stored") in place, for
// pixels that have already been turned upright. A block without the tag is
// left as it is; a block that does not parse as TIFF is refused.
Expected<void, std::string> reset_exif_orientation(std::vector<std::uint8_t>& tiff);

// Checks the block as `reset_exif_orientation` does, without changing it.
Expected<void, std::string> check_exif_tiff(const std::vector<std::uint8_t>& tiff);

}  // namespace kv::image
