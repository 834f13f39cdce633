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
#include <functional>
#include <sstream>
#include <thread>

#include "codec/converter.h"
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
// gigabytes; each is refused before anything is decoded, in little memory.
// Beside them, photos that look alike from outside still convert.
TEST(ConversionLimits, WhatTheDecoderWouldReallyAllocateIsJudgedBeforeItDecodes) {
    test::TempDir dir;
    test::write_heic(dir / "warm.heic", {});
    ASSERT_TRUE(convert_heic_to_jpeg(dir / "warm.heic", dir / "warm.jpg", 0.94f).has_value());

    test::HeicSpec tile_spec;
    tile_spec.width = tile_spec.height = 512;
    const test::CodedPicture tile = test::encode_picture(tile_spec);
    test::HeicSpec mono_spec = tile_spec;
    mono_spec.monochrome = true;
    const test::CodedPicture mono = test::encode_picture(mono_spec);
    test::HeicSpec big_spec;
    big_spec.width = big_spec.height = 2000;
    const test::CodedPicture big_tile = test::encode_picture(big_spec);

    using test::HeifItem;
    auto coded = [](std::uint16_t id, const test::CodedPicture& p, std::uint32_t side,
                    const test::SpsEdit& edit = {}) {
        HeifItem item;
        item.id = id;
        item.config = (edit.width || edit.bit_depth) ? test::edit_hvcc_sps(p.config, edit) : p.config;
        item.data = p.stream;
        item.ispe_width = item.ispe_height = side;
        return item;
    };
    auto hidden = [](HeifItem item) {
        item.hidden = true;
        return item;
    };
    auto derived = [](std::uint16_t id, const char* type, std::vector<std::uint16_t> inputs,
                      test::Bytes data, std::uint32_t side) {
        HeifItem item;
        item.id = id;
        item.type = type;
        item.inputs = std::move(inputs);
        item.data = std::move(data);
        item.in_idat = true;
        item.ispe_width = item.ispe_height = side;
        return item;
    };
    auto sps = [](std::uint32_t side) {
        test::SpsEdit e;
        e.width = e.height = side;
        return e;
    };
    // A 30000 x 30000 grid (item `id`) of 59 x 59 references to item 1.
    auto bomb_grid = [&](std::uint16_t id) {
        return hidden(derived(id, "grid", std::vector<std::uint16_t>(59 * 59, 1),
                              test::grid_data(59, 59, 30000, 30000), 30000));
    };

    struct Case {
        const char* name;
        std::function<test::HeifFile()> file;
        std::string error;  // empty: it converts
        std::uint32_t width = 0, height = 0;
        long bound_kib = 64 * 1024;  // the most it may grow by
    };
    auto deep = sps(16384);
    deep.chroma_format = 3;
    deep.bit_depth = 12;
    auto cropped = sps(32768);
    cropped.output_width = cropped.output_height = 512;
    const std::string too_large = "WIC failed to read source: GetFrame: ";
    auto coded_larger = [&](int item, int side, int declared) {
        return too_large + "HEIF item " + std::to_string(item) + " is coded at " +
               std::to_string(side) + " x " + std::to_string(side) +
               " pixels, larger than its declared " + std::to_string(declared) + " x " +
               std::to_string(declared);
    };
    const std::string canvas_30000 =
        too_large + "picture too large to convert: 30000 x 30000 pixels, more than the "
                    "268435456 allowed";
    const Case cases[] = {
        {"512 x 512 stream whose SPS says 16384 x 16384",
         [&] { return test::HeifFile{1, {coded(1, tile, 512, sps(16384))}}; },
         coded_larger(1, 16384, 512)},
        {"SPS says 32768 x 32768",
         [&] { return test::HeifFile{1, {coded(1, tile, 512, sps(32768))}}; },
         coded_larger(1, 32768, 512)},
        {"SPS 16384 x 16384, 12-bit 4:4:4",
         [&] { return test::HeifFile{1, {coded(1, tile, 512, deep)}}; },
         coded_larger(1, 16384, 512)},
        {"SPS 32768 x 32768 with a conformance window cropping to 512 x 512",
         [&] { return test::HeifFile{1, {coded(1, tile, 512, cropped)}}; },
         coded_larger(1, 32768, 512)},
        {"sound primary whose alpha item's SPS says 32768 x 32768",
         [&] {
             HeifItem alpha = hidden(coded(2, mono, 512, sps(32768)));
             alpha.alpha_of = 1;
             return test::HeifFile{1, {coded(1, tile, 512), alpha}};
         },
         coded_larger(2, 32768, 512)},
        {"2 x 2 grid of 1024 x 1024 whose tiles' SPS says 16384 x 16384",
         [&] {
             return test::HeifFile{2,
                                   {hidden(coded(1, tile, 512, sps(16384))),
                                    derived(2, "grid", {1, 1, 1, 1},
                                            test::grid_data(2, 2, 1024, 1024), 1024)}};
         },
         coded_larger(1, 16384, 512)},
        {"iden of 512 x 512 over a 30000 x 30000 grid of one reused tile",
         [&] {
             return test::HeifFile{
                 3, {hidden(coded(1, tile, 512)), bomb_grid(2), derived(3, "iden", {2}, {}, 512)}};
         },
         canvas_30000},
        {"overlay of 512 x 512 over that grid",
         [&] {
             return test::HeifFile{3,
                                   {hidden(coded(1, tile, 512)), bomb_grid(2),
                                    derived(3, "iovl", {2}, test::overlay_data(512, 512, 1), 512)}};
         },
         canvas_30000},
        {"grid of 1024 x 1024 whose tiles are 30000 x 30000 grids",
         [&] {
             return test::HeifFile{6,
                                   {hidden(coded(1, tile, 512)), bomb_grid(2), bomb_grid(3),
                                    bomb_grid(4), bomb_grid(5),
                                    derived(6, "grid", {2, 3, 4, 5},
                                            test::grid_data(2, 2, 1024, 1024), 1024)}};
         },
         canvas_30000},
        {"grid bomb declaring 512 x 512 with a meta box over 16 MiB",
         [&] {
             HeifItem grid = bomb_grid(2);
             grid.hidden = false;
             grid.ispe_width = grid.ispe_height = 512;
             test::HeifFile f{2, {hidden(coded(1, tile, 512)), grid}};
             f.meta_padding = 16 * 1024 * 1024;
             return f;
         },
         too_large + "HEIF meta box too large"},
        {"iden over a 30000 x 30000 grid of 225 distinct tile items sharing one coded tile",
         [&] {
             test::HeifFile f{227, {}};
             std::vector<std::uint16_t> tiles;
             for (std::uint16_t id = 1; id <= 225; ++id) {
                 HeifItem t = hidden(coded(id, big_tile, 2000));
                 if (id > 1) t.data_of = 1;
                 f.items.push_back(t);
                 tiles.push_back(id);
             }
             f.items.push_back(
                 hidden(derived(226, "grid", tiles, test::grid_data(15, 15, 30000, 30000), 30000)));
             f.items.push_back(derived(227, "iden", {226}, {}, 512));
             return f;
         },
         canvas_30000},
        // Controls.
        {"a phone's grid of 512 x 512 tiles",
         [&] {
             test::HeifFile f{49, {}};
             std::vector<std::uint16_t> tiles;
             for (std::uint16_t id = 1; id <= 48; ++id) {
                 HeifItem t = hidden(coded(id, tile, 512));
                 if (id > 1) t.data_of = 1;
                 f.items.push_back(t);
                 tiles.push_back(id);
             }
             f.items.push_back(derived(49, "grid", tiles, test::grid_data(8, 6, 4032, 3024), 0));
             f.items.back().ispe_width = 4032;
             f.items.back().ispe_height = 3024;
             return f;
         },
         "", 4032, 3024, 512 * 1024},
        {"an odd size, cropped by a conformance window",
         [&] {
             // As libheif itself stores it: an even picture, padded further
             // to whole coding blocks by the encoder, on a canvas of one tile.
             test::HeicSpec even;
             even.width = 1002;
             even.height = 752;
             HeifItem t = hidden(coded(1, test::encode_picture(even), 1002));
             t.ispe_height = 752;
             HeifItem grid = derived(2, "grid", {1}, test::grid_data(1, 1, 1001, 751), 0);
             grid.ispe_width = 1001;
             grid.ispe_height = 751;
             return test::HeifFile{2, {t, grid}};
         },
         "", 1001, 751, 256 * 1024},
        {"a 10-bit photo",
         [&] {
             test::HeicSpec hdr;
             hdr.width = 1024;
             hdr.height = 768;
             hdr.bit_depth = 10;
             return test::HeifFile{1, {coded(1, test::encode_picture(hdr), 0)}};
         },
         "", 1024, 768, 256 * 1024},
        {"a sound primary with a sound alpha item",
         [&] {
             HeifItem alpha = hidden(coded(2, mono, 512));
             alpha.alpha_of = 1;
             return test::HeifFile{1, {coded(1, tile, 512), alpha}};
         },
         "", 512, 512, 256 * 1024},
        {"a 16000 x 4000 panorama of 512 x 512 tiles",
         [&] {
             test::HeifFile f{257, {}};
             std::vector<std::uint16_t> tiles;
             for (std::uint16_t id = 1; id <= 256; ++id) {
                 HeifItem t = hidden(coded(id, tile, 512));
                 if (id > 1) t.data_of = 1;
                 f.items.push_back(t);
                 tiles.push_back(id);
             }
             f.items.push_back(derived(257, "grid", tiles, test::grid_data(32, 8, 16000, 4000), 0));
             f.items.back().ispe_width = 16000;
             f.items.back().ispe_height = 4000;
             return f;
         },
         "", 16000, 4000, 2 * 1024 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::HeifFile f = c.file();
        // Items given no size of their own are sized as their pictures are.
        for (HeifItem& item : f.items)
            if (item.type == "hvc1" && item.ispe_width == 0) {
                item.ispe_width = c.width;
                item.ispe_height = c.height;
            }
        test::write_heif_file(dir / "IMG.HEIC", f);
        const ChildReport r = convert_in_child(dir / "IMG.HEIC", dir / "IMG.JPG", 4 * c.bound_kib);
        ASSERT_FALSE(r.killed) << "the conversion grew past " << 4 * c.bound_kib
                               << " KiB or ran for a minute";
        EXPECT_EQ(r.error, c.error);
        EXPECT_LT(r.peak_kib - r.rss_before_kib, c.bound_kib)
            << "peak " << r.peak_kib << " KiB from " << r.rss_before_kib << " KiB";
        RecordProperty(std::string(c.name) + ": peak growth KiB",
                       std::to_string(r.peak_kib - r.rss_before_kib));
        if (c.error.empty()) {
            const test::DecodedJpeg jpeg = test::decode_jpeg(dir / "IMG.JPG");
            EXPECT_EQ(jpeg.picture.width, int(c.width));
            EXPECT_EQ(jpeg.picture.height, int(c.height));
        } else {
            expect_nothing_left(dir / "IMG.JPG");
        }
        fsys::remove(dir / "IMG.JPG");
    }
}

}  // namespace
}  // namespace kv
