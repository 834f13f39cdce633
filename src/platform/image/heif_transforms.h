// The transformative properties of a HEIF image item (`clap`, `irot`,
// `imir`) applied by the program to decoded 8-bit RGB pixels, for pictures
// libheif cannot transform itself (it mirrors only 8-bit planes, and a
// 10-bit picture is still 10-bit when it transforms it).
//
// Threads: the function shares nothing and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/expected.h"
#include "platform/image/heif_boxes.h"

namespace kv::image {

// Interleaved 8-bit RGB without row padding.
struct RgbPixels {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> bytes;  // width * height * 3
};

// `transforms` applied to the `width` x `height` pixels at `pixels` (rows
// `stride` bytes apart), one after the other in the given order. A crop that
// leaves nothing of the picture is refused.
Expected<RgbPixels, std::string> apply_heif_transforms(const std::uint8_t* pixels,
                                                       std::uint32_t width, std::uint32_t height,
                                                       std::size_t stride,
                                                       std::span<const HeifTransform> transforms);

}  // namespace kv::image
