// heic_photos DIR COUNT WIDTH HEIGHT [PREFIX] [--photo-bytes N]: writes
// COUNT HEIC photos of WIDTH x HEIGHT into DIR (PREFIX_0000.HEIC, ...; files
// already there are kept), laid out as phones write them: a grid of 512x512
// tiles, each coded on its own by libheif's encoder, on a canvas the tiles
// cover. The picture has smooth gradients, soft shapes and sensor-like noise,
// so the HEVC streams cost the decoder what a camera's do. Encoding is slow
// (about a second of processor time a tile), so a photo has at most
// `kDistinctTiles` coded tiles that its grid names in turn: the decoder still
// decodes every place of the grid, as it would distinct tiles.
//
// --photo-bytes N makes big files, as a camera set to its finest quality
// writes: strong noise in every channel, every place of the grid an item of
// its own with its own copy of its tile's stream (so the file holds, and the
// decoder reads, as many bytes as it decodes), and the encoder's quality
// chosen from trial tiles so that a photo comes to about N bytes. Without it
// the files are exactly those of before. Not a test: the conversion
// benchmark's photos.
#include <libheif/heif.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "codec/fixtures/image_fixtures.h"

namespace {

namespace fs = std::filesystem;
using kv::test::Bytes;
using kv::test::join;
using kv::test::make_box;
using kv::test::put_be;

constexpr int kTile = 512;
constexpr std::uint32_t kDistinctTiles = 32;

struct Photo {
    int width = 0;
    int height = 0;
    unsigned seed = 0;
    // 0: the fine, grey noise of the default photos. Otherwise the largest
    // swing of an independent noise in each channel, as a sensor at a high
    // ISO gives: it is what makes a camera's finest files big.
    int noise = 0;
    int quality = 70;
    // Every place of the grid its own item and its own copy of the stream.
    bool own_copies = false;
};

// One pixel of the whole picture at (x, y).
void pixel(const Photo& photo, int x, int y, std::uint32_t& noise_state, std::uint8_t* rgb) {
    const double u = double(x) / photo.width;
    const double v = double(y) / photo.height;
    const double s = photo.seed * 0.37;
    // A sky-to-ground gradient, two soft round shapes and fine texture.
    const double shape1 = std::exp(-((u - 0.3 - 0.1 * std::sin(s)) * (u - 0.3 - 0.1 * std::sin(s)) +
                                     (v - 0.4) * (v - 0.4)) *
                                   30.0);
    const double shape2 =
        std::exp(-((u - 0.7) * (u - 0.7) + (v - 0.6 - 0.1 * std::cos(s)) * (v - 0.6 - 0.1 * std::cos(s))) *
                 12.0);
    const double texture = 12.0 * std::sin(x * 0.05 + s) * std::cos(y * 0.031 - s);
    noise_state = noise_state * 1664525u + 1013904223u;
    const double noise = double(int(noise_state >> 28) - 8) * 0.9;
    const double base[3] = {90 + 110 * v, 120 + 60 * u, 200 - 120 * v};
    const double add[3] = {140 * shape1 - 40 * shape2, 30 * shape1 + 90 * shape2,
                           -80 * shape1 + 20 * shape2};
    if (photo.noise == 0) {
        for (int c = 0; c < 3; ++c)
            rgb[c] = std::uint8_t(std::clamp(base[c] + add[c] + texture + noise, 0.0, 255.0));
        return;
    }
    for (int c = 0; c < 3; ++c) {
        noise_state = noise_state * 1664525u + 1013904223u;
        const double own = (double(noise_state >> 24) - 127.5) / 127.5 * photo.noise;
        rgb[c] = std::uint8_t(std::clamp(base[c] + add[c] + texture + own, 0.0, 255.0));
    }
}

heif_error write_bytes(heif_context*, const void* data, size_t size, void* userdata) {
    auto* out = static_cast<Bytes*>(userdata);
    const auto* p = static_cast<const std::uint8_t*>(data);
    out->insert(out->end(), p, p + size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

void check(heif_error e, const char* what) {
    if (e.code != heif_error_Ok) throw std::runtime_error(std::string(what) + ": " + e.message);
}

// A one-picture HEIF file of the tile at column `tx`, row `ty`.
Bytes encode_tile(const Photo& photo, int tx, int ty) {
    heif_image* image = nullptr;
    check(heif_image_create(kTile, kTile, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image),
          "image");
    check(heif_image_add_plane(image, heif_channel_interleaved, kTile, kTile, 8), "plane");
    int stride = 0;
    std::uint8_t* p = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    std::uint32_t noise = photo.seed * 2654435761u + std::uint32_t(ty * 4099 + tx) * 40503u + 1;
    for (int row = 0; row < kTile; ++row)
        for (int col = 0; col < kTile; ++col)
            pixel(photo, tx * kTile + col, ty * kTile + row, noise,
                  p + std::ptrdiff_t(row) * stride + 3 * col);
    heif_context* ctx = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    Bytes file;
    try {
        check(heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder),
              "encoder");
        heif_encoder_set_lossy_quality(encoder, photo.quality);
        check(heif_context_encode_image(ctx, image, encoder, nullptr, nullptr), "encode");
        heif_writer writer{1, write_bytes};
        check(heif_context_write(ctx, &writer, &file), "write");
    } catch (...) {
        if (encoder) heif_encoder_release(encoder);
        heif_context_free(ctx);
        heif_image_release(image);
        throw;
    }
    heif_encoder_release(encoder);
    heif_context_free(ctx);
    heif_image_release(image);
    return file;
}

void write_photo(const fs::path& path, const Photo& photo) {
    const int columns = (photo.width + kTile - 1) / kTile;
    const int rows = (photo.height + kTile - 1) / kTile;
    if (columns > 256 || rows > 256) throw std::runtime_error("too many tiles for a grid");
    // Each place of the grid names one of the coded tiles.
    const std::uint32_t places = std::uint32_t(columns * rows);
    const std::uint32_t tiles = std::min(places, kDistinctTiles);
    // The items that hold a stream: the coded tiles, or one for each place.
    const std::uint32_t items = photo.own_copies ? places : tiles;
    const std::uint16_t grid_id = std::uint16_t(items + 1);

    Bytes config;  // every tile has the same size and settings: one hvcC for all
    std::vector<Bytes> coded;
    for (std::uint32_t i = 0; i < tiles; ++i) {
        auto [c, data] =
            kv::test::coded_tile(encode_tile(photo, int(i) % columns, int(i) / columns));
        if (config.empty()) config = std::move(c);
        coded.push_back(std::move(data));
    }

    Bytes grid = {0, 0, std::uint8_t(rows - 1), std::uint8_t(columns - 1)};
    put_be(grid, std::uint32_t(photo.width), 2);
    put_be(grid, std::uint32_t(photo.height), 2);

    auto infe = [](std::uint16_t id, const char* type, std::uint16_t flags) {
        Bytes b = {2, 0};
        put_be(b, flags, 2);
        put_be(b, id, 2);
        put_be(b, 0, 2);
        b.insert(b.end(), type, type + 4);
        b.push_back(0);
        return make_box("infe", b);
    };
    Bytes iinf_body = {0, 0, 0, 0};
    put_be(iinf_body, items + 1, 2);
    for (std::uint32_t i = 1; i <= items; ++i) {
        const Bytes e = infe(std::uint16_t(i), "hvc1", 1 /* hidden */);
        iinf_body.insert(iinf_body.end(), e.begin(), e.end());
    }
    const Bytes grid_infe = infe(grid_id, "grid", 0);
    iinf_body.insert(iinf_body.end(), grid_infe.begin(), grid_infe.end());
    const Bytes iinf = make_box("iinf", iinf_body);

    Bytes dimg;
    put_be(dimg, grid_id, 2);
    put_be(dimg, places, 2);
    for (std::uint32_t p = 0; p < places; ++p) put_be(dimg, p % items + 1, 2);
    const Bytes iref = make_box("iref", join({{0, 0, 0, 0}, make_box("dimg", dimg)}));

    auto ispe = [](std::uint32_t w, std::uint32_t h) {
        Bytes b = {0, 0, 0, 0};
        put_be(b, w, 4);
        put_be(b, h, 4);
        return make_box("ispe", b);
    };
    const Bytes ipco = make_box(
        "ipco", join({config, ispe(kTile, kTile),
                      ispe(std::uint32_t(photo.width), std::uint32_t(photo.height))}));
    Bytes ipma_body = {0, 0, 0, 0};
    put_be(ipma_body, items + 1, 4);
    for (std::uint32_t i = 1; i <= items; ++i) {
        put_be(ipma_body, i, 2);
        ipma_body.insert(ipma_body.end(), {2, 0x81, 2});  // hvcC (essential), tile ispe
    }
    put_be(ipma_body, grid_id, 2);
    ipma_body.insert(ipma_body.end(), {1, 3});  // the canvas's ispe
    const Bytes iprp = make_box("iprp", join({ipco, make_box("ipma", ipma_body)}));
    const Bytes idat = make_box("idat", grid);
    const Bytes hdlr = make_box("hdlr", {0, 0, 0, 0, 0, 0, 0, 0, 'p', 'i', 'c', 't', 0,
                                         0, 0, 0, 0, 0, 0, 0, 0, 0,   0,   0,   0});
    Bytes pitm_body = {0, 0, 0, 0};
    put_be(pitm_body, grid_id, 2);
    const Bytes pitm = make_box("pitm", pitm_body);
    const Bytes ftyp =
        make_box("ftyp", {'h', 'e', 'i', 'c', 0, 0, 0, 0, 'm', 'i', 'f', '1', 'h', 'e', 'i', 'c'});

    // iloc version 1, 4-byte offsets and lengths, no base offset: the tiles
    // one after another in mdat, the grid in idat.
    auto iloc_with = [&](std::uint32_t mdat_data_at) {
        Bytes b = {1, 0, 0, 0, 0x44, 0x00};
        put_be(b, items + 1, 2);
        std::uint32_t at = mdat_data_at;
        for (std::uint32_t i = 1; i <= items; ++i) {
            const Bytes& data = coded[(i - 1) % tiles];
            put_be(b, i, 2);
            put_be(b, 0, 2);  // from the file
            put_be(b, 0, 2);  // this file
            put_be(b, 1, 2);  // one extent
            put_be(b, at, 4);
            put_be(b, data.size(), 4);
            at += std::uint32_t(data.size());
        }
        put_be(b, grid_id, 2);
        put_be(b, 1, 2);  // from idat
        put_be(b, 0, 2);
        put_be(b, 1, 2);
        put_be(b, 0, 4);
        put_be(b, grid.size(), 4);
        return make_box("iloc", b);
    };
    auto meta_with = [&](std::uint32_t at) {
        return make_box("meta",
                        join({{0, 0, 0, 0}, hdlr, pitm, iloc_with(at), iinf, iref, iprp, idat}));
    };
    Bytes mdat_body;
    for (std::uint32_t i = 0; i < items; ++i)
        mdat_body.insert(mdat_body.end(), coded[i % tiles].begin(), coded[i % tiles].end());
    const std::size_t mdat_at = ftyp.size() + meta_with(0).size();
    const Bytes file =
        join({ftyp, meta_with(std::uint32_t(mdat_at + 8)), make_box("mdat", mdat_body)});

    const fs::path part = path.string() + ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
        if (!out) throw std::runtime_error("cannot write " + part.string());
    }
    fs::rename(part, path);
}

// The noise of the big files: about what a phone's sensor shows at ISO 800.
constexpr int kFineQualityNoise = 20;

// The bytes of the photo's coded streams at `quality`, judged from a few
// trial tiles spread over the picture.
std::uint64_t trial_bytes(Photo photo, int quality) {
    photo.quality = quality;
    const int columns = (photo.width + kTile - 1) / kTile;
    const int rows = (photo.height + kTile - 1) / kTile;
    const int spots[3][2] = {{0, 0}, {columns / 2, rows / 2}, {columns - 1, rows / 3}};
    std::uint64_t bytes = 0;
    for (const auto& spot : spots)
        bytes += kv::test::coded_tile(encode_tile(photo, spot[0], spot[1])).second.size();
    return bytes * std::uint64_t(columns) * std::uint64_t(rows) / std::size(spots);
}

// The lowest quality whose photo comes to `target` bytes or more (the
// highest if none does).
int quality_for(const Photo& photo, std::uint64_t target) {
    int lo = 1, hi = 100;
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (trial_bytes(photo, mid) >= target)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args;
    std::uint64_t photo_bytes = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--photo-bytes" && i + 1 < argc)
            photo_bytes = std::strtoull(argv[++i], nullptr, 10);
        else
            args.push_back(arg);
    }
    if (args.size() < 4 || args.size() > 5) {
        std::fprintf(stderr,
                     "usage: heic_photos DIR COUNT WIDTH HEIGHT [PREFIX] [--photo-bytes N]\n");
        return 2;
    }
    const fs::path dir = args[0];
    const int count = std::atoi(args[1].c_str());
    Photo shape;
    shape.width = std::atoi(args[2].c_str());
    shape.height = std::atoi(args[3].c_str());
    const std::string prefix = args.size() == 5 ? args[4] : "IMG";
    if (count <= 0 || shape.width <= 0 || shape.height <= 0) {
        std::fprintf(stderr, "heic_photos: COUNT, WIDTH and HEIGHT must be positive\n");
        return 2;
    }
    fs::create_directories(dir);
    if (photo_bytes) {
        shape.noise = kFineQualityNoise;
        shape.own_copies = true;
        bool missing = false;
        for (int i = 0; i < count && !missing; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "%s_%04d.HEIC", prefix.c_str(), i);
            missing = !fs::exists(dir / name);
        }
        // Only when a photo is still to be made: the trials take a while.
        if (missing) {
            Photo trial = shape;
            trial.seed = unsigned(shape.width);
            shape.quality = quality_for(trial, photo_bytes);
            std::fprintf(stderr, "heic_photos: %dx%d at quality %d: about %llu bytes a photo\n",
                         shape.width, shape.height, shape.quality,
                         static_cast<unsigned long long>(trial_bytes(trial, shape.quality)));
        }
    }
    // The encoder runs several threads of its own: half the cores' worth of
    // photos at once keeps the computer usable.
    const unsigned makers = std::max(1u, std::thread::hardware_concurrency() / 2);
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < makers; ++t)
        threads.emplace_back([&] {
            for (int i; (i = next.fetch_add(1)) < count && !failed;) {
                char name[64];
                std::snprintf(name, sizeof name, "%s_%04d.HEIC", prefix.c_str(), i);
                const fs::path path = dir / name;
                if (fs::exists(path)) continue;
                Photo photo = shape;
                photo.seed = unsigned(i) * 7919u + unsigned(shape.width);
                try {
                    write_photo(path, photo);
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "heic_photos: %s: %s\n", path.c_str(), e.what());
                    failed = true;
                }
            }
        });
    for (auto& t : threads) t.join();
    return failed ? 1 : 0;
}
