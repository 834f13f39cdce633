// The libheif + libjpeg layer on its own: what it reads from a HEIC, what it
// refuses, and that libjpeg's errors come back as values (its default
// handler would end the process).
#include <errno.h>
#include <gtest/gtest.h>

#include <cmath>

#include "codec/fixtures/image_fixtures.h"
#include "platform/image/image_codec.h"
#include "support/support.h"
#include "support/tmpfs_mount.h"

namespace kv::image {
namespace {

namespace fsys = std::filesystem;

// Throws rather than returning the error, so a test stops with the codec's own message instead of
// using a factory that was never made.
std::unique_ptr<ImagingFactory> factory() {
    auto f = system_image_codec().create_factory();
    if (!f) throw std::runtime_error(f.error().message);
    return std::move(*f);
}

// A frame of the caller's own pixels.
class PixelFrame : public ImageFrame {
  public:
    PixelFrame(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> icc = {})
        : w_(w), h_(h), pixels_(std::size_t(w) * h * 3), icc_(std::move(icc)) {
        // A fixed seed gives the same noise on each run. The unsigned arithmetic wraps modulo
        // 2^32, and the top byte is taken because the low bits of such a generator repeat after a
        // short cycle.
        std::uint32_t x = 12345;
        for (auto& p : pixels_) {
            x = x * 1103515245u + 12345u;
            p = static_cast<std::uint8_t>(x >> 24);
        }
    }
    PictureSize declared_size() const override { return {w_, h_}; }
    MetadataReader* metadata_reader() override { return nullptr; }
    // The image borrows `pixels_` through a raw pointer, so the frame must outlive every use of
    // what this returns. Rows are packed: the stride is exactly three bytes per pixel.
    CodecResult<RgbImage> decode() override {
        RgbImage img;
        img.width = w_;
        img.height = h_;
        img.stride = std::size_t(w_) * 3;
        img.pixels = pixels_.data();
        img.icc_profile = icc_;
        return img;
    }

  private:
    std::uint32_t w_, h_;
    std::vector<std::uint8_t> pixels_;
    std::vector<std::uint8_t> icc_;
};

class BlocksReader : public MetadataReader {
  public:
    explicit BlocksReader(std::vector<MetadataBlock> b) : blocks_(std::move(b)) {}
    CodecResult<std::vector<MetadataBlock>> blocks() override { return blocks_; }

