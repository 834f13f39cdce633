// Conversions in the converter process, through the real libraries: sound
// photos come out as the conversion in this process makes them, byte for
// byte; refused files keep their texts; and a converter process that runs
// out of memory, crashes, hangs or is stopped fails that photo alone, with
// nothing placed and no process left behind.
#include "codec/converter_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <sstream>
#include <thread>

#include "codec/fixtures/colour_fixtures.h"
#include "codec/fixtures/conversion_checks.h"
#include "codec/fixtures/heif_item_fixtures.h"
#include "codec/fixtures/image_fixtures.h"
#include "platform/image/image_codec.h"
#include "support/support.h"

namespace kv {
namespace {

namespace fsys = std::filesystem;
using test::expect_nothing_left;

constexpr bool kLimitsHold = kConverterLimitHolds;

ConverterProcessOptions real_converter() {
    ConverterProcessOptions o;
    o.program = KV_CONVERTER_BIN;
    return o;
}

// The stand-in, started under `name` (a link to it in `dir`).
ConverterProcessOptions stand_in(const fsys::path& dir, const std::string& name) {
    const fsys::path link = dir / name;
    if (!fsys::exists(link)) fsys::create_symlink(KV_CONVERTER_STANDIN, link);
    ConverterProcessOptions o;
    o.program = link;
    return o;
}

bool process_gone(pid_t pid) {
    // A zombie still answers; only a reaped process is gone.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// The pid a "hang" stand-in writes into its part file, once it has.
std::optional<pid_t> wait_for_hanging_pid(const fsys::path& part) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        if (fsys::exists(part, ec)) {
            std::istringstream in(test::read_file(part));
            std::string word;
            pid_t pid = 0;
            if (in >> word >> pid && word == "pid" && pid > 0) return pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

// A 64 x 48 photo whose XMP item is stored deflated and inflates to
// `inflated` bytes: libheif inflates it while it reads the file, before
// anything can judge it.
void write_inflating_heic(const fsys::path& path, std::size_t inflated) {
    heif_image* image = nullptr;
    ASSERT_EQ(
        heif_image_create(64, 48, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image).code,
        heif_error_Ok);
    heif_image_add_plane(image, heif_channel_interleaved, 64, 48, 8);
    int stride = 0;
    std::uint8_t* p = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64 * 3; ++x) p[y * stride + x] = static_cast<std::uint8_t>(x + y);
    heif_context* ctx = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    ASSERT_EQ(heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code,
              heif_error_Ok);
    heif_image_handle* handle = nullptr;
    ASSERT_EQ(heif_context_encode_image(ctx, image, encoder, nullptr, &handle).code, heif_error_Ok);
    const std::string spaces(inflated, ' ');
    ASSERT_EQ(
        heif_context_add_XMP_metadata2(ctx, handle, spaces.data(), static_cast<int>(spaces.size()),
                                       heif_metadata_compression_deflate)
            .code,
        heif_error_Ok);
    ASSERT_EQ(heif_context_write_to_file(ctx, path.c_str()).code, heif_error_Ok);
    heif_image_handle_release(handle);
    heif_encoder_release(encoder);
    heif_context_free(ctx);
    heif_image_release(image);
}

test::ExifTags phone_tags() {
    test::ExifTags tags;
    tags.make = "Kestrel Phone";
    tags.date_time_original = "2024:05:01 12:34:56";
    tags.orientation = 6;
    return tags;
}

// The same code in another process: the same bytes, whatever the photo
// carries (turns, mirrors, deep pixels, Exif, XMP, a profile, a grey picture,
// a grid of tiles).
TEST(ConverterProcess, SoundPhotosComeOutByteForByteAsTheConversionInThisProcessMakesThem) {
    test::TempDir dir;
    struct Case {
        const char* name;
        std::function<void(const fsys::path&)> write;
    };
    const std::vector<Case> cases = {
        {"plain", [](const fsys::path& p) { test::write_heic(p, {}); }},
        {"turned with Exif",
         [](const fsys::path& p) {
             test::HeicSpec s;
             s.rotate_quarter_clockwise = true;
             s.exif = phone_tags();
             s.xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>";
             test::write_heic(p, s);
         }},
        {"10-bit mirrored",
         [](const fsys::path& p) {
             test::HeicSpec s;
             s.bit_depth = 10;
             s.transform = 7;
             s.quadrants = true;
             test::write_heic(p, s);
         }},
        {"grey",
         [](const fsys::path& p) {
             test::HeicSpec s;
             s.monochrome = true;
             test::write_heic(p, s);
         }},
        {"display profile",
         [](const fsys::path& p) {
             test::HeicSpec s;
             s.nclx = test::NclxSpec{};
             s.nclx->primaries = 12;  // Display P3
             test::write_heic(p, s);
         }},
        {"grid",
         [](const fsys::path& p) {
             test::GridSpec g;
             g.tile.width = g.tile.height = 64;
             g.columns = g.rows = 2;
             g.canvas_width = g.canvas_height = 128;
             test::write_grid_heic(p, g);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.write(dir / "in.heic");
        auto here = convert_heic_to_jpeg(image::system_image_codec(), dir / "in.heic",
                                         dir / "here.jpg", 0.94f);
        ASSERT_TRUE(here.has_value()) << here.error().display();
        auto there =
            convert_heic_in_process(dir / "in.heic", dir / "there.jpg", 0.94f, real_converter());
        ASSERT_TRUE(there.has_value()) << there.error().display();
        EXPECT_EQ(*there, *here);
        EXPECT_EQ(*there, fsys::file_size(dir / "there.jpg"));
        EXPECT_TRUE(test::read_file(dir / "there.jpg") == test::read_file(dir / "here.jpg"));
        EXPECT_FALSE(fsys::exists(conversion_part_path(dir / "there.jpg")));
    }
}

// A file the conversion refuses is refused in the same words.
TEST(ConverterProcess, RefusedFilesKeepTheirTexts) {
    test::TempDir dir;
    test::GridSpec bomb;
    bomb.tile.width = bomb.tile.height = 512;
    bomb.columns = bomb.rows = 59;
    bomb.canvas_width = bomb.canvas_height = 30000;
    struct Case {
        const char* name;
        std::function<void(const fsys::path&)> write;
        const char* text;
    } cases[] = {
        {"a grid bomb", [&](const fsys::path& p) { test::write_grid_heic(p, bomb); },
         "WIC failed to read source: GetFrame: picture too large to convert: 30000 x 30000 "
         "pixels, more than the 268435456 allowed"},
        {"not a picture", [](const fsys::path& p) { test::write_file(p, "just some text"); },
         nullptr},
        {"an empty file", [](const fsys::path& p) { test::write_file(p, ""); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.write(dir / "in.heic");
        auto here = convert_heic_to_jpeg(image::system_image_codec(), dir / "in.heic",
                                         dir / "here.jpg", 0.94f);
        ASSERT_FALSE(here.has_value());
        auto there =
            convert_heic_in_process(dir / "in.heic", dir / "there.jpg", 0.94f, real_converter());
        ASSERT_FALSE(there.has_value());
        EXPECT_EQ(there.error().kind, here.error().kind);
        EXPECT_EQ(there.error().display(), here.error().display());
        if (c.text) {
            EXPECT_EQ(there.error().display(), c.text);
        }
        expect_nothing_left(dir / "there.jpg");
    }
}

// Each way a converter process can fail as a process fails that photo with
// its reason, places nothing and leaves no process behind.
TEST(ConverterProcess, AConverterThatRunsOutCrashesHangsOrIsMissingFailsItsPhotoAlone) {
    test::TempDir dir;
    test::HeicSpec big;
    big.width = 2048;
    big.height = 1536;
    test::write_heic(dir / "big.heic", big);
    // Past today's judgement: the picture is tiny, what libheif inflates
    // while reading the file is not.
    write_inflating_heic(dir / "inflating.heic", std::size_t{160} << 20);
    struct Case {
        std::string name;
        std::function<ConverterProcessOptions()> options;
        ConvertError::Kind kind;
        std::string text;
        bool needs_limits;
        std::string source = "big.heic";
    };
    std::vector<Case> cases = {
        {"its limit is reached",
         [] {
             auto o = real_converter();
             // Room for the libraries, not for a decoded 3-megapixel photo.
             o.limit_bytes = std::uint64_t{24} << 20;
             return o;
         },
         ConvertError::Kind::Memory, "the photo needs more memory than a conversion may use", true},
        {"the limit its share gives is reached while libheif reads the file", real_converter,
         ConvertError::Kind::Memory, "the photo needs more memory than a conversion may use", true,
         "inflating.heic"},
        {"it crashes", [&] { return stand_in(dir.path(), "crash"); }, ConvertError::Kind::Converter,
         "the converter crashed: SIGSEGV (Segmentation fault)", false},
        {"it does not answer",
         [&] {
             auto o = stand_in(dir.path(), "hang");
             o.answer_within = std::chrono::milliseconds(300);
             return o;
         },
         ConvertError::Kind::Converter, "the converter did not answer within 300 ms", false},
        {"it is not there",
         [&] {
             ConverterProcessOptions o;
             o.program = dir / "no-such-converter";
             return o;
         },
         ConvertError::Kind::Converter,
         "the converter " + (dir / "no-such-converter").string() +
             " could not be started: No such file or directory (os error 2)",
         false},
    };
    // Files whose boxes the judgement reads as a small sound photo, while
    // libheif, reading the file, inflates or copies gigabytes of metadata:
    // only the limit stops them.
    for (const test::HeicDecodeCase& c : test::heic_reading_cases()) {
        test::write_heif_file(dir / c.file_name, c.file);
        cases.push_back({"the limit its share gives is reached: " + c.name, real_converter,
                         ConvertError::Kind::Memory,
                         "the photo needs more memory than a conversion may use", true,
                         c.file_name});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_limits && !kLimitsHold) continue;
        std::optional<pid_t> hanging;
        std::thread watch;
        if (c.name == "it does not answer")
            watch = std::thread(
                [&] { hanging = wait_for_hanging_pid(conversion_part_path(dir / "out.jpg")); });
        auto r = convert_heic_in_process(dir / c.source, dir / "out.jpg", 0.94f, c.options());
        if (watch.joinable()) watch.join();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().display(), c.text);
        expect_nothing_left(dir / "out.jpg");
        if (c.name == "it does not answer") {
            ASSERT_TRUE(hanging.has_value());
            EXPECT_TRUE(process_gone(*hanging));
        }
    }
    // The same photo converts with the limit its share gives.
    auto sound =
        convert_heic_in_process(dir / "big.heic", dir / "out.jpg", 0.94f, real_converter());
    ASSERT_TRUE(sound.has_value()) << sound.error().display();
}

// A converter's "converted" is checked against the file it wrote before that
// file replaces anything: a report of more bytes than were written, or a
// file that is no JPEG, fails the photo and leaves the destination as it was.
TEST(ConverterProcess, AConverterWhoseFileBeliesItsAnswerFailsItsPhotoAndReplacesNothing) {
    test::TempDir dir;
    test::write_heic(dir / "in.heic", {});
    struct Case {
        const char* stand_in;
        const char* text;
    } cases[] = {
        {"lie-empty", "the converter reported 123456 bytes but wrote 0"},
        {"lie-short", "the converter reported 123456 bytes but wrote 1000"},
        {"lie-not-jpeg",
         "the converter reported 5 bytes but wrote no JPEG: the file does not start with FF D8 "
         "FF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stand_in);
        test::write_file(dir / "out.jpg", "the photo placed before");
        auto r = convert_heic_in_process(dir / "in.heic", dir / "out.jpg", 0.94f,
                                         stand_in(dir.path(), c.stand_in));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, ConvertError::Kind::Converter);
        EXPECT_EQ(r.error().display(), c.text);
        EXPECT_EQ(test::read_file(dir / "out.jpg"), "the photo placed before");
        EXPECT_FALSE(fsys::exists(conversion_part_path(dir / "out.jpg")));
    }
}

// A converter ended from outside (by hand, by the system's out-of-memory
// killer) is said to be killed, with the signal: its limit never kills, so
// "memory" would blame a photo that may well have fitted.
TEST(ConverterProcess, AConverterKilledFromOutsideIsSaidToBeKilledNotShortOfMemory) {
    test::TempDir dir;
    test::write_heic(dir / "in.heic", {});
    struct Case {
        int sig;
        const char* text;
    } cases[] = {
        {SIGKILL, "the converter was killed: SIGKILL (Killed)"},
        {SIGTERM, "the converter was killed: SIGTERM (Terminated)"},
        {SIGINT, "the converter was killed: SIGINT (Interrupt)"},
        {SIGHUP, "the converter was killed: SIGHUP (Hangup)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto options = stand_in(dir.path(), "hang");
        options.answer_within = std::chrono::seconds(60);  // a kill not seen ends the test sooner
        std::optional<Expected<std::uint64_t, ConvertError>> result;
        std::thread conversion([&] {
            result = convert_heic_in_process(dir / "in.heic", dir / "out.jpg", 0.94f, options);
        });
        const auto pid = wait_for_hanging_pid(conversion_part_path(dir / "out.jpg"));
        if (pid) ::kill(*pid, c.sig);
        conversion.join();
        ASSERT_TRUE(pid.has_value());
        ASSERT_TRUE(result.has_value());
        ASSERT_FALSE(result->has_value());
        EXPECT_EQ(result->error().kind, ConvertError::Kind::Converter);
        EXPECT_EQ(result->error().display(), c.text);
        expect_nothing_left(dir / "out.jpg");
    }
    // Killed after it said an allocation was refused: its own word stands.
    auto r = convert_heic_in_process(dir / "in.heic", dir / "out.jpg", 0.94f,
                                     stand_in(dir.path(), "memory-killed"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ConvertError::Kind::Memory);
    expect_nothing_left(dir / "out.jpg");
}

// A stop ends the converter process at once: the call answers Stopped, the
// process is gone (not left a zombie), and nothing is placed.
TEST(ConverterProcess, AStopEndsTheConverterProcessAtOnce) {
    test::TempDir dir;
    test::write_heic(dir / "in.heic", {});
    std::atomic<bool> stop{false};
    auto options = stand_in(dir.path(), "hang");
    options.stop = &stop;
    options.answer_within = std::chrono::seconds(60);  // a stop not seen ends the test sooner
    std::optional<Expected<std::uint64_t, ConvertError>> result;
    std::thread conversion([&] {
        result = convert_heic_in_process(dir / "in.heic", dir / "out.jpg", 0.94f, options);
    });
    const auto pid = wait_for_hanging_pid(conversion_part_path(dir / "out.jpg"));
    stop.store(true);
    conversion.join();
    ASSERT_TRUE(pid.has_value());
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().kind, ConvertError::Kind::Stopped);
    EXPECT_TRUE(process_gone(*pid));
    expect_nothing_left(dir / "out.jpg");
}

// The converter process holds the source, the part file and the report pipe
// and nothing else of the program's, not even a descriptor left open
// without close-on-exec; its standard streams lead nowhere.
TEST(ConverterProcess, TheConverterProcessHoldsOnlyItsThreeFiles) {
    test::TempDir dir;
    test::write_file(dir / "in.heic", "source");
    test::write_file(dir / "leak", "x");
    const int leaked = ::open((dir / "leak").c_str(), O_RDONLY);  // no O_CLOEXEC, on purpose
    ASSERT_GE(leaked, 0);
    auto r = convert_heic_in_process(dir / "in.heic", dir / "out.jpg", 0.94f,
                                     stand_in(dir.path(), "fds"));
    ::close(leaked);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    const std::string listing = test::read_file(dir / "out.jpg");
    std::istringstream in(listing);
    std::string jpeg_start;
    std::getline(in, jpeg_start);  // what lets the listing pass for a JPEG
    std::vector<int> fds;
    std::map<int, std::string> targets;
    for (std::string line; std::getline(in, line);) {
        const auto space = line.find(' ');
        const int fd = std::stoi(line.substr(0, space));
        fds.push_back(fd);
        targets[fd] = line.substr(space + 1);
    }
    EXPECT_EQ(fds, (std::vector<int>{0, 1, 2, kConverterSourceFd, kConverterOutputFd,
                                     kConverterReportFd}))
        << listing;
    EXPECT_EQ(targets[0], "/dev/null");
    EXPECT_EQ(targets[1], "/dev/null");
    EXPECT_EQ(targets[2], "/dev/null");
    EXPECT_EQ(targets[kConverterSourceFd], fsys::canonical(dir / "in.heic").string());
    EXPECT_EQ(targets[kConverterOutputFd],
              fsys::weakly_canonical(dir.path()).string() + "/out.jpg.part");
    EXPECT_EQ(targets[kConverterReportFd].rfind("pipe:", 0), 0u) << targets[kConverterReportFd];
}

// What the converter reports is read back as it was meant, and nothing
// else passes for an answer.
TEST(ConverterProcess, TheReportCarriesEveryOutcome) {
    const Expected<std::uint64_t, ConvertError> outcomes[] = {
        std::uint64_t{123456},
        fail(ConvertError::missing_heif_codec()),
        fail(ConvertError::read("GetFrame: a text with  two spaces\nand a line")),
        fail(ConvertError::write("WriteSource: x")),
        fail(ConvertError::from_io(IoError{28, "No space left on device"})),
        fail(ConvertError::memory()),
        fail(ConvertError::converter("the converter could not limit its memory")),
    };
    for (const auto& o : outcomes) {
        auto back = read_converter_report(converter_report(o));
        ASSERT_EQ(back.has_value(), o.has_value());
        if (o) {
            EXPECT_EQ(*back, *o);
            continue;
        }
        EXPECT_EQ(back.error().kind, o.error().kind);
        EXPECT_EQ(back.error().display(), o.error().display());
    }
    for (const char* bad :
         {"", "ok", "ok 12x", "fail", "fail read", "fail nonsense 0 x", "done 3"}) {
        SCOPED_TRACE(bad);
        auto back = read_converter_report(bad);
        ASSERT_FALSE(back.has_value());
        EXPECT_EQ(back.error().display(), "the converter gave an answer that cannot be read");
    }
}

}  // namespace
}  // namespace kv
