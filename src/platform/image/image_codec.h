// The image-codec layer: a decoder opened from a file name, its first frame
// with the frame's metadata blocks, and a JPEG encoder that writes a frame at
// a quality into a file. The layer is a sequence of small steps, each of
// which can fail on its own, so that the converter can name the failing step
// in its error.
//
// Ownership: every object is owned by the caller through its unique_ptr.
// Objects that refer to one another (an encoder to its stream, a frame
// encoder to its encoder) keep what they need alive themselves, so they may be
// released in any order; releasing the last object that refers to the output
// file closes it.
//
// Threads: one conversion's objects are used by one thread at a time; distinct
// conversions share nothing and may run on different threads at once. An
// `ImageCodec` itself may be shared by all threads.
//
// Errors: each step answers a `CodecFailure` holding the codec's own message,
// without any step prefix (the caller adds those).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/expected.h"
#include "core/unique_fd.h"

namespace kv::image {

struct CodecFailure {
    std::string message;
    // Set by `create_decoder_from_filename` when the file's format is known
    // but no decoder for it is available.
    bool no_decoder = false;
    // Set when the step failed because memory could not be had: the
    // library's own allocation error.
    bool out_of_memory = false;
};

template <class T>
using CodecResult = Expected<T, CodecFailure>;

struct MetadataBlock {
    enum class Kind { Exif, Xmp };
    Kind kind;
    // Exif: the TIFF header onwards (no "Exif\0\0" prefix, no offset field).
    // Xmp: the XML packet.
    std::vector<std::uint8_t> bytes;
};

// 8-bit interleaved RGB pixels; rows are `stride` bytes apart. `pixels`
// stays valid while `owner` lives.
struct RgbImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t stride = 0;
    const std::uint8_t* pixels = nullptr;
    std::shared_ptr<const void> owner;
    // The ICC profile of the colour space the pixels are in; empty for sRGB.
    std::vector<std::uint8_t> icc_profile;
    // The picture is coded without chroma and `icc_profile` is a grey
    // profile: the JPEG is written with one component, which is what such a
    // profile describes.
    bool grey = false;
};

class MetadataReader {
  public:
    virtual ~MetadataReader() = default;
    // The frame's Exif and XMP blocks (possibly none), as the file holds them.
    virtual CodecResult<std::vector<MetadataBlock>> blocks() = 0;
    // True when the frame's `decode` turns or mirrors the stored pixels, so
    // that an Exif Orientation no longer describes the pixels it answers.
    virtual bool pixels_reoriented() const { return false; }
};

// A picture's size in pixels.
struct PictureSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t pixels() const { return std::uint64_t{width} * height; }
};

// What decoding a frame costs, as the file declares it: every coded picture
// the decoder is made to decode for it, however often, and the memory held
// at once.
struct DecodeCost {
    // The largest single picture decoding allocates (a coded picture or a
    // canvas), and all coded pictures' pixels together.
    PictureSize largest_picture;
    std::uint64_t total_pixels = 0;
    std::uint64_t peak_bytes = 0;
};

class ImageFrame {
  public:
    virtual ~ImageFrame() = default;
    // The largest picture decoding will allocate, as the file declares it,
    // known without decoding anything: the picture itself and any canvas it
    // is assembled on (a grid of tiles, an overlay).
    virtual PictureSize declared_size() const = 0;
    // What decoding costs beyond the declared size, known without decoding
    // anything; a failure when the file cannot be judged, which refuses it.
    // By default: one picture of the declared size, no more.
    virtual CodecResult<DecodeCost> decode_cost() const {
        const PictureSize size = declared_size();
        return DecodeCost{size, size.pixels(), 0};
    }
    // The frame's metadata reader, owned by the frame; nullptr when the
    // frame exposes no metadata block.
    virtual MetadataReader* metadata_reader() = 0;
    // The decoded pixels with the image's rotation, mirroring and crop
    // applied (as a viewer shows them), with the profile of their colour
    // space. Decoding happens here, not earlier.
    virtual CodecResult<RgbImage> decode() = 0;
};

class ImageDecoder {
  public:
    virtual ~ImageDecoder() = default;
    // Frame `index`; 0 is the primary image.
    virtual CodecResult<std::unique_ptr<ImageFrame>> frame(std::uint32_t index) = 0;
};

class OutputStream {
  public:
    virtual ~OutputStream() = default;
    // Creates the file (it must not exist yet) and makes it the stream's
    // target.
    virtual CodecResult<void> initialize_from_filename(const std::filesystem::path& path) = 0;
    // Makes an open file (empty, writable, made for this) the stream's
    // target; the stream owns it from here. By default refused.
    virtual CodecResult<void> initialize_from_descriptor(UniqueFd file) {
        (void)file;
        return fail(CodecFailure{"stream cannot write to an open file", false, false});
    }
};

class EncoderOptions {
  public:
    virtual ~EncoderOptions() = default;
    // The JPEG quality, 0..1; a value outside that range is refused.
    virtual CodecResult<void> set_image_quality(float quality) = 0;
};

class MetadataWriter {
  public:
    virtual ~MetadataWriter() = default;
    // Takes over the reader's blocks for the frame being written. On failure
    // the frame is written without any of them.
    virtual CodecResult<void> initialize_from_block_reader(MetadataReader& reader) = 0;
};

class FrameEncoder {
  public:
    virtual ~FrameEncoder() = default;
    virtual CodecResult<void> initialize(EncoderOptions& options) = 0;
    // Owned by the frame encoder; nullptr when it cannot write metadata.
    virtual MetadataWriter* metadata_writer() = 0;
    // Decodes `frame` and encodes its whole picture.
    virtual CodecResult<void> write_source(ImageFrame& frame) = 0;
    virtual CodecResult<void> commit() = 0;
};

// Either pointer may be null when the encoder could not provide it.
struct NewFrame {
    std::unique_ptr<FrameEncoder> frame;
    std::unique_ptr<EncoderOptions> options;
};

class JpegEncoder {
  public:
    virtual ~JpegEncoder() = default;
    virtual CodecResult<void> initialize(OutputStream& stream) = 0;
    virtual CodecResult<NewFrame> create_new_frame() = 0;
    // Writes what is still buffered and closes the output file.
    virtual CodecResult<void> commit() = 0;
};

class ImagingFactory {
  public:
    virtual ~ImagingFactory() = default;
    // Opens and identifies the file by its content (not by its name).
    virtual CodecResult<std::unique_ptr<ImageDecoder>> create_decoder_from_filename(
        const std::filesystem::path& path) = 0;
    virtual CodecResult<std::unique_ptr<OutputStream>> create_stream() = 0;
    virtual CodecResult<std::unique_ptr<JpegEncoder>> create_jpeg_encoder() = 0;
};

class ImageCodec {
  public:
    virtual ~ImageCodec() = default;
    // One factory per conversion.
    virtual CodecResult<std::unique_ptr<ImagingFactory>> create_factory() = 0;
};

// The libheif + libjpeg implementation, shared process-wide.
ImageCodec& system_image_codec();

}  // namespace kv::image
