/*
 * Converts the first frame of a HEIF picture to JPEG through a codec layer, with limits on pixels
 * and memory applied before decoding. Both ways in, by destination path and by open descriptor,
 * meet in encode_into, which judges the source, takes a share of the decode budget and only then
 * sets up the output. The path version writes a part file and puts it in place after success; the
 * descriptor version leaves placing to its caller. conversion_share_bytes applies the same share
 * arithmetic from the file's boxes alone, so a caller can reserve memory before a conversion
 * starts.
 */
#include "codec/converter.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "lib/log/log.h"
#include "platform/fs/publish.h"
#include "platform/image/heif_boxes.h"

namespace kv {

ConvertError ConvertError::missing_heif_codec() {
    return ConvertError{Kind::MissingHeifCodec, {}, {}};
}
ConvertError ConvertError::read(std::string text) {
    return ConvertError{Kind::Read, std::move(text), {}};
}
ConvertError ConvertError::write(std::string text) {
    return ConvertError{Kind::Write, std::move(text), {}};
}
// The message stays inside `io` and `text` is left empty; display() reads one or the other by
// kind.
ConvertError ConvertError::from_io(IoError e) {
    return ConvertError{Kind::Io, {}, std::move(e)};
}
ConvertError ConvertError::memory() {
    return ConvertError{Kind::Memory, {}, {}};
}
ConvertError ConvertError::converter(std::string text) {
    return ConvertError{Kind::Converter, std::move(text), {}};
}
ConvertError ConvertError::stopped() {
    return ConvertError{Kind::Stopped, {}, {}};
}

std::string ConvertError::display() const {
    switch (kind) {
        case Kind::MissingHeifCodec:
            return "HEIF codec not installed (install Microsoft HEIF Image Extension)";
        case Kind::Read:
            return "WIC failed to read source: " + text;
        case Kind::Write:
            return "WIC failed to write JPEG: " + text;
        case Kind::Io:
            return "io: " + io.display();
        case Kind::Memory:
            return "the photo needs more memory than a conversion may use";
        case Kind::Converter:
            // Returned without a prefix, as these texts are already whole messages, such as "the
            // converter crashed: ...".
            return text;
        case Kind::Stopped:
            return "the conversion was stopped";
    }
    // Reached only if `kind` holds none of the enumerators.
    return {};
}

std::filesystem::path conversion_part_path(const std::filesystem::path& destination) {
    // The suffix is appended to the whole name, extension included: "a.jpg" gives "a.jpg.part".
    // The converter process's caller builds its part file's name here too.
    std::filesystem::path part = destination;
    part += ".part";
    return part;
}

namespace {

ConvertError read_error(const char* prefix, const image::CodecFailure& f) {
    // Running out of memory outranks the failing step: prefix and message are dropped, and
    // converter_process_main turns this kind into an exit code of its own.
    if (f.out_of_memory) return ConvertError::memory();
    return ConvertError::read(prefix + f.message);
}
ConvertError write_error(const char* prefix, const image::CodecFailure& f) {
    if (f.out_of_memory) return ConvertError::memory();
    return ConvertError::write(prefix + f.message);
}

// The larger of what the picture takes once decoded and what the decoder
// holds on the way, with the RGB picture (and its turned copy) made from it.
std::uint64_t share_for(std::uint64_t picture_pixels, std::uint64_t decoder_peak_bytes) {
    // For 12,000,000 pixels the first figure is 192,000,000 bytes and the second is the decoder's
    // peak plus 72,000,000, so the second wins once the peak passes 120,000,000. Both callers
    // refuse more than kMaxConvertedPixels beforehand, which keeps the first product within 2^32.
    return std::max(picture_pixels * kDecodedBytesPerPixel,
                    decoder_peak_bytes + picture_pixels * kRgbBytesPerPixel);
}

// Where the JPEG goes: a file made here by name, or one opened for it.
struct Output {
    // Borrowed, so the path must outlive the call; null selects `file` instead.
    const std::filesystem::path* part = nullptr;
    UniqueFd file;
};

// The codec steps, in order; every object is released when this returns,
// which closes the output file.
Expected<void, ConvertError> encode_into(image::ImageCodec& codec, DecodeBudget& budget,
                                         const std::filesystem::path& source, Output output,
                                         float quality) {
    auto factory = codec.create_factory();
    if (!factory) return fail(read_error("WIC factory: ", factory.error()));

    auto decoder = (*factory)->create_decoder_from_filename(source);
    if (!decoder) {
        // Tested before the general read error, so that a missing codec keeps its own kind and
        // display() can tell the user what to install.
        if (decoder.error().no_decoder) return fail(ConvertError::missing_heif_codec());
        return fail(read_error("", decoder.error()));
    }

    auto frame = (*decoder)->frame(0);
    if (!frame) return fail(read_error("GetFrame: ", frame.error()));

    // Judged on what the file declares, before anything is decoded: a few
    // kilobytes can describe a canvas of many gigabytes.
    const image::PictureSize size = (*frame)->declared_size();
    // The limit itself is allowed: 16384 x 16384 is exactly 268,435,456 pixels and passes.
    if (size.pixels() > kMaxConvertedPixels)
        return fail(ConvertError::read(
            fmt::format("GetFrame: picture too large to convert: {} x {} pixels, more than the {} "
                        "allowed",
                        size.width, size.height, kMaxConvertedPixels)));
    // The streams inside may make the decoder allocate more than the picture
    // it hands back: every coded picture counts, each time it is decoded.
    auto cost = (*frame)->decode_cost();
    if (!cost) return fail(read_error("GetFrame: ", cost.error()));
    const image::PictureSize largest = cost->largest_picture;
    // Checked apart from the declared size, because a small declared picture may be built from a
    // larger coded one.
    if (largest.pixels() > kMaxConvertedPixels)
        return fail(ConvertError::read(
            fmt::format("GetFrame: picture too large to convert: {} x {} pixels, more than the {} "
                        "allowed",
                        largest.width, largest.height, kMaxConvertedPixels)));
    // The sum is bounded as well as each picture: a coded picture of 12,000,000 pixels decoded 22
    // times makes 264,000,000 and passes, while 23 times makes 276,000,000 and is refused, though
    // each decode alone is far below the limit.
    if (cost->total_pixels > kMaxConvertedPixels)
        return fail(ConvertError::read(
            fmt::format("GetFrame: pictures too large to convert: {} pixels decoded in all, more "
                        "than the {} allowed",
                        cost->total_pixels, kMaxConvertedPixels)));
    // Held until the picture is encoded and released with it.
    DecodeBudget::Share share = budget.take(share_for(size.pixels(), cost->peak_bytes));

    // The output is first handed over below, after every refusal and after the wait for the
    // budget, so a picture turned down above has written nothing. From here on failures are
    // reported as Write instead of Read, unless memory ran out.
    auto stream = (*factory)->create_stream();
    if (!stream) return fail(write_error("CreateStream: ", stream.error()));
    if (auto r = output.part ? (*stream)->initialize_from_filename(*output.part)
                             : (*stream)->initialize_from_descriptor(std::move(output.file));
        !r)
        return fail(write_error("Stream init: ", r.error()));

    auto encoder = (*factory)->create_jpeg_encoder();
    if (!encoder) return fail(write_error("CreateEncoder: ", encoder.error()));
    if (auto r = (*encoder)->initialize(**stream); !r)
        return fail(write_error("Encoder init: ", r.error()));

    auto new_frame = (*encoder)->create_new_frame();
    if (!new_frame) return fail(write_error("CreateNewFrame: ", new_frame.error()));
    // A successful result does not promise the two pointers inside it, and both are dereferenced
    // below.
    if (!new_frame->frame) return fail(ConvertError::write("frame_encode null"));
    if (!new_frame->options) return fail(ConvertError::write("property_bag null"));
    image::FrameEncoder& frame_encoder = *new_frame->frame;

    // The quality has to be in the options before the frame is initialized from them; a value of
    // 1.5 is taken as 1.0.
    if (auto r = new_frame->options->set_image_quality(std::clamp(quality, 0.0f, 1.0f)); !r)
        return fail(write_error("set ImageQuality: ", r.error()));
    if (auto r = frame_encoder.initialize(*new_frame->options); !r)
        return fail(write_error("Frame init: ", r.error()));

    // Metadata never fails the conversion.
    image::MetadataReader* reader = (*frame)->metadata_reader();
    image::MetadataWriter* writer = frame_encoder.metadata_writer();
    // Either pointer may be null when its side has no metadata block. The copy belongs between the
    // frame's initialization and its pixels, and both ways of missing it end in a warning only.
    if (!reader || !writer) {
        log::warn(kConverterLogTarget,
                  "source or destination does not expose a metadata block; EXIF will not be "
                  "copied");
    } else if (auto r = writer->initialize_from_block_reader(*reader); !r) {
        log::warn(kConverterLogTarget, "metadata copy failed; output will lack EXIF",
                  {log::f("error", r.error().message)});
    }

    // The source frame is passed in directly, so even a failure that begins in the source comes
    // back from this call as a Write error.
    if (auto r = frame_encoder.write_source(**frame); !r)
        return fail(write_error("WriteSource: ", r.error()));
    // The frame is committed before the encoder that contains it. Success is returned only after
    // both, since the JPEG is not finished until then.
    if (auto r = frame_encoder.commit(); !r) return fail(write_error("frame Commit: ", r.error()));
    if (auto r = (*encoder)->commit(); !r) return fail(write_error("encoder Commit: ", r.error()));
    return {};
}

}  // namespace

Expected<std::uint64_t, ConvertError> convert_heic_to_jpeg(const std::filesystem::path& source,
                                                           const std::filesystem::path& destination,
                                                           float quality) {
    return convert_heic_to_jpeg(image::system_image_codec(), source, destination, quality);
}

// A codec passed in here still draws on the process-wide budget, so the call can wait for other
// conversions; pass a budget as well to keep it apart.
Expected<std::uint64_t, ConvertError> convert_heic_to_jpeg(image::ImageCodec& codec,
                                                           const std::filesystem::path& source,
                                                           const std::filesystem::path& destination,
                                                           float quality) {
    return convert_heic_to_jpeg(codec, process_decode_budget(), source, destination, quality);
}

Expected<std::uint64_t, ConvertError> convert_heic_to_jpeg(image::ImageCodec& codec,
                                                           DecodeBudget& budget,
                                                           const std::filesystem::path& source,
                                                           const std::filesystem::path& destination,
                                                           float quality) {
    const std::filesystem::path part = conversion_part_path(destination);
    std::error_code ec;

    // A part file left by an earlier run would otherwise block the new one.
    std::filesystem::remove(part, ec);

    // The stream is gone once encode_into returns, so the part file is already closed when it is
    // removed or put in place.
    if (auto encoded = encode_into(codec, budget, source, Output{&part, {}}, quality); !encoded) {
        std::filesystem::remove(part, ec);
        // The encoder's error is the one returned; a failed removal is ignored and the destination
        // has not been touched.
        return fail(encoded.error());
    }

    // Replaced in one step, so the destination is never missing or partial;
    // on failure the part file stays.
    if (auto placed = fileops::replace_with_part(part, destination); !placed)
        return fail(ConvertError::from_io(placed.error()));

    // The earlier removals may have left an error in `ec`, but this call clears it on success, so
    // the test below concerns the size alone. The new file is already in place if it fails.
    auto size = std::filesystem::file_size(destination, ec);
    if (ec) return fail(ConvertError::from_io(io_error_from(ec)));

    log::debug(kConverterLogTarget, "heic2jpg: success",
               {log::f("destination", destination.string()), log::f("bytes_written", size)});
    return static_cast<std::uint64_t>(size);
}

Expected<std::uint64_t, ConvertError> convert_heic_into_file(image::ImageCodec& codec,
                                                             DecodeBudget& budget,
                                                             const std::filesystem::path& source,
                                                             UniqueFd output, float quality) {
    // An empty descriptor is refused before the source is opened.
    if (!output) return fail(ConvertError::from_io(io_error_from_errno(EBADF)));
    // Kept to learn the size once the encoder has closed its own.
    UniqueFd kept(::fcntl(output.get(), F_DUPFD_CLOEXEC, 0));
    if (!kept) return fail(ConvertError::from_io(last_io_error()));
    if (auto encoded =
            encode_into(codec, budget, source, Output{nullptr, std::move(output)}, quality);
        !encoded)
        return fail(encoded.error());
    // `kept` refers to the same open file, so its size counts what the encoder wrote up to its
    // release. That equals the bytes written only because the file starts empty. The caller's
    // process compares this number with its own look at the file.
    struct stat st {};
    if (::fstat(kept.get(), &st) != 0) return fail(ConvertError::from_io(last_io_error()));
    return static_cast<std::uint64_t>(st.st_size);
}

std::uint64_t conversion_share_bytes(const std::filesystem::path& source) {
    auto item = image::read_heif_primary_item(source);
    auto plan = image::read_heif_decode_plan(source);
    // With 0 the caller in converter_process.cpp reserves nothing and gives the converter only its
    // base memory limit; the converter then judges the file itself.
    if (!item || !plan) return 0;
    std::uint64_t pixels = item->largest_canvas().pixels();
    // The two readings may name different canvases, and the larger one sets the share.
    pixels = std::max(pixels, plan->largest_canvas.pixels());
    // Refused before decoding: nothing is decoded, so nothing is held.
    if (pixels > kMaxConvertedPixels || plan->coded_pixels > kMaxConvertedPixels ||
        plan->largest_coded.pixels() > kMaxConvertedPixels)
        return 0;
    // With 12,000,000 pixels and a peak of 200,000,000 bytes the answer is 272,000,000, as the
    // decoder's side exceeds 192,000,000.
    return share_for(pixels, plan->peak_bytes);
}

}  // namespace kv
