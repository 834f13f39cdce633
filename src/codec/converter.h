// HEIC-to-JPEG conversion: the first frame of a HEIC/HEIF picture is written
// as a JPEG at a given quality, with the picture's Exif and XMP blocks copied
// across (a block that cannot be copied only costs a warning).
//
// The JPEG is written to "<destination>.part" beside the destination and put
// in place under the destination name only when complete, replacing what was
// there; the destination's folder must exist. Every call builds its own codec
// objects; calls share nothing and may run on different threads at once.
// The program's own conversions run in a converter process
// (codec/converter_process.h); the functions here that take a codec layer do
// the work in the calling process, as the converter process itself does.
// Log target: "kestrovan_lib::codec::converter::platform".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "codec/decode_budget.h"
#include "core/expected.h"
#include "core/io_error.h"
#include "core/unique_fd.h"
#include "platform/image/image_codec.h"

namespace kv {

inline constexpr char kConverterLogTarget[] = "kestrovan_lib::codec::converter::platform";

struct ConvertError {
    // Memory: the conversion needed more memory than it may use. Converter:
    // the converter process failed as a process (it could not be started,
    // it crashed, it did not answer in time). Stopped: the caller asked the
    // conversion to stop.
    enum class Kind { MissingHeifCodec, Read, Write, Io, Memory, Converter, Stopped };

    Kind kind = Kind::Read;
    std::string text;  // Read, Write, Converter: the failing step's prefix and the message
    IoError io;        // Io

    static ConvertError missing_heif_codec();
    static ConvertError read(std::string text);
    static ConvertError write(std::string text);
    static ConvertError from_io(IoError e);
    static ConvertError memory();
    static ConvertError converter(std::string text);
    static ConvertError stopped();

    // "HEIF codec not installed (install Microsoft HEIF Image Extension)",
    // "WIC failed to read source: …", "WIC failed to write JPEG: …", "io: …",
    // "the photo needs more memory than a conversion may use", the converter
    // process's text, "the conversion was stopped".
    std::string display() const;
};

// The most pixels a picture may have to be converted: 256 Mi (268,435,456),
// 2.6 times the largest cameras that write HEIF (102-megapixel medium format,
// 11648 x 8736) and four times the largest phone panoramas (63 megapixels,
// such as 16000 x 4000), and within reach of 180-megapixel multi-shot
// composites; a tiny file that declares a vast canvas of repeated tiles is
// refused before anything is decoded. Only the area is judged here; libheif
// keeps its own limit of 32768 pixels a side.
inline constexpr std::uint64_t kMaxConvertedPixels = std::uint64_t{1} << 28;
// What decoding takes per pixel at its peak, with room to spare: measured,
// about 6 bytes for an 8-bit photo and 9 for a 10-bit one (the decoder's
// picture, libheif's copy of it and the 3-byte RGB picture made from them),
// and near 13 for a 10-bit photo the program turns itself.
inline constexpr std::uint64_t kDecodedBytesPerPixel = 16;
// The 8-bit RGB picture handed to the encoder and a turned copy of it.
inline constexpr std::uint64_t kRgbBytesPerPixel = 6;

// Converts `source` into `destination` with `quality` (clamped to 0..1) and
// answers the size in bytes of the destination file as written. A picture
// with more than `kMaxConvertedPixels`, a coded picture inside it with more,
// or more than that decoded in all, is refused before anything is decoded;
// the decoding waits for its share of the process's decode budget.
Expected<std::uint64_t, ConvertError> convert_heic_to_jpeg(const std::filesystem::path& source,
                                                           const std::filesystem::path& destination,
                                                           float quality);
// The same through the given codec layer (tests pass a fake).
Expected<std::uint64_t, ConvertError> convert_heic_to_jpeg(image::ImageCodec& codec,
                                                           const std::filesystem::path& source,
                                                           const std::filesystem::path& destination,
                                                           float quality);
// The same with the given decode budget.
Expected<std::uint64_t, ConvertError> convert_heic_to_jpeg(image::ImageCodec& codec,
                                                           DecodeBudget& budget,
                                                           const std::filesystem::path& source,
                                                           const std::filesystem::path& destination,
                                                           float quality);

// The same into `output`, an open file made for it (empty and writable),
// which is closed when this returns; answers the bytes written. This is the
// converter process's work: it opens nothing but `source`.
Expected<std::uint64_t, ConvertError> convert_heic_into_file(image::ImageCodec& codec,
                                                             DecodeBudget& budget,
                                                             const std::filesystem::path& source,
                                                             UniqueFd output, float quality);

// The decode budget share converting `source` takes, judged from the file's
// own boxes without decoding anything; 0 when the file cannot be judged
// (its conversion is then refused before anything is decoded).
std::uint64_t conversion_share_bytes(const std::filesystem::path& source);

// "<destination>.part" in the destination's folder.
std::filesystem::path conversion_part_path(const std::filesystem::path& destination);

}  // namespace kv
