// What a JPEG needs so that it shows the colours of a HEIF picture whose
// colour space is given by an `nclx` description (code points of ITU-T
// H.273): nothing for sRGB, an equivalent ICC profile made with LittleCMS for
// other SDR colour spaces, and for HDR transfer curves (PQ, HLG), which an
// 8-bit JPEG with an ICC profile cannot sensibly carry, a conversion of the
// pixels into sRGB.
//
// Threads: every function may be called from any thread at once; nothing is
// shared between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/expected.h"

namespace kv::image {

struct NclxColour {
    std::uint16_t primaries = 2;  // 2 = unspecified
    std::uint16_t transfer = 2;
};

class SrgbConversion;

struct ColourPlan {
    enum class Kind { AsIs, EmbedProfile, ConvertToSrgb };
    Kind kind = Kind::AsIs;
    std::vector<std::uint8_t> icc_profile;            // EmbedProfile
    std::shared_ptr<const SrgbConversion> converter;  // ConvertToSrgb
};

// The plan for pixels described by `nclx`. Unspecified primaries count as
// BT.709 and an unspecified transfer as sRGB, as decoders display them; BT.709
// primaries with the sRGB or BT.709 curve are plain sRGB (AsIs).
Expected<ColourPlan, std::string> plan_for_nclx(const NclxColour& nclx);

// What a raw ICC profile found in a picture describes, as far as a JPEG can
// carry it: an RGB or a grey colour space a viewer can show pixels through,
// or anything else (CMYK, Lab and other colour spaces, device links and
// abstract profiles, bytes LittleCMS cannot parse), which no 8-bit RGB or
// grey JPEG can carry without its viewers rejecting it.
enum class IccColourSpace { Rgb, Grey, Unusable };
IccColourSpace icc_profile_colour_space(std::span<const std::uint8_t> profile);

// Converts 8-bit interleaved RGB rows in place from the colour space it was
// made for into sRGB. Immutable once made; `convert` may run on any number of
// threads at once.
class SrgbConversion {
  public:
    virtual ~SrgbConversion() = default;
    virtual void convert(std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                         std::size_t stride) const = 0;
};

}  // namespace kv::image
