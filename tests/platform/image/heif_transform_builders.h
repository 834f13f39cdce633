// The transforms of a HEIF image item, built for the tests that read and
// apply them.
#pragma once

#include <cstdint>

#include "platform/image/heif_boxes.h"

namespace kv::test {

// An `irot` of `turns` quarter turns anticlockwise.
inline image::HeifTransform rotate(std::uint8_t turns) {
    image::HeifTransform t;
    t.kind = image::HeifTransform::Kind::Rotate;
    t.quarter_turns = turns;
    return t;
}

// An `imir` with the given axis bit.
inline image::HeifTransform mirror(std::uint8_t axis) {
    image::HeifTransform t;
    t.kind = image::HeifTransform::Kind::Mirror;
    t.axis = axis;
    return t;
}

// A `clap` of w x h whole pixels, its centre the given fractions away from
// the picture's.
inline image::HeifTransform crop(std::uint32_t w, std::uint32_t h, std::int32_t dx_n,
                                 std::uint32_t dx_d, std::int32_t dy_n, std::uint32_t dy_d) {
    image::HeifTransform t;
    t.kind = image::HeifTransform::Kind::Crop;
    t.width_n = w;
    t.height_n = h;
    t.horizontal_offset_n = dx_n;
    t.horizontal_offset_d = dx_d;
    t.vertical_offset_n = dy_n;
    t.vertical_offset_d = dy_d;
    return t;
}

}  // namespace kv::test
