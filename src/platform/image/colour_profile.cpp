/*
 * Turns `nclx` code points into a plan for the JPEG, and judges whether an embedded ICC profile is
 * usable. `plan_for_nclx` looks up primaries and a transfer curve, builds an RGB profile from
 * them, and then either serialises that profile or, for PQ and HLG, builds a transform from it to
 * sRGB. `icc_profile_colour_space` stands apart: it opens foreign bytes in a private LittleCMS
 * context and reports each failure as `Unusable`, where the planner answers an error text. The
 * LittleCMS handles made here are held by owning pointers, so early returns release them.
 */
#include "platform/image/colour_profile.h"

#include <fmt/format.h>
#include <lcms2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <type_traits>

namespace kv::image {

namespace {

// Chromaticities in the xyY form LittleCMS takes. `name` ends up in the description of an embedded
// profile and in error texts.
struct Primaries {
    const char* name;
    cmsCIExyYTRIPLE rgb;
    cmsCIExyY white;
};

constexpr cmsCIExyY kD65{0.3127, 0.3290, 1.0};
constexpr cmsCIExyY kIlluminantC{0.310, 0.316, 1.0};

// Colour primaries code points and their chromaticities.
std::optional<Primaries> primaries_for(std::uint16_t code) {
    auto xy = [](double rx, double ry, double gx, double gy, double bx, double by) {
        return cmsCIExyYTRIPLE{{rx, ry, 1.0}, {gx, gy, 1.0}, {bx, by, 1.0}};
    };
    switch (code) {
        case 1:
        case 2:  // unspecified: what decoders assume
            return Primaries{"BT.709", xy(0.640, 0.330, 0.300, 0.600, 0.150, 0.060), kD65};
        case 4:
            return Primaries{"BT.470 M", xy(0.67, 0.33, 0.21, 0.71, 0.14, 0.08), kIlluminantC};
        case 5:
            return Primaries{"BT.601 625", xy(0.64, 0.33, 0.29, 0.60, 0.15, 0.06), kD65};
        case 6:
        case 7:
            return Primaries{"BT.601 525", xy(0.630, 0.340, 0.310, 0.595, 0.155, 0.070), kD65};
        case 8:
            return Primaries{"Generic film", xy(0.681, 0.319, 0.243, 0.692, 0.145, 0.049),
                             kIlluminantC};
        case 9:
            return Primaries{"BT.2020", xy(0.708, 0.292, 0.170, 0.797, 0.131, 0.046), kD65};
        case 10:
            // The primaries are the corners of the xy diagram, with the equal-energy white at x =
            // y = 1/3.
            return Primaries{"CIE XYZ", xy(1.0, 0.0, 0.0, 1.0, 0.0, 0.0),
                             cmsCIExyY{1.0 / 3, 1.0 / 3, 1.0}};
        case 11:
            return Primaries{"DCI-P3", xy(0.680, 0.320, 0.265, 0.690, 0.150, 0.060),
                             cmsCIExyY{0.314, 0.351, 1.0}};
        case 12:
            return Primaries{"Display P3", xy(0.680, 0.320, 0.265, 0.690, 0.150, 0.060), kD65};
        case 22:
            return Primaries{"EBU 3213-E", xy(0.630, 0.340, 0.295, 0.605, 0.155, 0.077), kD65};
        default:
            // Unknown codes are left to the caller, which must tell them apart from a known entry
            // to choose its fallback.
            return std::nullopt;
    }
}

enum class Curve { Srgb, Bt709, Smpte240, Gamma, Pq, Hlg };

struct Transfer {
    // `gamma` is read only for `Curve::Gamma`; the other curves have their constants in
    // `make_curve`.
    Curve curve;
    double gamma = 1.0;  // Curve::Gamma
};

// Transfer characteristics code points. The BT.709 family (BT.601, BT.2020,
// xvYCC and BT.1361, which extend it below black and above white) shares one
// curve over 0..1.
std::optional<Transfer> transfer_for(std::uint16_t code) {
    switch (code) {
        case 2:  // unspecified: what decoders assume
        case 13:
            return Transfer{Curve::Srgb};
        case 1:
        case 6:
        case 11:
        case 12:
        case 14:
        case 15:
            return Transfer{Curve::Bt709};
        case 4:
            return Transfer{Curve::Gamma, 2.2};
        case 5:
            return Transfer{Curve::Gamma, 2.8};
        case 7:
            return Transfer{Curve::Smpte240};
        case 8:
            // Linear light, expressed as a power curve with exponent 1.
            return Transfer{Curve::Gamma, 1.0};
        case 16:
            return Transfer{Curve::Pq};
        case 17:
            return Transfer{Curve::Gamma, 2.6};
        case 18:
            return Transfer{Curve::Hlg};
        default:
            return std::nullopt;
    }
}

struct ProfileDeleter {
    void operator()(void* p) const { cmsCloseProfile(p); }
};
using Profile = std::unique_ptr<void, ProfileDeleter>;
struct CurveDeleter {
    void operator()(cmsToneCurve* c) const { cmsFreeToneCurve(c); }
};
using ToneCurve = std::unique_ptr<cmsToneCurve, CurveDeleter>;
struct TransformDeleter {
    void operator()(void* t) const { cmsDeleteTransform(t); }
};
using Transform = std::unique_ptr<void, TransformDeleter>;

// PQ (SMPTE ST 2084) signal to light, relative to the reference white of
// 203 cd/m² (BT.2408); brighter highlights clip at white.
double pq_to_relative(double v) {
    constexpr double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128;
    constexpr double c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32, c3 = 2392.0 / 4096 * 32;
    // The clamps keep both `pow` calls off negative bases, which would give NaN. At v = 0, p is 0
    // and p - c1 is negative, so the light is 0.
    const double p = std::pow(std::max(v, 0.0), 1 / m2);
    const double nits = 10000 * std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1 / m1);
    // At v = 1, p is 1 and the quotient (1 - c1) / (c2 - c3) is 1, giving 10000 cd/m², about 49
    // times white, cut to 1.0. White itself is reached at a signal of about 0.58.
    return std::min(nits / 203, 1.0);
}

// HLG (BT.2100) signal to scene light, relative to the reference white at
// 75 % signal (BT.2408); brighter highlights clip at white.
double hlg_to_relative(double v) {
    constexpr double a = 0.17883277, b = 1 - 4 * a, c = 0.55991073;
    auto inverse_oetf = [&](double e) {
        // Square law up to half signal, exponential above. A signal of 0.5 gives 0.25 / 3 = 0.083;
        // 0.75 gives about 0.265, the divisor below, so 0.5 comes out at about 0.31 of white.
        return e <= 0.5 ? e * e / 3 : (std::exp((e - c) / a) + b) / 12;
    };
    return std::min(inverse_oetf(std::clamp(v, 0.0, 1.0)) / inverse_oetf(0.75), 1.0);
}

// Builds the curve from encoded signal to linear light, the direction an RGB profile stores. A
// null result, whether from LittleCMS or from the end of the function, is turned into an error by
// `make_rgb_profile`.
ToneCurve make_curve(const Transfer& t) {
    switch (t.curve) {
        case Curve::Srgb: {
            // LittleCMS type 4 takes {g, a, b, c, d}: (a·x + b)^g from x = d upwards and c·x
            // below. At the joint, 0.04045 / 12.92 is about 0.00313.
            const double p[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
            return ToneCurve(cmsBuildParametricToneCurve(nullptr, 4, p));
        }
        case Curve::Bt709: {
            // The break is given on the signal side: 0.081 / 4.5 = 0.018 in linear light.
            const double p[5] = {1 / 0.45, 1 / 1.099, 0.099 / 1.099, 1 / 4.5, 0.081};
            return ToneCurve(cmsBuildParametricToneCurve(nullptr, 4, p));
        }
        case Curve::Smpte240: {
            // The linear part has slope 4, so the break at 0.0228 in light becomes 0.0912 in
            // signal.
            const double p[5] = {1 / 0.45, 1 / 1.1115, 0.1115 / 1.1115, 1 / 4.0, 4 * 0.0228};
            return ToneCurve(cmsBuildParametricToneCurve(nullptr, 4, p));
        }
        case Curve::Gamma:
            return ToneCurve(cmsBuildGamma(nullptr, t.gamma));
        case Curve::Pq:
        case Curve::Hlg: {
            // These curves clip at white, which the parametric form used above does not express,
            // so they are sampled.
            std::array<cmsFloat32Number, 4096> table;
            for (std::size_t i = 0; i < table.size(); ++i) {
                // Dividing by 4095 rather than 4096 makes the last sample exactly v = 1, so the
                // table covers the whole signal range.
                const double v = static_cast<double>(i) / (table.size() - 1);
                table[i] = static_cast<cmsFloat32Number>(t.curve == Curve::Pq ? pq_to_relative(v)
                                                                              : hlg_to_relative(v));
            }
            return ToneCurve(cmsBuildTabulatedToneCurveFloat(
                nullptr, static_cast<cmsUInt32Number>(table.size()), table.data()));
        }
    }
    return nullptr;
}

Expected<Profile, std::string> make_rgb_profile(const Primaries& primaries,
                                                const Transfer& transfer) {
    ToneCurve curve = make_curve(transfer);
    if (!curve) return fail(std::string("LittleCMS could not build the transfer curve"));
    // One curve serves all three channels. The profile takes its own copies, so `curve` may be
    // freed on return.
    cmsToneCurve* curves[3] = {curve.get(), curve.get(), curve.get()};
    Profile profile(cmsCreateRGBProfile(&primaries.white, &primaries.rgb, curves));
    if (!profile)
        return fail(fmt::format("LittleCMS could not build a {} profile", primaries.name));
    return profile;
}

class LcmsSrgbConversion : public SrgbConversion {
  public:
    explicit LcmsSrgbConversion(Transform t) : transform_(std::move(t)) {}

    void convert(std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                 std::size_t stride) const override {
        // Goes row by row because `stride` may exceed width * 3; padding bytes are left alone.
        // Source and target can be the same row since both formats use three bytes a pixel.
        for (std::uint32_t y = 0; y < height; ++y) {
            std::uint8_t* row = pixels + y * stride;
            cmsDoTransform(transform_.get(), row, row, width);
        }
    }

  private:
    Transform transform_;
};

}  // namespace

IccColourSpace icc_profile_colour_space(std::span<const std::uint8_t> bytes) {
    // LittleCMS takes the length as 32 bits; a longer span would be cut by the cast below.
    if (bytes.empty() || bytes.size() > UINT32_MAX) return IccColourSpace::Unusable;
    // A context of its own, so that a broken profile's complaints go nowhere
    // and no other thread's LittleCMS settings are touched.
    std::unique_ptr<std::remove_pointer_t<cmsContext>, void (*)(cmsContext)> context(
        cmsCreateContext(nullptr, nullptr), cmsDeleteContext);
    if (!context) return IccColourSpace::Unusable;
    cmsSetLogErrorHandlerTHR(context.get(), nullptr);
    // Declared after `context`, so it is closed before the context it belongs to is deleted. The
    // same order holds for the sRGB profile and the transform further down.
    Profile profile(cmsOpenProfileFromMemTHR(context.get(), bytes.data(),
                                             static_cast<cmsUInt32Number>(bytes.size())));
    if (!profile) return IccColourSpace::Unusable;
    switch (cmsGetDeviceClass(profile.get())) {
        case cmsSigInputClass:
        case cmsSigDisplayClass:
        case cmsSigOutputClass:
        case cmsSigColorSpaceClass:
            break;
        default:  // links, abstract and named-colour profiles describe no pixels
            return IccColourSpace::Unusable;
    }
    // A profile must lead to one of the two connection spaces, XYZ or Lab, for its colours to be
    // joined to another profile.
    const cmsColorSpaceSignature pcs = cmsGetPCS(profile.get());
    if (pcs != cmsSigXYZData && pcs != cmsSigLabData) return IccColourSpace::Unusable;
    IccColourSpace space;
    // Has to match the channel count of `space`, since the trial transform below is built with it.
    cmsUInt32Number format;
    switch (cmsGetColorSpace(profile.get())) {
        case cmsSigRgbData:
            space = IccColourSpace::Rgb;
            format = TYPE_RGB_8;
            break;
        case cmsSigGrayData:
            space = IccColourSpace::Grey;
            format = TYPE_GRAY_8;
            break;
        default:
            return IccColourSpace::Unusable;
    }
    // The header alone proves little: a cut-off profile still opens. Only a
    // profile whose tags take a viewer's pixels to real colours is usable.
    Profile srgb(cmsCreate_sRGBProfileTHR(context.get()));
    if (!srgb) return IccColourSpace::Unusable;
    // No pixel is converted: being able to build the transform is the whole test, and it is freed
    // on return. Optimising it would be wasted work.
    Transform to_srgb(cmsCreateTransformTHR(context.get(), profile.get(), format, srgb.get(),
                                            TYPE_RGB_8, INTENT_PERCEPTUAL,
                                            cmsFLAGS_NOCACHE | cmsFLAGS_NOOPTIMIZE));
    return to_srgb ? space : IccColourSpace::Unusable;
}

Expected<ColourPlan, std::string> plan_for_nclx(const NclxColour& nclx) {
    // Code points we do not know are read as the defaults, as decoders do.
    const Primaries primaries = primaries_for(nclx.primaries).value_or(*primaries_for(1));
    const Transfer transfer = transfer_for(nclx.transfer).value_or(Transfer{Curve::Srgb});
    // Follows the fallback above, so an unknown code counts as BT.709 here too. Codes {2, 2} and
    // {1, 6} need nothing, {1, 4} still gets a profile for its 2.2 gamma, {12, 13} embeds Display
    // P3, and {9, 16} is converted to sRGB.
    const bool bt709_primaries =
        nclx.primaries == 1 || nclx.primaries == 2 || !primaries_for(nclx.primaries);
    if (bt709_primaries && (transfer.curve == Curve::Srgb || transfer.curve == Curve::Bt709))
        return ColourPlan{};

    auto profile = make_rgb_profile(primaries, transfer);
    if (!profile) return fail(profile.error());

    if (transfer.curve == Curve::Pq || transfer.curve == Curve::Hlg) {
        Profile srgb(cmsCreate_sRGBProfile());
        if (!srgb) return fail(std::string("LittleCMS could not build an sRGB profile"));
        // The transform keeps what it needs from both profiles, which are closed on return.
        // Without the one-pixel cache it holds no state that `convert` would change, which sharing
        // it between threads relies on.
        Transform t(cmsCreateTransform(profile->get(), TYPE_RGB_8, srgb.get(), TYPE_RGB_8,
                                       INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE));
        if (!t) return fail(std::string("LittleCMS could not build the conversion to sRGB"));
        ColourPlan plan;
        plan.kind = ColourPlan::Kind::ConvertToSrgb;
        plan.converter = std::make_shared<LcmsSrgbConversion>(std::move(t));
        return plan;
    }

    // Version 2 profiles are the ones every viewer reads.
    cmsSetProfileVersion(profile->get(), 2.1);
    std::unique_ptr<cmsMLU, void (*)(cmsMLU*)> description(cmsMLUalloc(nullptr, 1), cmsMLUfree);
    // The transfer code is added unless the curve is sRGB: {9, 14} becomes "BT.2020 (transfer
    // 14)", {12, 13} just "Display P3". An unknown transfer was read as sRGB and so is not named
    // either.
    const std::string name = transfer.curve == Curve::Srgb
                                 ? primaries.name
                                 : fmt::format("{} (transfer {})", primaries.name, nclx.transfer);
    if (!description || !cmsMLUsetASCII(description.get(), "en", "US", name.c_str()) ||
        !cmsWriteTag(profile->get(), cmsSigProfileDescriptionTag, description.get()))
        return fail(std::string("LittleCMS could not name the profile"));
    // Saving takes two passes: a null buffer asks for the size, then the bytes are written into a
    // vector of that size.
    cmsUInt32Number size = 0;
    if (!cmsSaveProfileToMem(profile->get(), nullptr, &size) || size == 0)
        return fail(std::string("LittleCMS could not write the profile"));
    ColourPlan plan;
    plan.kind = ColourPlan::Kind::EmbedProfile;
    plan.icc_profile.resize(size);
    if (!cmsSaveProfileToMem(profile->get(), plan.icc_profile.data(), &size))
        return fail(std::string("LittleCMS could not write the profile"));
    // The second call updates `size`, so the vector is set to the length it reported.
    plan.icc_profile.resize(size);
    return plan;
}

}  // namespace kv::image
