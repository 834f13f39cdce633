// What bounds a conversion's memory: the pixel limit, judged on what the
// file declares before anything is decoded, and the decode budget that the
// conversions running at once share.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "codec/converter.h"
#include "codec/fixtures/colour_fixtures.h"
#include "codec/fixtures/conversion_checks.h"
#include "codec/fixtures/heif_item_fixtures.h"
#include "codec/fixtures/image_fixtures.h"
#include "platform/image/fake_image_codec.h"
#include "support/support.h"

namespace kv {
namespace {

namespace fsys = std::filesystem;
using image::FakeCodecScript;
using image::FakeImageCodec;
using test::expect_nothing_left;

TEST(ConversionLimits, APictureOverThePixelLimitIsRefusedBeforeItIsDecoded) {
    struct Case {
        image::PictureSize size;
        bool converts;
    } cases[] = {
        {{16384, 16384}, true},   // exactly the limit
        {{16384, 16385}, false},  // one row more
        {{30000, 30000}, false},
        {{65536, 4096}, true},  // a long panorama of the same area
        {{4294967295u, 4294967295u}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size.width) + " x " + std::to_string(c.size.height));
        test::TempDir dir;
        FakeCodecScript script;
        script.declared_size = c.size;
        FakeImageCodec codec(script);
        DecodeBudget budget(64);
        auto r = convert_heic_to_jpeg(codec, budget, dir / "a.heic", dir / "a.jpg", 0.9f);
        if (c.converts) {
            ASSERT_TRUE(r.has_value()) << r.error().display();
            continue;
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, ConvertError::Kind::Read);
        EXPECT_EQ(r.error().display(),
                  "WIC failed to read source: GetFrame: picture too large to convert: " +
                      std::to_string(c.size.width) + " x " + std::to_string(c.size.height) +
                      " pixels, more than the 268435456 allowed");
        EXPECT_EQ(codec.steps().back(), "frame");
        expect_nothing_left(dir / "a.jpg");
    }
}

TEST(ConversionLimits, AConversionWaitsForItsShareOfTheDecodeBudget) {
    test::TempDir dir;
    FakeCodecScript script;
    script.declared_size = {10, 10};
    FakeImageCodec codec(script);
    // Room for its share, but not beside another of the same size.
    const std::uint64_t share = 100 * kDecodedBytesPerPixel;
    DecodeBudget budget(share * 3 / 2);
    std::optional<DecodeBudget::Share> other(budget.take(share));
    std::optional<Expected<std::uint64_t, ConvertError>> result;
    std::thread conversion(
        [&] { result = convert_heic_to_jpeg(codec, budget, dir / "a.heic", dir / "a.jpg", 0.9f); });
    while (budget.waiting() != 1) std::this_thread::yield();
    EXPECT_EQ(codec.steps().back(), "frame");  // nothing decoded while it waits
    other.reset();
    conversion.join();
    ASSERT_TRUE(result && result->has_value()) << (result ? result->error().display() : "");
    EXPECT_EQ(test::read_file(dir / "a.jpg"), script.output);
    EXPECT_EQ(budget.in_use(), 0u);  // given back with the conversion
}

long status_kib(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1;
}

struct ChildReport {
    std::string error;  // empty when the conversion succeeded
    long rss_before_kib = 0, peak_kib = 0, millis = 0;
    bool killed = false;
};

// Converts in a child process, which measures its own peak memory; the
// parent stops it when it grows past `stop_at_kib` above where it started
// (the code as it was would take gigabytes and most of a minute).
ChildReport convert_in_child(const fsys::path& src, const fsys::path& dst, long stop_at_kib) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    const long parent_rss = status_kib(::getpid(), "VmRSS:");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::close(fds[0]);
        // The peak so far is the parent's: start it again from here.
        if (int fd = ::open("/proc/self/clear_refs", O_WRONLY); fd >= 0) {
            [[maybe_unused]] auto n = ::write(fd, "5", 1);
            ::close(fd);
        }
        const long before = status_kib(::getpid(), "VmRSS:");
        const auto start = std::chrono::steady_clock::now();
        auto r = convert_heic_to_jpeg(src, dst, 0.94f);
        const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
        std::ostringstream out;
        out << before << ' ' << status_kib(::getpid(), "VmHWM:") << ' ' << millis << ' '
            << (r ? std::string() : r.error().display());
        const std::string text = out.str();
        [[maybe_unused]] auto n = ::write(fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    ChildReport report;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        const long rss = status_kib(pid, "VmRSS:");
        if (rss > parent_rss + stop_at_kib || std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            report.killed = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(fds[0]);
    if (report.killed) return report;
    std::istringstream in(text);
    in >> report.rss_before_kib >> report.peak_kib >> report.millis;
    std::getline(in >> std::ws, report.error);
    return report;
}

// The share a conversion takes must cover what decoding really takes, or
// the budget would bound nothing: measured on the deepest path (10 bits,
// mirrored, so turned by the program) and on a plain 8-bit photo.
TEST(ConversionLimits, TheShareOfAConversionCoversItsMeasuredPeak) {
    test::TempDir dir;
    test::write_heic(dir / "warm.heic", {});
    ASSERT_TRUE(convert_heic_to_jpeg(dir / "warm.heic", dir / "warm.jpg", 0.94f).has_value());
    struct Case {
        int depth, orientation;
    } cases[] = {{10, 2}, {8, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.depth) + " bits, orientation " +
                     std::to_string(c.orientation));
        test::HeicSpec spec;
        spec.width = 2048;
        spec.height = 1536;
        spec.bit_depth = c.depth;
        spec.transform = c.orientation;
        spec.quadrants = true;
        test::write_heic(dir / "big.heic", spec);
        const std::uint64_t share = std::uint64_t{2048} * 1536 * kDecodedBytesPerPixel;
        const ChildReport r = convert_in_child(dir / "big.heic", dir / "big.jpg",
                                               static_cast<long>(2 * share / 1024));
        ASSERT_FALSE(r.killed);
        ASSERT_EQ(r.error, "");
        const auto growth = static_cast<std::uint64_t>(r.peak_kib - r.rss_before_kib) * 1024;
        EXPECT_LT(growth, share) << "measured " << growth << " bytes";
        RecordProperty(std::to_string(c.depth) + " bits: bytes per pixel",
                       std::to_string(static_cast<double>(growth) / (2048.0 * 1536)));
        EXPECT_EQ(test::quadrant_layout(test::decode_jpeg(dir / "big.jpg").picture),
                  c.orientation == 2 ? "GR/YB" : "RG/BY");
    }
}

// A 30000 x 30000 canvas of one 512 x 512 tile referenced 59 x 59 times: a
// file of a few kilobytes whose decoding would take 2.7 GB for the canvas
// alone. Whether its `ispe` tells the truth or not, it is refused at once.
TEST(ConversionLimits, AGridBombIsRefusedAtOnceWithinLittleMemory) {
    test::TempDir dir;
    // libheif and its codecs are loaded before the child starts measuring.
    test::write_heic(dir / "warm.heic", {});
    ASSERT_TRUE(convert_heic_to_jpeg(dir / "warm.heic", dir / "warm.jpg", 0.94f).has_value());

    struct Case {
        const char* name;
        std::uint32_t ispe;
    } cases[] = {{"ispe gives the canvas", 0}, {"ispe gives one tile", 512}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::GridSpec grid;
        grid.tile.width = grid.tile.height = 512;
        grid.columns = grid.rows = 59;
        grid.canvas_width = grid.canvas_height = 30000;
        grid.ispe_width = grid.ispe_height = c.ispe;
        test::write_grid_heic(dir / "GRID_BOMB_30000.HEIC", grid);
        ASSERT_LT(fsys::file_size(dir / "GRID_BOMB_30000.HEIC"), 100'000u);

        constexpr long kBoundKib = 64 * 1024;
        const ChildReport r =
            convert_in_child(dir / "GRID_BOMB_30000.HEIC", dir / "bomb.jpg", 4 * kBoundKib);
        ASSERT_FALSE(r.killed) << "the conversion grew past " << 4 * kBoundKib << " KiB or ran "
                               << "for a minute";
        EXPECT_EQ(r.error,
                  "WIC failed to read source: GetFrame: picture too large to convert: 30000 x "
                  "30000 pixels, more than the 268435456 allowed");
        EXPECT_LT(r.peak_kib - r.rss_before_kib, kBoundKib)
            << "peak " << r.peak_kib << " KiB from " << r.rss_before_kib << " KiB";
        EXPECT_LT(r.millis, 5000);
        RecordProperty(std::string(c.name) + ": peak growth KiB",
                       std::to_string(r.peak_kib - r.rss_before_kib));
        RecordProperty(std::string(c.name) + ": milliseconds", std::to_string(r.millis));
        expect_nothing_left(dir / "bomb.jpg");
    }
}


// Files of a few hundred bytes to a few kilobytes whose boxes declare a small
// picture while their streams or derived items make the decoder allocate
// gigabytes, or that libheif reads otherwise than the standard says; each is
// refused before anything is decoded, in little memory. Beside them, photos
// that look alike from outside, and streams with units the decoder skips,
// still convert, grey only when they are coded grey.
TEST(ConversionLimits, WhatTheDecoderWouldReallyAllocateIsJudgedBeforeItDecodes) {
    test::TempDir dir;
    test::write_heic(dir / "warm.heic", {});
    ASSERT_TRUE(convert_heic_to_jpeg(dir / "warm.heic", dir / "warm.jpg", 0.94f).has_value());

    for (const test::HeicDecodeCase& c : test::heic_decode_cases()) {
        SCOPED_TRACE(c.name);
        test::write_heif_file(dir / "IMG.HEIC", c.file);
        const ChildReport r = convert_in_child(dir / "IMG.HEIC", dir / "IMG.JPG", 4 * c.bound_kib);
        EXPECT_FALSE(r.killed) << "the conversion grew past " << 4 * c.bound_kib
                               << " KiB or ran for a minute";
        if (r.killed) continue;
        EXPECT_EQ(r.error, c.error);
        EXPECT_LT(r.peak_kib - r.rss_before_kib, c.bound_kib)
            << "peak " << r.peak_kib << " KiB from " << r.rss_before_kib << " KiB";
        RecordProperty(std::string(c.name) + ": peak growth KiB",
                       std::to_string(r.peak_kib - r.rss_before_kib));
        if (c.error.empty()) {
            if (!r.error.empty()) continue;
            const test::DecodedJpeg jpeg = test::decode_jpeg(dir / "IMG.JPG");
            EXPECT_EQ(jpeg.picture.width, int(c.width));
            EXPECT_EQ(jpeg.picture.height, int(c.height));
            EXPECT_EQ(jpeg.components, c.grey ? 1 : 3);
            // The colours libheif itself decodes.
            EXPECT_LT(test::channel_distance(test::centre_colour(jpeg.picture),
                                             test::centre_colour(test::decode_heic_as_viewed(
                                                 dir / "IMG.HEIC"))),
                      4.0);
        } else {
            expect_nothing_left(dir / "IMG.JPG");
        }
        fsys::remove(dir / "IMG.JPG");
    }
}

}  // namespace
}  // namespace kv