  private:
    std::vector<MetadataBlock> blocks_;
};

// Members are destroyed last to first, so the frame goes before the encoder, the encoder before
// the stream and the stream before the factory. The encoder was given the stream by reference; the
// stream sits on the heap, so moving this struct leaves its address unchanged.
struct Encoding {
    std::unique_ptr<ImagingFactory> factory;
    std::unique_ptr<OutputStream> stream;
    std::unique_ptr<JpegEncoder> encoder;
    NewFrame frame;
};

// Runs the steps in the order the session needs them and stops just short of `write_source`.
// Quality has to be set before the frame is initialised, since that call is handed the options.
Encoding start_encoding(const fsys::path& out, float quality = 0.9f) {
    Encoding e;
    e.factory = factory();
    e.stream = e.factory->create_stream().value();
    if (!e.stream->initialize_from_filename(out)) throw std::runtime_error("stream init");
    e.encoder = e.factory->create_jpeg_encoder().value();
    if (!e.encoder->initialize(*e.stream)) throw std::runtime_error("encoder init");
    e.frame = e.encoder->create_new_frame().value();
    if (!e.frame.options->set_image_quality(quality)) throw std::runtime_error("quality");
    if (!e.frame.frame->initialize(*e.frame.options)) throw std::runtime_error("frame init");
    return e;
}

TEST(HeifJpegCodec, TheFramesMetadataIsExifFromTheTiffHeaderAndXmp) {
    test::TempDir dir;
    test::HeicSpec spec;
    spec.exif = test::ExifTags{"Maker", "2024:05:01 12:34:56", 6};
    spec.xmp = "<x:xmpmeta/>";
    test::write_heic(dir / "a.heic", spec);
    // The factory is a temporary that is gone once this statement ends, so the decoder has to work
    // without it.
    auto decoder = factory()->create_decoder_from_filename(dir / "a.heic");
    ASSERT_TRUE(decoder.has_value()) << decoder.error().message;
    auto frame = (*decoder)->frame(0);
    ASSERT_TRUE(frame.has_value());
    MetadataReader* reader = (*frame)->metadata_reader();
    ASSERT_NE(reader, nullptr);
    auto blocks = reader->blocks();
    ASSERT_TRUE(blocks.has_value());
    ASSERT_EQ(blocks->size(), 2u);
    // The two blocks may come in either order. If neither is of the wanted kind, the second is
    // taken and the comparisons below fail.
    const auto& exif = (*blocks)[0].kind == MetadataBlock::Kind::Exif ? (*blocks)[0] : (*blocks)[1];
    const auto& xmp = (*blocks)[0].kind == MetadataBlock::Kind::Xmp ? (*blocks)[0] : (*blocks)[1];
    EXPECT_EQ(exif.bytes, test::build_exif_tiff(*spec.exif));
    EXPECT_EQ(std::string(xmp.bytes.begin(), xmp.bytes.end()), "<x:xmpmeta/>");
    EXPECT_FALSE((*decoder)->frame(1).has_value());
}

TEST(HeifJpegCodec, FilesLibheifCannotOpenAreNotReportedAsAMissingDecoder) {
    test::TempDir dir;
    test::write_file(dir / "a.heic", "GIF89a not a heif file");
    // Two different failures: bytes without a HEIF signature, and a path with no file. Neither may
    // set `no_decoder`.
    for (const auto& p : {dir / "a.heic", dir / "missing.heic"}) {
        auto decoder = factory()->create_decoder_from_filename(p);
        ASSERT_FALSE(decoder.has_value());
        EXPECT_FALSE(decoder.error().no_decoder);
        EXPECT_FALSE(decoder.error().message.empty());
    }
}

TEST(HeifJpegCodec, LibjpegErrorsComeBackAsValues) {
    test::TempDir dir;
    auto e = start_encoding(dir / "empty.jpg");
    // A picture of 0 x 0 is a simple way to make libjpeg raise a fatal error.
    PixelFrame empty(0, 0);
    auto r = e.frame.frame->write_source(empty);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("Empty JPEG image"), std::string::npos) << r.error().message;
    // The session is spent; later steps say so instead of touching libjpeg.
    EXPECT_FALSE(e.frame.frame->commit().has_value());
    EXPECT_FALSE(e.encoder->commit().has_value());
}

TEST(HeifJpegCodec, AFullDiskIsReportedWithTheSystemsError) {
    if (!test::TmpfsMount::can_mount()) GTEST_SKIP() << "a tmpfs needs root";
    // The raw noise is 1024 * 1024 * 3 = 3,145,728 bytes, twelve times what this mount holds.
    test::TmpfsMount small("size=256k");
    auto e = start_encoding(small.path() / "big.jpg", 1.0f);
    PixelFrame noise(1024, 1024);  // incompressible: far more than 256 KiB of JPEG
    auto written = e.frame.frame->write_source(noise);
    // Output may be buffered, so the full disk can show up in the write or only at the commit.
    // Whichever fails first is the result checked, and a failed write is not followed by a commit.
    CodecResult<void> committed = written ? e.frame.frame->commit() : written;
    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(committed.error().message, "No space left on device (os error 28)");
}

TEST(HeifJpegCodec, AColourProfileTooLargeForAJpegIsRefused) {
    test::TempDir dir;
    auto e = start_encoding(dir / "icc.jpg");
    // One byte counts the segments, each carrying 65,519 bytes of profile.
    PixelFrame pixels(8, 8, std::vector<std::uint8_t>(255 * 65519 + 1, 7));
    // 255 * 65,519 = 16,707,345 bytes is the most that fits; the one byte more would need a 256th
    // segment. The refusal is expected here, before any commit.
    auto r = e.frame.frame->write_source(pixels);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "ICC profile too large for a JPEG");
}

