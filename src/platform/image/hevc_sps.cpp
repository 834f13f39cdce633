/*
 * Turns raw HEVC NAL units into the few header values needed to judge a picture before it is
 * decoded. The parsers check the unit's type and length, strip the two header bytes, pass the rest
 * through unescape and read it with a BitReader in strict bitstream order, since every field's
 * position depends on those before it. A slice leads to a picture parameter set id, and that set
 * to a sequence parameter set id. The hvcC walk only delimits units and hands them to its
 * callback.
 */
#include "platform/image/hevc_sps.h"

#include <algorithm>
#include <vector>

namespace kv::image {

namespace {

// Reads bits of an RBSP (the NAL payload with its emulation prevention bytes
// taken out). Reading past the end sets `overrun` and yields zeros, so a
// caller checks once after a group of fields.
class BitReader {
  public:
    explicit BitReader(std::vector<std::uint8_t> rbsp) : b_(std::move(rbsp)) {}

    // Takes n bits, first bit most significant; n may be at most 32, the width of the result. A
    // group cut short by the end yields 0, not the bits read so far.
    std::uint32_t bits(int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            if (at_ >= b_.size() * 8) {
                overrun = true;
                return 0;
            }
            // At bit position 10 this takes byte 1 shifted right by 5, its third bit from the top.
            v = (v << 1) | ((b_[at_ / 8] >> (7 - at_ % 8)) & 1u);
            ++at_;
        }
        return v;
    }
    bool flag() { return bits(1) != 0; }
    void skip(std::size_t n) {
        // Compares against the bits that remain instead of adding n to the position, so a large n
        // cannot wrap round.
        if (b_.size() * 8 - std::min(at_, b_.size() * 8) < n) {
            overrun = true;
            at_ = b_.size() * 8;
            return;
        }
        at_ += n;
    }
    // An unsigned Exp-Golomb code; a value of more than 32 bits is refused.
    std::uint64_t ue() {
        // Counts leading zeros, then reads as many bits after the 1. For 00101, zeros is 2 and
        // rest is 1, giving 3 + 1 = 4.
        int zeros = 0;
        while (!overrun && bits(1) == 0) {
            if (++zeros > 32) {
                overrun = true;
                return 0;
            }
        }
        if (overrun) return 0;
        const std::uint64_t rest = zeros == 0 ? 0 : bits(zeros);
        return ((std::uint64_t{1} << zeros) - 1) + rest;
    }

    // Stays set once set, so one test after many reads covers them all.
    bool overrun = false;

  private:
    std::vector<std::uint8_t> b_;
    std::size_t at_ = 0;
};

// Drops a 3 that follows two or more zero bytes: 00 00 03 01 becomes 00 00 01. The count restarts
// at the dropped byte, so a later 00 00 03 is recognised afresh.
std::vector<std::uint8_t> unescape(std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out;
    out.reserve(payload.size());
    int zeros = 0;
    for (std::uint8_t byte : payload) {
        if (zeros >= 2 && byte == 3) {
            zeros = 0;
            continue;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        out.push_back(byte);
    }
    return out;
}

Expected<HevcSps, std::string> broken_sps() {
    return fail(std::string("HEVC sequence parameter set is malformed"));
}

// Moves the reader past the structure without keeping anything. The count must be at most 8, the
// size of the flag arrays; the caller allows no more than 6.
void skip_profile_tier_level(BitReader& r, std::uint32_t max_sub_layers_minus1) {
    // general profile space, tier, idc, 32 compatibility flags, 4 source
    // flags, 43 constraint bits, one more flag, and the level.
    r.skip(2 + 1 + 5 + 32 + 4 + 43 + 1 + 8);
    bool profile_present[8] = {}, level_present[8] = {};
    for (std::uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
        profile_present[i] = r.flag();
        level_present[i] = r.flag();
    }
    // The flag pairs are padded to eight entries when there are any: with 2 sub-layers, 4 flag
    // bits and 12 padding bits are passed.
    if (max_sub_layers_minus1 > 0) r.skip(2 * (8 - max_sub_layers_minus1));
    for (std::uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
        if (profile_present[i]) r.skip(2 + 1 + 5 + 32 + 4 + 43 + 1);
        if (level_present[i]) r.skip(8);
    }
}

}  // namespace

// Samples deeper than 8 bits count as two bytes, separately for luma and chroma. At 4:2:0 the
// halving rounds down, so one sample is added: 9 pixels of 8 bits give 9 + 4 + 1 = 14 bytes.
std::uint64_t HevcSps::picture_bytes() const {
    const std::uint64_t pixels = width * height;
    const std::uint64_t luma = pixels * (luma_bits > 8 ? 2 : 1);
    const std::uint64_t sample = chroma_bits > 8 ? 2 : 1;
    std::uint64_t chroma = 0;
    if (separate_colour_planes || chroma_format == 3)
        chroma = 2 * pixels * sample;
    else if (chroma_format == 2)
        chroma = pixels * sample;
    else if (chroma_format == 1)
        chroma = pixels / 2 * sample + sample;
    return luma + chroma;
}

std::uint8_t hevc_nal_type(std::span<const std::uint8_t> nal) {
    // 0xff lies outside the six-bit range and above the slice types, so the parsers refuse an
    // empty unit by its type alone.
    if (nal.empty()) return 0xff;
    return static_cast<std::uint8_t>((nal[0] >> 1) & 0x3f);
}

std::uint32_t hevc_nal_layer(std::span<const std::uint8_t> nal) {
    if (nal.size() < 2) return 0;
    // The six-bit layer straddles both bytes: its top bit is the lowest of the first byte, the
    // other five are the highest of the second.
    return ((nal[0] & 1u) << 5) | (nal[1] >> 3);
}

Expected<HevcSps, std::string> parse_hevc_sps(std::span<const std::uint8_t> nal) {
    if (nal.size() < 3 || hevc_nal_type(nal) != kHevcSpsNalType) return broken_sps();
    BitReader r(unescape(nal.subspan(2)));
    HevcSps sps;
    r.skip(4);  // the video parameter set's id
    const std::uint32_t max_sub_layers_minus1 = r.bits(3);
    if (max_sub_layers_minus1 > 6) return broken_sps();
    r.skip(1);
    skip_profile_tier_level(r, max_sub_layers_minus1);
    const std::uint64_t id = r.ue();
    // Past the end the reader yields zeros, which pass this and the later range checks; the
    // overrun test further down is what refuses a truncated set.
    if (id > 15) return broken_sps();
    sps.id = static_cast<std::uint32_t>(id);
    const std::uint64_t chroma_format = r.ue();
    if (chroma_format > 3) return broken_sps();
    sps.chroma_format = static_cast<std::uint32_t>(chroma_format);
    // The flag is present in the stream only for format 3; reading it otherwise would shift every
    // later field by a bit.
    if (sps.chroma_format == 3) sps.separate_colour_planes = r.flag();
    sps.width = r.ue();
    sps.height = r.ue();
    if (r.flag())  // the conformance window: it crops only the output
        for (int i = 0; i < 4; ++i) r.ue();
    const std::uint64_t luma_bits = r.ue() + 8, chroma_bits = r.ue() + 8;
    if (luma_bits > 16 || chroma_bits > 16) return broken_sps();
    sps.luma_bits = static_cast<std::uint32_t>(luma_bits);
    sps.chroma_bits = static_cast<std::uint32_t>(chroma_bits);
    if (r.ue() > 12) return broken_sps();  // log2 of the largest picture order count, less 4
    const bool per_sub_layer = r.flag();
    std::uint64_t buffering = 0;
    // Without per-layer values the stream holds one triple, for the highest sub-layer, so the loop
    // runs once. Otherwise it runs for each sub-layer and the largest buffer wins. The count is
    // stored less one; the other two values are read only to get past them.
    for (std::uint32_t i = per_sub_layer ? 0 : max_sub_layers_minus1; i <= max_sub_layers_minus1;
         ++i) {
        buffering = std::max(buffering, r.ue() + 1);
        r.ue();
        r.ue();
    }
    if (r.overrun) return broken_sps();
    if (sps.width == 0 || sps.height == 0) return broken_sps();
    // A decoder keeps at most 16 pictures, whatever a stream asks for.
    sps.max_dec_pictures = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(buffering, 1, 16));
    return sps;
}

