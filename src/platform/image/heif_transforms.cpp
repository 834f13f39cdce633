/*
 * Applies a list of rotate, mirror and crop steps, in list order, to a picture of three bytes per
 * pixel and returns the result in a buffer of its own. Each step works out which source pixel
 * every output pixel comes from and hands that mapping to one shared copy loop. The output of a
 * step becomes the input of the next, so the order of the list matters. Only a crop can fail, and
 * its error ends the whole run.
 */
#include "platform/image/heif_transforms.h"

#include <cmath>
#include <cstring>

namespace kv::image {

namespace {

// The picture a step reads: the decoded one first, then each step's result.
struct View {
    const std::uint8_t* pixels;
    std::uint32_t width, height;
    // Bytes from one row to the next, which may exceed width * 3 when the decoded rows are padded.
    std::size_t stride;
};

// Borrows the bytes of p, so the view holds only while that buffer is neither replaced nor
// resized. Rows written by remap are packed, hence the stride of width * 3.
View view_of(const RgbPixels& p) {
    return View{p.bytes.data(), p.width, p.height, std::size_t{p.width} * 3};
}

// Each step writes a new picture; `at(x, y)` names the source pixel of the
// new picture's pixel (x, y).
template <class Source>
RgbPixels remap(const View& in, std::uint32_t width, std::uint32_t height, Source at) {
    RgbPixels out;
    out.width = width;
    out.height = height;
    // Widening to size_t comes first so that the product is not worked out in 32 bits.
    out.bytes.resize(std::size_t{width} * height * 3);
    std::uint8_t* to = out.bytes.data();
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x, to += 3) {
            // No bounds check follows, so the mapping must stay inside the source for every x <
            // width and y < height.
            const auto [sx, sy] = at(x, y);
            std::memcpy(to, in.pixels + std::size_t{sy} * in.stride + std::size_t{sx} * 3, 3);
        }
    return out;
}

struct Point {
    std::uint32_t x, y;
};

RgbPixels rotate(const View& in, std::uint8_t quarter_turns_anticlockwise) {
    const std::uint32_t w = in.width, h = in.height;
    // The mask reduces the count modulo four, so 5 turns act as 1. Odd turns swap width and
    // height.
    switch (quarter_turns_anticlockwise & 3) {
        case 1:  // the right edge becomes the top
            return remap(in, h, w, [&](std::uint32_t x, std::uint32_t y) {
                // With w = 3, the new top-left pixel (0, 0) reads (2, 0), the old top-right
                // corner.
                return Point{w - 1 - y, x};
            });
        case 2:
            return remap(in, w, h, [&](std::uint32_t x, std::uint32_t y) {
                return Point{w - 1 - x, h - 1 - y};
            });
        case 3:  // the left edge becomes the top
            return remap(in, h, w, [&](std::uint32_t x, std::uint32_t y) {
                return Point{y, h - 1 - x};
            });
        default:
            return remap(in, w, h, [](std::uint32_t x, std::uint32_t y) { return Point{x, y}; });
    }
}

RgbPixels mirror(const View& in, std::uint8_t axis) {
    const std::uint32_t w = in.width, h = in.height;
    // Axis 1 swaps left and right; any other value swaps top and bottom.
    if (axis == 1)
        return remap(in, w, h, [&](std::uint32_t x, std::uint32_t y) {
            return Point{w - 1 - x, y};
        });
    return remap(in, w, h, [&](std::uint32_t x, std::uint32_t y) { return Point{x, h - 1 - y}; });
}

// The clean aperture: a `width` x `height` window whose centre lies the given
// offsets away from the picture's centre, rounded to whole pixels.
Expected<RgbPixels, std::string> crop(const View& in, const HeifTransform& t) {
    if (t.width_d == 0 || t.height_d == 0 || t.horizontal_offset_d == 0 || t.vertical_offset_d == 0)
        return fail(std::string("HEIF clean aperture has a zero denominator"));
    const double cw = static_cast<double>(t.width_n) / t.width_d;
    const double ch = static_cast<double>(t.height_n) / t.height_d;
    const double dx = static_cast<double>(t.horizontal_offset_n) / t.horizontal_offset_d;
    const double dy = static_cast<double>(t.vertical_offset_n) / t.vertical_offset_d;
    // A 40 wide window in a 100 wide picture with dx = 0 starts at (100 - 40) / 2 = 30; with dx =
    // 40 it spans 70 to 110 and is cut to 70 to 100.
    const double left = std::round(dx + (in.width - cw) / 2);
    const double top = std::round(dy + (in.height - ch) / 2);
    const double right = left + std::round(cw);
    const double bottom = top + std::round(ch);
    // What lies outside the picture is not there to keep.
    const double x0 = std::max(left, 0.0), y0 = std::max(top, 0.0);
    const double x1 = std::min(right, static_cast<double>(in.width));
    const double y1 = std::min(bottom, static_cast<double>(in.height));
    // This must precede the casts below, since converting a negative double to an unsigned integer
    // is undefined.
    if (!(x1 > x0 && y1 > y0))
        return fail(std::string("HEIF clean aperture leaves nothing of the picture"));
    const auto ox = static_cast<std::uint32_t>(x0), oy = static_cast<std::uint32_t>(y0);
    return remap(in, static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0),
                 [&](std::uint32_t x, std::uint32_t y) {
                     return Point{ox + x, oy + y};
                 });
}

}  // namespace

Expected<RgbPixels, std::string> apply_heif_transforms(const std::uint8_t* pixels,
                                                       std::uint32_t width, std::uint32_t height,
                                                       std::size_t stride,
                                                       std::span<const HeifTransform> transforms) {
    RgbPixels picture;
    View current{pixels, width, height, stride};
    bool copied = false;
    for (const HeifTransform& t : transforms) {
        // An empty picture ends the run as a success; crop would report an error for it.
        if (current.width == 0 || current.height == 0) break;
        switch (t.kind) {
            case HeifTransform::Kind::Rotate:
                picture = rotate(current, t.quarter_turns);
                break;
            case HeifTransform::Kind::Mirror:
                picture = mirror(current, t.axis);
                break;
            case HeifTransform::Kind::Crop: {
                auto cropped = crop(current, t);
                if (!cropped) return fail(cropped.error());
                picture = std::move(*cropped);
                break;
            }
        }
        // Assigning picture released the buffer current pointed into, so the view must be renewed
        // before the next step reads it.
        current = view_of(picture);
        copied = true;
    }
    // With no step applied, the caller's pixels are still copied, which also drops any row
    // padding.
    if (!copied)
        picture = remap(current, width, height, [](std::uint32_t x, std::uint32_t y) {
            return Point{x, y};
        });
    return picture;
}

}  // namespace kv::image