TEST(HeifJpegCodec, AColourProfileFillingEveryJpegSegmentIsWritten) {
    test::TempDir dir;
    auto e = start_encoding(dir / "icc.jpg");
    std::vector<std::uint8_t> profile(255 * 65519);
    // 65,519 leaves 245 when divided by 253, so successive segments begin with 0, 245, 237 and so
    // on. Neighbouring segments swapped or repeated would therefore show in the comparison.
    for (std::size_t i = 0; i < profile.size(); ++i)
        profile[i] = static_cast<std::uint8_t>(i % 253);
    PixelFrame pixels(8, 8, profile);
    ASSERT_TRUE(e.frame.frame->write_source(pixels).has_value());
    ASSERT_TRUE(e.frame.frame->commit().has_value());
    // The file is read back only after both commits, the frame's first and then the encoder's.
    ASSERT_TRUE(e.encoder->commit().has_value());
    auto jpeg = test::decode_jpeg(dir / "icc.jpg");
    EXPECT_EQ(jpeg.icc_segments, 255u);
    EXPECT_EQ(jpeg.icc_profile, profile);
}

TEST(HeifJpegCodec, QualityOutsideZeroThroughOneIsRefused) {
    test::TempDir dir;
    auto e = start_encoding(dir / "q.jpg");
    // NaN compares false with everything, so a check written as "below 0 or above 1" would let it
    // through.
    for (float q : {-0.01f, 1.01f, std::nanf("")})
        EXPECT_FALSE(e.frame.options->set_image_quality(q).has_value()) << q;
    // The lower bound itself is allowed, and the refusals before it leave the options usable.
    EXPECT_TRUE(e.frame.options->set_image_quality(0.0f).has_value());
}

TEST(HeifJpegCodec, TheStreamNeverOverwritesAnExistingFile) {
    test::TempDir dir;
    test::write_file(dir / "x.jpg.part", "someone else's");
    auto stream = factory()->create_stream().value();
    auto r = stream->initialize_from_filename(dir / "x.jpg.part");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "File exists (os error 17)");
    // An open that truncated the file before failing would pass the check on the message but not
    // this one.
    EXPECT_EQ(test::read_file(dir / "x.jpg.part"), "someone else's");
}

TEST(HeifJpegCodec, MetadataThatCannotBeCopiedIsRefusedAsAWhole) {
    test::TempDir dir;
    auto e = start_encoding(dir / "m.jpg");
    MetadataWriter* writer = e.frame.frame->metadata_writer();
    ASSERT_NE(writer, nullptr);
    // A well-formed Exif block padded to 70,000 bytes, so that its size is the only thing wrong: a
    // JPEG segment's 16-bit length allows at most 65,533 bytes of content.
    std::vector<std::uint8_t> huge = test::build_exif_tiff({"Maker", std::nullopt, 6});
    huge.resize(70000);
    // The acceptable XMP comes first on purpose: a writer that stored blocks one by one would
    // already hold it when the Exif is refused.
    BlocksReader too_big(
        {{MetadataBlock::Kind::Xmp, {'<', 'x', '/', '>'}}, {MetadataBlock::Kind::Exif, huge}});
    auto r = writer->initialize_from_block_reader(too_big);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "Exif block too large for one APP1 segment");

    // Four bytes that are no TIFF header, so this block fails on its content and not its size.
    BlocksReader garbage({{MetadataBlock::Kind::Exif, {'n', 'o', 'p', 'e'}}});
    EXPECT_FALSE(writer->initialize_from_block_reader(garbage).has_value());

    // Nothing of the refused blocks reaches the file.
    PixelFrame pixels(8, 8);
    // The same frame goes on to encode normally, so a refused block does not end the session as a
    // libjpeg error does.
    ASSERT_TRUE(e.frame.frame->write_source(pixels).has_value());
    ASSERT_TRUE(e.frame.frame->commit().has_value());
    ASSERT_TRUE(e.encoder->commit().has_value());
    auto jpeg = test::decode_jpeg(dir / "m.jpg");
    EXPECT_TRUE(jpeg.app1.empty());
    EXPECT_TRUE(jpeg.jfif);
}

}  // namespace
}  // namespace kv::image
