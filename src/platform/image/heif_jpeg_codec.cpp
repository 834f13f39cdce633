// The image-codec layer over libheif (decoding) and libjpeg-turbo's classic
// API (encoding).
//
// libjpeg reports errors through `error_exit`, whose default calls exit().
// Ours records the message and longjmps back to the guard around the libjpeg
// call that failed; nothing with a destructor lives in the frames it jumps
// over (only libjpeg's own and our plain callbacks).
#include <errno.h>
#include <fcntl.h>
#include <libheif/heif.h>
#include <unistd.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
// jpeglib.h needs FILE and size_t declared before it, jerror.h jpeglib.h.
#include <jpeglib.h>
// (kept apart, so that the order stays)
#include <jerror.h>

#include "core/io_error.h"
#include "core/unique_fd.h"
#include "platform/dynlib/dynlib.h"
#include "platform/image/colour_profile.h"
#include "platform/image/exif.h"
#include "platform/image/heif_boxes.h"
#include "platform/image/heif_transforms.h"
#include "platform/image/image_codec.h"
#include "platform/image/library_message.h"

namespace kv::image {

namespace {

// The longest side libheif accepts for any picture in a file.
constexpr int kMaxHeifSide = 32768;

CodecFailure failure(std::string message) {
    return CodecFailure{std::move(message), false, false};
}

// libheif is loaded at the first conversion, not with the program: it and
// the codecs it pulls in cost a few milliseconds at every start, and most
// runs convert nothing.
// clang-format off
#define KV_LIBHEIF_FUNCTIONS(X) \
    X(heif_brand_to_fourcc) \
    X(heif_context_alloc) \
    X(heif_context_free) \
    X(heif_context_get_primary_image_handle) \
    X(heif_context_read_from_file) \
    X(heif_decode_image) \
    X(heif_decoding_options_alloc) \
    X(heif_decoding_options_free) \
    X(heif_have_decoder_for_format) \
    X(heif_image_get_height) \
    X(heif_image_get_nclx_color_profile) \
    X(heif_image_get_plane) \
    X(heif_image_get_width) \
    X(heif_context_set_maximum_image_size_limit) \
    X(heif_context_set_max_decoding_threads) \
    X(heif_image_handle_get_height) \
    X(heif_image_handle_get_ispe_height) \
    X(heif_image_handle_get_ispe_width) \
    X(heif_image_handle_get_luma_bits_per_pixel) \
    X(heif_image_handle_get_chroma_bits_per_pixel) \
    X(heif_image_handle_get_nclx_color_profile) \
    X(heif_image_handle_get_width) \
    X(heif_image_handle_get_raw_color_profile) \
    X(heif_image_handle_get_raw_color_profile_size) \
    X(heif_image_handle_get_list_of_metadata_block_IDs) \
    X(heif_image_handle_get_metadata) \
    X(heif_image_handle_get_metadata_content_type) \
    X(heif_image_handle_get_metadata_size) \
    X(heif_image_handle_get_metadata_type) \
    X(heif_image_handle_get_number_of_metadata_blocks) \
    X(heif_image_handle_release) \
    X(heif_image_release) \
    X(heif_init) \
    X(heif_nclx_color_profile_free) \
    X(heif_read_main_brand)
// clang-format on

struct Libheif {
    std::shared_ptr<DynamicLibrary> library;  // keeps every pointer below valid
#define KV_LIBHEIF_POINTER(name) decltype(&::name) name = nullptr;
    KV_LIBHEIF_FUNCTIONS(KV_LIBHEIF_POINTER)
#undef KV_LIBHEIF_POINTER
};

Libheif loaded_libheif;
std::once_flag libheif_once;
std::string libheif_error;  // why it could not be loaded; set once

// Loads libheif and initialises it, once for the life of the process; the
// loader's or libheif's text when that failed.
const std::string& load_libheif() {
    std::call_once(libheif_once, [] {
        auto library = open_dynamic_library(KV_LIBHEIF_SONAME);
        if (!library) {
            libheif_error = "libheif is not available: " + trim_trailing_space(library.error());
            return;
        }
        Libheif l;
        l.library = *library;
#define KV_LIBHEIF_LOOKUP(name)                                                            \
    if (auto found = l.library->symbol(#name))                                             \
        l.name = reinterpret_cast<decltype(&::name)>(*found);                              \
    else {                                                                                 \
        libheif_error = "libheif is not available: " + trim_trailing_space(found.error()); \
        return;                                                                            \
    }
        KV_LIBHEIF_FUNCTIONS(KV_LIBHEIF_LOOKUP)
#undef KV_LIBHEIF_LOOKUP
        const heif_error e = l.heif_init(nullptr);
        if (e.code != heif_error_Ok) {
            libheif_error = e.message && *e.message ? trim_trailing_space(e.message) : "";
            if (libheif_error.empty()) libheif_error = "libheif did not initialise";
            return;
        }
        loaded_libheif = std::move(l);
    });
    return libheif_error;
}

// Only reached through a factory, which exists only once libheif is loaded.
const Libheif& lib() {
    return loaded_libheif;
}

std::string heif_message(const heif_error& e) {
    std::string text = e.message ? trim_trailing_space(e.message) : "";
    if (!text.empty()) return text;
    return "libheif error " + std::to_string(static_cast<int>(e.code));
}

CodecFailure heif_failure(const heif_error& e) {
    CodecFailure f = failure(heif_message(e));
    f.out_of_memory = e.code == heif_error_Memory_allocation_error;
    return f;
}

// --- decoding ---------------------------------------------------------------

struct ContextDeleter {
    void operator()(heif_context* c) const { lib().heif_context_free(c); }
};
struct HandleDeleter {
    void operator()(heif_image_handle* h) const { lib().heif_image_handle_release(h); }
};
struct DecodingOptionsDeleter {
    void operator()(heif_decoding_options* o) const { lib().heif_decoding_options_free(o); }
};

using ContextPtr = std::shared_ptr<heif_context>;

class HeifMetadataReader : public MetadataReader {
  public:
    HeifMetadataReader(ContextPtr context, std::shared_ptr<heif_image_handle> handle,
                       bool transformed)
        : context_(std::move(context)), handle_(std::move(handle)), transformed_(transformed) {}

    bool pixels_reoriented() const override { return transformed_; }

    CodecResult<std::vector<MetadataBlock>> blocks() override {
        std::vector<MetadataBlock> out;
        int n = lib().heif_image_handle_get_number_of_metadata_blocks(handle_.get(), nullptr);
        if (n <= 0) return out;
        std::vector<heif_item_id> ids(static_cast<std::size_t>(n));
        n = lib().heif_image_handle_get_list_of_metadata_block_IDs(handle_.get(), nullptr,
                                                                   ids.data(), n);
        ids.resize(static_cast<std::size_t>(std::max(n, 0)));
        bool have_exif = false, have_xmp = false;
        for (heif_item_id id : ids) {
            std::string type =
                nullable(lib().heif_image_handle_get_metadata_type(handle_.get(), id));
            std::string content =
                nullable(lib().heif_image_handle_get_metadata_content_type(handle_.get(), id));
            bool exif = type == "Exif";
            bool xmp = type == "mime" && content == "application/rdf+xml";
            if ((exif && have_exif) || (xmp && have_xmp) || (!exif && !xmp)) continue;
            std::vector<std::uint8_t> data(
                lib().heif_image_handle_get_metadata_size(handle_.get(), id));
            heif_error e = lib().heif_image_handle_get_metadata(handle_.get(), id, data.data());
            if (e.code != heif_error_Ok) return fail(heif_failure(e));
            if (exif) {
                auto tiff = exif_tiff_from_heif_item(data);
                if (!tiff) return fail(failure(tiff.error()));
                out.push_back({MetadataBlock::Kind::Exif, std::move(*tiff)});
                have_exif = true;
            } else {
                out.push_back({MetadataBlock::Kind::Xmp, std::move(data)});
                have_xmp = true;
            }
        }
        return out;
    }

  private:
    static std::string nullable(const char* s) { return s ? s : ""; }

    ContextPtr context_;
    std::shared_ptr<heif_image_handle> handle_;
    bool transformed_;
};

struct NclxDeleter {
    void operator()(heif_color_profile_nclx* n) const { lib().heif_nclx_color_profile_free(n); }
};
using NclxPtr = std::unique_ptr<heif_color_profile_nclx, NclxDeleter>;

// The nclx description of the decoded pixels: the file's own `colr` box,
// else what the decoder read from the coded stream.
NclxPtr nclx_of(const heif_image_handle* handle, const heif_image* image) {
    heif_color_profile_nclx* raw = nullptr;
    if (lib().heif_image_handle_get_nclx_color_profile(handle, &raw).code == heif_error_Ok && raw)
        return NclxPtr(raw);
    if (raw) lib().heif_nclx_color_profile_free(raw);
    raw = nullptr;
    if (lib().heif_image_get_nclx_color_profile(image, &raw).code == heif_error_Ok && raw)
        return NclxPtr(raw);
    if (raw) lib().heif_nclx_color_profile_free(raw);
    return nullptr;
}

// How a frame's pixels are brought into the orientation a viewer shows.
struct Orientation {
    // Decoding turns or mirrors the stored pixels (whoever does it).
    bool reoriented = true;
    // The transforms the program applies itself, with libheif told to apply
    // none; empty when libheif applies them.
    std::vector<HeifTransform> own;
    bool by_program() const { return !own.empty(); }
};

class HeifFrame : public ImageFrame {
  public:
    HeifFrame(ContextPtr context, std::shared_ptr<heif_image_handle> handle,
              Orientation orientation, PictureSize declared, bool monochrome,
              CodecResult<DecodeCost> cost)
        : context_(context),
          handle_(handle),
          orientation_(std::move(orientation)),
          declared_(declared),
          monochrome_(monochrome),
          cost_(std::move(cost)),
          metadata_(std::move(context), std::move(handle), orientation_.reoriented) {}

    PictureSize declared_size() const override { return declared_; }
    CodecResult<DecodeCost> decode_cost() const override { return cost_; }

    MetadataReader* metadata_reader() override { return &metadata_; }

    CodecResult<RgbImage> decode() override {
        std::unique_ptr<heif_decoding_options, DecodingOptionsDeleter> options(
            lib().heif_decoding_options_alloc());
        if (!options) return fail(failure("cannot allocate decoding options"));
        // Rotation, mirroring and crop are applied, so the pixels come out as
        // a viewer shows them; 10-bit pictures become 8-bit.
        options->ignore_transformations = orientation_.by_program() ? 1 : 0;
        options->convert_hdr_to_8bit = 1;
        heif_image* raw = nullptr;
        heif_error e = lib().heif_decode_image(handle_.get(), &raw, heif_colorspace_RGB,
                                               heif_chroma_interleaved_RGB, options.get());
        if (e.code != heif_error_Ok) {
            if (raw) lib().heif_image_release(raw);
            return fail(heif_failure(e));
        }
        std::shared_ptr<heif_image> image(raw, lib().heif_image_release);
        int stride = 0;
        std::uint8_t* plane =
            lib().heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
        int width = lib().heif_image_get_width(image.get(), heif_channel_interleaved);
        int height = lib().heif_image_get_height(image.get(), heif_channel_interleaved);
        if (!plane || stride <= 0 || width < 0 || height < 0 ||
            static_cast<std::size_t>(stride) < static_cast<std::size_t>(width) * 3)
            return fail(failure("decoded image has no RGB plane"));
        RgbImage out;
        out.width = static_cast<std::uint32_t>(width);
        out.height = static_cast<std::uint32_t>(height);
        out.stride = static_cast<std::size_t>(stride);
        out.pixels = plane;
        out.owner = std::shared_ptr<const void>(image, image.get());
        if (auto r = describe_colours(image.get(), plane, out); !r) return fail(r.error());
        if (orientation_.by_program()) {
            auto turned =
                apply_heif_transforms(plane, out.width, out.height, out.stride, orientation_.own);
            if (!turned) return fail(failure(turned.error()));
            auto pixels = std::make_shared<RgbPixels>(std::move(*turned));
            image.reset();  // the stored orientation is no longer needed
            out.width = pixels->width;
            out.height = pixels->height;
            out.stride = std::size_t{pixels->width} * 3;
            out.pixels = pixels->bytes.data();
            out.owner = std::shared_ptr<const void>(pixels, pixels.get());
        }
        return out;
    }

  private:
    // Gives the pixels the colour profile they are in: the file's own ICC
    // profile as it is; for an nclx description, an equivalent profile, or
    // (for HDR curves) the pixels converted to sRGB in place. libheif has
    // already turned YCbCr into RGB with the nclx matrix and range.
    CodecResult<void> describe_colours(heif_image* image, std::uint8_t* pixels, RgbImage& out) {
        const std::size_t icc_size =
            lib().heif_image_handle_get_raw_color_profile_size(handle_.get());
        if (icc_size > 0) {
            std::vector<std::uint8_t> icc(icc_size);
            heif_error e = lib().heif_image_handle_get_raw_color_profile(handle_.get(), icc.data());
            if (e.code != heif_error_Ok) return fail(heif_failure(e));
            // A profile is copied only into a JPEG whose components it
            // describes; viewers reject any other. A profile that does not
            // describe the coded picture (a grey one on a picture with
            // chroma, an RGB one on a picture without, CMYK, Lab, a device
            // link, bytes that do not parse) says nothing usable about the
            // RGB libheif gave, so the pixels go out as they are, read as
            // sRGB. Only a picture coded without chroma becomes a grey JPEG:
            // the profile alone would throw a colour picture's colours away.
            switch (icc_profile_colour_space(icc)) {
                case IccColourSpace::Rgb:
                    if (!monochrome_) out.icc_profile = std::move(icc);
                    break;
                case IccColourSpace::Grey:
                    if (monochrome_) {
                        out.icc_profile = std::move(icc);
                        out.grey = true;
                    }
                    break;
                case IccColourSpace::Unusable:
                    break;
            }
            return {};
        }
        NclxPtr nclx = nclx_of(handle_.get(), image);
        if (!nclx) return {};
        auto plan = plan_for_nclx({static_cast<std::uint16_t>(nclx->color_primaries),
                                   static_cast<std::uint16_t>(nclx->transfer_characteristics)});
        if (!plan) return fail(failure(plan.error()));
        switch (plan->kind) {
            case ColourPlan::Kind::AsIs:
                break;
            case ColourPlan::Kind::EmbedProfile:
                out.icc_profile = std::move(plan->icc_profile);
                break;
            case ColourPlan::Kind::ConvertToSrgb:
                plan->converter->convert(pixels, out.width, out.height, out.stride);
                break;
        }
        return {};
    }

    ContextPtr context_;
    std::shared_ptr<heif_image_handle> handle_;
    Orientation orientation_;
    PictureSize declared_;
    bool monochrome_;  // every coded picture lacks chroma, by the SPS it is decoded under
    CodecResult<DecodeCost> cost_;
    HeifMetadataReader metadata_;
};

class HeifDecoder : public ImageDecoder {
  public:
    HeifDecoder(ContextPtr context, Expected<HeifPrimaryItem, std::string> boxes,
                Expected<HeifDecodePlan, std::string> plan)
        : context_(std::move(context)), boxes_(std::move(boxes)), plan_(std::move(plan)) {}

    CodecResult<std::unique_ptr<ImageFrame>> frame(std::uint32_t index) override {
        if (index != 0) return fail(failure("only the primary image can be read"));
        heif_image_handle* raw = nullptr;
        heif_error e = lib().heif_context_get_primary_image_handle(context_.get(), &raw);
        if (e.code != heif_error_Ok || !raw) {
            if (raw) lib().heif_image_handle_release(raw);
            return fail(heif_failure(e));
        }
        std::shared_ptr<heif_image_handle> handle(raw, HandleDeleter{});
        return std::unique_ptr<ImageFrame>(std::make_unique<HeifFrame>(
            context_, handle, orientation(handle.get()), declared_size(handle.get()),
            plan_ && plan_->monochrome, cost()));
    }

  private:
    // Whether decoding turns or mirrors the stored pixels. libheif reports
    // the stored size already turned (its "ispe" size included), so only the
    // boxes tell. When they cannot be read on a file libheif did read, the
    // photo is taken to be turned, as nearly every camera's HEIC is, and
    // libheif applies what it finds.
    Orientation orientation(const heif_image_handle* handle) const {
        Orientation o;
        if (!boxes_) return o;
        o.reoriented = boxes_->reoriented();
        // libheif mirrors only 8-bit planes, and it transforms a picture
        // before it reduces it to 8 bits: a deeper mirrored picture is
        // decoded as stored and turned by the program.
        const int luma = lib().heif_image_handle_get_luma_bits_per_pixel(handle);
        const int chroma = lib().heif_image_handle_get_chroma_bits_per_pixel(handle);
        if (boxes_->mirrored() && (luma != 8 || (chroma != 8 && chroma != -1)))
            o.own = boxes_->transforms;  // never empty: it holds the mirror
        return o;
    }

    // The largest of what libheif and the boxes say, so that neither a
    // canvas larger than the picture's `ispe` nor a size only libheif knows
    // escapes the caller's limits.
    PictureSize declared_size(const heif_image_handle* handle) const {
        PictureSize largest;
        auto consider = [&](long w, long h) {
            if (w <= 0 || h <= 0) return;
            PictureSize s{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
            if (s.pixels() > largest.pixels()) largest = s;
        };
        consider(lib().heif_image_handle_get_width(handle),
                 lib().heif_image_handle_get_height(handle));
        consider(lib().heif_image_handle_get_ispe_width(handle),
                 lib().heif_image_handle_get_ispe_height(handle));
        if (boxes_) {
            const HeifSize canvas = boxes_->largest_canvas();
            consider(canvas.width, canvas.height);
        }
        return largest;
    }

    CodecResult<DecodeCost> cost() const {
        if (!plan_) return fail(failure(plan_.error()));
        auto picture = [](HeifSize s) { return PictureSize{s.width, s.height}; };
        PictureSize largest = picture(plan_->largest_coded);
        if (plan_->largest_canvas.pixels() > largest.pixels())
            largest = picture(plan_->largest_canvas);
        return DecodeCost{largest, plan_->coded_pixels, plan_->peak_bytes};
    }

    ContextPtr context_;
    Expected<HeifPrimaryItem, std::string> boxes_;
    Expected<HeifDecodePlan, std::string> plan_;
};

// True when the file's main brand says its pictures are HEVC-coded.
bool is_hevc_brand(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    std::uint8_t head[12] = {};
    ssize_t n = ::pread(fd, head, sizeof head, 0);
    ::close(fd);
    if (n != static_cast<ssize_t>(sizeof head)) return false;
    char fourcc[5] = {};
    lib().heif_brand_to_fourcc(lib().heif_read_main_brand(head, static_cast<int>(sizeof head)),
                               fourcc);
    static constexpr std::string_view kHevcBrands[] = {"heic", "heix", "heim", "heis",
                                                       "hevc", "hevx", "hevm", "hevs"};
    for (auto brand : kHevcBrands)
        if (brand == fourcc) return true;
    return false;
}

// --- encoding ---------------------------------------------------------------

// The output file, shared by the stream and the encoder that writes to it.
struct OutputFile {
    int fd = -1;
    ~OutputFile() {
        if (fd >= 0) ::close(fd);
    }
    // Closes once; answers the close's error.
    std::optional<IoError> close() {
        if (fd < 0) return std::nullopt;
        int r = ::close(fd);
        fd = -1;
        if (r != 0 && errno != EINTR) return last_io_error();
        return std::nullopt;
    }
};

class FileOutputStream : public OutputStream {
  public:
    CodecResult<void> initialize_from_filename(const std::filesystem::path& path) override {
        if (file_) return fail(failure("stream already initialised"));
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return fail(failure(last_io_error().display()));
        file_ = std::make_shared<OutputFile>();
        file_->fd = fd;
        return {};
    }
    CodecResult<void> initialize_from_descriptor(UniqueFd file) override {
        if (file_) return fail(failure("stream already initialised"));
        if (!file) return fail(failure("no file to write to"));
        file_ = std::make_shared<OutputFile>();
        file_->fd = file.release();
        return {};
    }
    const std::shared_ptr<OutputFile>& file() const { return file_; }

  private:
    std::shared_ptr<OutputFile> file_;
};

constexpr std::size_t kOutputBufferSize = 64 * 1024;
// A JPEG numbers its ICC segments in one byte, each holding up to 65,519
// bytes of the profile.
constexpr std::size_t kMaxIccProfileInJpeg = 255 * std::size_t{65519};

struct JpegSession;

struct ErrorManager {
    jpeg_error_mgr pub;  // first, so libjpeg's pointer is ours
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    int os_error;  // set when the failure was our own write
};

struct DestinationManager {
    jpeg_destination_mgr pub;
    int fd;
    JOCTET buffer[kOutputBufferSize];
};

// Everything libjpeg touches lives here, in plain C-compatible members.
struct JpegSession {
    jpeg_compress_struct cinfo;
    ErrorManager error;
    DestinationManager dest;
    bool created = false;
    bool broken = false;  // a libjpeg error happened; the session is unusable
    bool configured = false;
    bool started = false;
    bool finished = false;
    std::shared_ptr<OutputFile> file;
    std::vector<std::vector<std::uint8_t>> exif_segments;  // APP1 payloads, in order
    bool has_exif = false;

    JpegSession() {
        std::memset(&cinfo, 0, sizeof cinfo);
        std::memset(&error, 0, sizeof error);
        std::memset(&dest, 0, sizeof dest);
        dest.fd = -1;
    }
    ~JpegSession() {
        if (created) jpeg_destroy_compress(&cinfo);
    }
    JpegSession(const JpegSession&) = delete;
    JpegSession& operator=(const JpegSession&) = delete;

    // The failure of the last guarded call.
    CodecFailure last_failure() const {
        if (error.os_error != 0) return failure(io_error_from_errno(error.os_error).display());
        CodecFailure f = failure(trim_trailing_space(error.message));
        f.out_of_memory = error.pub.msg_code == JERR_OUT_OF_MEMORY;
        return f;
    }
};

void on_error_exit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

// Warnings and trace messages are not printed to standard error.
void on_output_message(j_common_ptr) {}

[[noreturn]] void raise_os_error(j_compress_ptr cinfo, int code) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    err->os_error = code;
    std::longjmp(err->jump, 1);
}

void dest_init(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<DestinationManager*>(cinfo->dest);
    d->pub.next_output_byte = d->buffer;
    d->pub.free_in_buffer = kOutputBufferSize;
}

boolean dest_empty(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<DestinationManager*>(cinfo->dest);
    if (int code = write_all_fd(d->fd, d->buffer, kOutputBufferSize)) raise_os_error(cinfo, code);
    d->pub.next_output_byte = d->buffer;
    d->pub.free_in_buffer = kOutputBufferSize;
    return TRUE;
}

void dest_term(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<DestinationManager*>(cinfo->dest);
    std::size_t used = kOutputBufferSize - d->pub.free_in_buffer;
    if (int code = write_all_fd(d->fd, d->buffer, used)) raise_os_error(cinfo, code);
}

// Runs one libjpeg call sequence; false when it raised an error. `f` must not
// create objects with destructors: a failure jumps straight out of it.
template <class F>
bool guarded(JpegSession& s, F&& f) {
    s.error.os_error = 0;
    s.error.message[0] = '\0';
    if (setjmp(s.error.jump)) {
        s.broken = true;
        return false;
    }
    f();
    return true;
}

class JpegEncoderOptions : public EncoderOptions {
  public:
    CodecResult<void> set_image_quality(float quality) override {
        if (!(quality >= 0.0f && quality <= 1.0f))
            return fail(failure("ImageQuality must lie between 0 and 1"));
        quality_ = quality;
        return {};
    }
    float quality() const { return quality_; }

  private:
    float quality_ = 0.9f;
};

class JpegMetadataWriter : public MetadataWriter {
  public:
    explicit JpegMetadataWriter(std::shared_ptr<JpegSession> s) : s_(std::move(s)) {}

    CodecResult<void> initialize_from_block_reader(MetadataReader& reader) override {
        auto blocks = reader.blocks();
        if (!blocks) return fail(blocks.error());
        std::vector<std::vector<std::uint8_t>> segments;
        bool exif_done = false, xmp_done = false;
        for (auto& block : *blocks) {
            std::vector<std::uint8_t> payload;
            if (block.kind == MetadataBlock::Kind::Exif) {
                if (exif_done) continue;
                // Pixels the decoder turned upright must not be turned again
                // by a viewer; pixels as stored keep the Orientation that
                // tells viewers how to turn them.
                auto checked = reader.pixels_reoriented() ? reset_exif_orientation(block.bytes)
                                                          : check_exif_tiff(block.bytes);
                if (!checked) return fail(failure(checked.error()));
                if (block.bytes.size() > kMaxApp1Payload - kExifApp1PrefixSize)
                    return fail(failure("Exif block too large for one APP1 segment"));
                payload.assign(kExifApp1Prefix, kExifApp1Prefix + kExifApp1PrefixSize);
                exif_done = true;
            } else {
                if (xmp_done) continue;
                if (block.bytes.size() > kMaxApp1Payload - kXmpApp1PrefixSize)
                    return fail(failure("XMP packet too large for one APP1 segment"));
                payload.assign(kXmpApp1Prefix, kXmpApp1Prefix + kXmpApp1PrefixSize);
                xmp_done = true;
            }
            payload.insert(payload.end(), block.bytes.begin(), block.bytes.end());
            // Exif must directly follow the start of the image.
            if (block.kind == MetadataBlock::Kind::Exif)
                segments.insert(segments.begin(), std::move(payload));
            else
                segments.push_back(std::move(payload));
        }
        s_->exif_segments = std::move(segments);
        s_->has_exif = exif_done;
        return {};
    }

  private:
    std::shared_ptr<JpegSession> s_;
};

class JpegFrameEncoder : public FrameEncoder {
  public:
    explicit JpegFrameEncoder(std::shared_ptr<JpegSession> s) : s_(s), metadata_(std::move(s)) {}

    CodecResult<void> initialize(EncoderOptions& options) override {
        auto* ours = dynamic_cast<JpegEncoderOptions*>(&options);
        if (!ours) return fail(failure("options of another codec"));
        if (s_->broken) return fail(failure("encoder unusable after an earlier error"));
        JpegSession& s = *s_;
        int quality = static_cast<int>(std::lround(ours->quality() * 100.0f));
        s.cinfo.in_color_space = JCS_RGB;
        s.cinfo.input_components = 3;
        if (!guarded(s, [&] {
                jpeg_set_defaults(&s.cinfo);
                jpeg_set_quality(&s.cinfo, quality < 1 ? 1 : quality, TRUE);
            }))
            return fail(s.last_failure());
        s.configured = true;
        return {};
    }

    MetadataWriter* metadata_writer() override { return &metadata_; }

    CodecResult<void> write_source(ImageFrame& frame) override {
        JpegSession& s = *s_;
        if (s.broken) return fail(failure("encoder unusable after an earlier error"));
        if (!s.configured) return fail(failure("frame not initialised"));
        if (s.started) return fail(failure("frame already written"));
        auto image = frame.decode();
        if (!image) return fail(image.error());
        const RgbImage& img = *image;
        if (img.height > 0 && (!img.pixels || img.stride < std::size_t{img.width} * 3))
            return fail(failure("decoded image has a short row stride"));
        if (img.icc_profile.size() > kMaxIccProfileInJpeg)
            return fail(failure("ICC profile too large for a JPEG"));
        s.cinfo.image_width = img.width;
        s.cinfo.image_height = img.height;
        s.started = true;
        bool ok = guarded(s, [&] {
            // libjpeg turns the RGB rows into grey itself.
            if (img.grey) jpeg_set_colorspace(&s.cinfo, JCS_GRAYSCALE);
            s.cinfo.write_JFIF_header = s.has_exif ? FALSE : TRUE;
            jpeg_start_compress(&s.cinfo, TRUE);
            for (const auto& segment : s.exif_segments)
                jpeg_write_marker(&s.cinfo, JPEG_APP0 + 1, segment.data(),
                                  static_cast<unsigned int>(segment.size()));
            // APP2 "ICC_PROFILE" segments, split as the profile needs.
            if (!img.icc_profile.empty())
                jpeg_write_icc_profile(&s.cinfo, img.icc_profile.data(),
                                       static_cast<unsigned int>(img.icc_profile.size()));
            while (s.cinfo.next_scanline < s.cinfo.image_height) {
                JSAMPROW rows[16];
                JDIMENSION n = 0;
                for (; n < 16 && s.cinfo.next_scanline + n < s.cinfo.image_height; ++n)
                    rows[n] =
                        const_cast<JSAMPROW>(img.pixels + (s.cinfo.next_scanline + n) * img.stride);
                jpeg_write_scanlines(&s.cinfo, rows, n);
            }
        });
        if (!ok) return fail(s.last_failure());
        return {};
    }

    CodecResult<void> commit() override {
        JpegSession& s = *s_;
        if (s.broken) return fail(failure("encoder unusable after an earlier error"));
        if (!s.started) return fail(failure("frame not written"));
        if (s.finished) return fail(failure("frame already committed"));
        if (!guarded(s, [&] { jpeg_finish_compress(&s.cinfo); })) return fail(s.last_failure());
        s.finished = true;
        return {};
    }

  private:
    std::shared_ptr<JpegSession> s_;
    JpegMetadataWriter metadata_;
};

class LibjpegEncoder : public JpegEncoder {
  public:
    explicit LibjpegEncoder(std::shared_ptr<JpegSession> s) : s_(std::move(s)) {}

    CodecResult<void> initialize(OutputStream& stream) override {
        auto* ours = dynamic_cast<FileOutputStream*>(&stream);
        if (!ours) return fail(failure("stream of another codec"));
        if (!ours->file() || ours->file()->fd < 0) return fail(failure("stream not initialised"));
        if (s_->file) return fail(failure("encoder already initialised"));
        s_->file = ours->file();
        s_->dest.fd = s_->file->fd;
        s_->dest.pub.init_destination = dest_init;
        s_->dest.pub.empty_output_buffer = dest_empty;
        s_->dest.pub.term_destination = dest_term;
        s_->cinfo.dest = &s_->dest.pub;
        return {};
    }

    CodecResult<NewFrame> create_new_frame() override {
        if (!s_->file) return fail(failure("encoder not initialised"));
        if (frame_created_) return fail(failure("a JPEG holds one frame"));
        frame_created_ = true;
        NewFrame out;
        out.frame = std::make_unique<JpegFrameEncoder>(s_);
        out.options = std::make_unique<JpegEncoderOptions>();
        return out;
    }

    CodecResult<void> commit() override {
        if (!s_->finished) return fail(failure("frame not committed"));
        if (!s_->file) return fail(failure("encoder not initialised"));
        if (auto e = s_->file->close()) return fail(failure(e->display()));
        return {};
    }

  private:
    std::shared_ptr<JpegSession> s_;
    bool frame_created_ = false;
};

class HeifJpegFactory : public ImagingFactory {
  public:
    CodecResult<std::unique_ptr<ImageDecoder>> create_decoder_from_filename(
        const std::filesystem::path& path) override {
        ContextPtr context(lib().heif_context_alloc(), ContextDeleter{});
        if (!context) return fail(failure("cannot allocate a libheif context"));
        // libheif's own guard, per side only: pinned here so that a libheif
        // that allows more cannot widen it. The area is the caller's to
        // limit, from the declared size, before anything is decoded.
        lib().heif_context_set_maximum_image_size_limit(context.get(), kMaxHeifSide);
        // Pinned for the same reason: the decode plan counts on this many
        // tiles decoding at once.
        lib().heif_context_set_max_decoding_threads(context.get(), kHeifTilesAtOnce);
        heif_error e = lib().heif_context_read_from_file(context.get(), path.c_str(), nullptr);
        if (e.code != heif_error_Ok) return fail(heif_failure(e));
        // Asked of libheif first: the brand costs another open of the file,
        // needed only on a system without an HEVC decoder.
        if (!lib().heif_have_decoder_for_format(heif_compression_HEVC) && is_hevc_brand(path))
            return fail(CodecFailure{"no HEVC decoder available", true});
        return std::unique_ptr<ImageDecoder>(
            std::make_unique<HeifDecoder>(std::move(context), read_heif_primary_item(path),
                                          read_heif_decode_plan(path)));
    }

    CodecResult<std::unique_ptr<OutputStream>> create_stream() override {
        return std::unique_ptr<OutputStream>(std::make_unique<FileOutputStream>());
    }

    CodecResult<std::unique_ptr<JpegEncoder>> create_jpeg_encoder() override {
        auto s = std::make_shared<JpegSession>();
        s->cinfo.err = jpeg_std_error(&s->error.pub);
        s->error.pub.error_exit = on_error_exit;
        s->error.pub.output_message = on_output_message;
        JpegSession& session = *s;
        if (!guarded(session, [&] { jpeg_create_compress(&session.cinfo); }))
            return fail(session.last_failure());
        s->created = true;
        return std::unique_ptr<JpegEncoder>(std::make_unique<LibjpegEncoder>(std::move(s)));
    }
};

class HeifJpegCodec : public ImageCodec {
  public:
    CodecResult<std::unique_ptr<ImagingFactory>> create_factory() override {
        if (const std::string& why = load_libheif(); !why.empty()) return fail(failure(why));
        return std::unique_ptr<ImagingFactory>(std::make_unique<HeifJpegFactory>());
    }
};

}  // namespace

ImageCodec& system_image_codec() {
    static HeifJpegCodec codec;
    return codec;
}

}  // namespace kv::image
