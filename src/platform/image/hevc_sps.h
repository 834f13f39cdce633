// Reads what an HEVC sequence parameter set says about the pictures decoded
// under it: the size the decoder allocates (the coded size, before the
// conformance window crops it), the chroma format and the bit depths; which
// sequence parameter set a picture parameter set names, and which picture
// parameter set a slice names. Also walks the NAL units of an `hvcC` record.
//
// The bytes come from a device and are never trusted: every field is read
// within the bytes given, every loop is bounded by them or by a fixed count.
//
// Threads: the functions share nothing and may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "core/expected.h"

namespace kv::image {

struct HevcSps {
    std::uint64_t width = 0;   // pic_width_in_luma_samples
    std::uint64_t height = 0;  // pic_height_in_luma_samples
    std::uint32_t chroma_format = 1;  // 0 grey, 1 4:2:0, 2 4:2:2, 3 4:4:4
    bool separate_colour_planes = false;
    std::uint32_t luma_bits = 8;
    std::uint32_t chroma_bits = 8;
    // The decoded-picture buffer the stream asks for, in pictures.
    std::uint32_t max_dec_pictures = 1;
    // Its own id (sps_seq_parameter_set_id), by which picture parameter sets
    // name it.
    std::uint32_t id = 0;

    // The bytes of one decoded picture's samples.
    std::uint64_t picture_bytes() const;
};

inline constexpr std::uint8_t kHevcSpsNalType = 33;
inline constexpr std::uint8_t kHevcPpsNalType = 34;
// Types below this one are slice segments: coded picture data.
inline constexpr std::uint8_t kHevcFirstNonVclNalType = 32;

// The type of the NAL unit that starts at `nal` (its two-byte header).
std::uint8_t hevc_nal_type(std::span<const std::uint8_t> nal);
// Its layer (nuh_layer_id); 0 when the header is not all there. A decoder of
// single-layer HEVC, as libde265 is, skips every unit of a layer above 0.
std::uint32_t hevc_nal_layer(std::span<const std::uint8_t> nal);

// Parses a whole SPS NAL unit, header included, with its emulation
// prevention bytes still in it.
Expected<HevcSps, std::string> parse_hevc_sps(std::span<const std::uint8_t> nal);

struct HevcPps {
    std::uint32_t id = 0;      // pps_pic_parameter_set_id
    std::uint32_t sps_id = 0;  // the sequence parameter set it names
};
// Reads the two ids at the start of a picture parameter set NAL unit.
Expected<HevcPps, std::string> parse_hevc_pps(std::span<const std::uint8_t> nal);

// The picture parameter set a slice segment names; `nal` is the unit's
// start (its header and the first bytes of the slice header are enough).
Expected<std::uint32_t, std::string> hevc_slice_pps_id(std::span<const std::uint8_t> nal);

// Calls `each` with every NAL unit an `hvcC` box body holds (from its
// version byte on); an error when the record runs past its end.
Expected<void, std::string> for_each_hvcc_nal(
    std::span<const std::uint8_t> hvcc,
    const std::function<Expected<void, std::string>(std::span<const std::uint8_t>)>& each);

}  // namespace kv::image
