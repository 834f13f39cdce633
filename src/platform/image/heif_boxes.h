// Reads, from a HEIF file's own boxes, whether libheif turns or mirrors the
// primary image when it decodes it: libheif applies the `irot` and `imir`
// properties of the image item but offers no way (in the version we build
// on) to ask whether an item has them. The file comes from a device and is
// never trusted: every size and offset is checked before it is used.
//
// Threads: the functions share nothing and may run on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "core/expected.h"

namespace kv::image {

// True when the primary item has an `irot` property with a non-zero angle or
// an `imir` property. Reads only the top-level box headers and the `meta` box.
Expected<bool, std::string> heif_primary_item_is_transformed(const std::filesystem::path& path);

// The same over the contents of a `meta` box (from its version field on).
Expected<bool, std::string> heif_meta_has_primary_transform(std::span<const std::uint8_t> meta);

}  // namespace kv::image