Expected<HevcPps, std::string> parse_hevc_pps(std::span<const std::uint8_t> nal) {
    const auto broken = [] { return fail(std::string("HEVC picture parameter set is malformed")); };
    if (nal.size() < 3 || hevc_nal_type(nal) != kHevcPpsNalType) return broken();
    BitReader r(unescape(nal.subspan(2)));
    const std::uint64_t id = r.ue();
    const std::uint64_t sps_id = r.ue();
    // Overrun is tested as well because ids read past the end come out as 0, a valid id.
    if (r.overrun || id > 63 || sps_id > 15) return broken();
    return HevcPps{static_cast<std::uint32_t>(id), static_cast<std::uint32_t>(sps_id)};
}

Expected<std::uint32_t, std::string> hevc_slice_pps_id(std::span<const std::uint8_t> nal) {
    const auto broken = [] { return fail(std::string("HEVC slice header is malformed")); };
    const std::uint8_t type = hevc_nal_type(nal);
    if (nal.size() < 3 || type >= kHevcFirstNonVclNalType) return broken();
    BitReader r(unescape(nal.subspan(2)));
    r.skip(1);  // first_slice_segment_in_pic_flag
    // A random access point's slices say whether earlier pictures are shown.
    if (type >= 16 && type <= 23) r.skip(1);
    const std::uint64_t id = r.ue();
    if (r.overrun || id > 63) return broken();
    return static_cast<std::uint32_t>(id);
}

Expected<void, std::string> for_each_hvcc_nal(
    std::span<const std::uint8_t> hvcc,
    const std::function<Expected<void, std::string>(std::span<const std::uint8_t>)>& each) {
    const auto broken = [] { return fail(std::string("HEIF hvcC box is malformed")); };
    // 22 bytes of profile and format, then the number of arrays.
    if (hvcc.size() < 23) return broken();
    const std::size_t arrays = hvcc[22];
    std::size_t at = 23;
    for (std::size_t a = 0; a < arrays; ++a) {
        // The position never exceeds the size, as each advance is checked beforehand, so this
        // subtraction cannot wrap.
        if (hvcc.size() - at < 3) return broken();
        const std::size_t count = (std::size_t{hvcc[at + 1]} << 8) | hvcc[at + 2];
        at += 3;
        for (std::size_t n = 0; n < count; ++n) {
            if (hvcc.size() - at < 2) return broken();
            const std::size_t length = (std::size_t{hvcc[at]} << 8) | hvcc[at + 1];
            at += 2;
            if (hvcc.size() - at < length) return broken();
            // An error from the callback ends the walk and is returned unchanged. Units ahead of a
            // malformed spot have already been delivered by then, and a zero length delivers an
            // empty span.
            if (auto r = each(hvcc.subspan(at, length)); !r) return r;
            at += length;
        }
    }
    return {};
}

}  // namespace kv::image
