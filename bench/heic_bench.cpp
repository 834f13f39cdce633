// heic_bench WORKDIR [PHOTOS]: makes PHOTOS (default 16) 12-megapixel HEIC
// photos (4032x3024) with libheif's encoder in WORKDIR (kept for later runs),
// then converts them to JPEG at the transfer's quality three ways and prints
// one JSON line with the rates in photos per second:
//   - one at a time through the program's converter (a converter process
//     for each photo, as a transfer runs it),
//   - across all cores (one conversion per core at once, as a transfer runs
//     them),
//   - one at a time with `heif-convert -q 94` (Debian's libheif-examples).
#include <fmt/format.h>
#include <libheif/heif.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "codec/converter_process.h"
#include "transfer/run.h"

// Makes the input photos that are missing, then times three passes over the same list of inputs.
// The making and the all-cores pass both share work through an atomic index from which the threads
// draw the next photo. convert() serves the warm-up and the first two passes, run_heif_convert()
// the third. A failed photo or a failed one-at-a-time conversion ends the program with 1, while a
// failing heif-convert only turns its two figures into null.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Photos already in WORKDIR are reused by name alone, so a changed size takes effect only in a
// fresh WORKDIR. The JSON's megapixels come from here too: 4032 * 3024 / 1e6 prints as 12.2.
constexpr int kWidth = 4032;
constexpr int kHeight = 3024;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A picture with gradients and fine noise, so the encoder and decoder do the
// work a camera photo gives them.
bool write_photo(const fs::path& path, unsigned seed) {
    heif_image* image = nullptr;
    if (heif_image_create(kWidth, kHeight, heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                          &image)
            .code != heif_error_Ok)
        return false;
    heif_image_add_plane(image, heif_channel_interleaved, kWidth, kHeight, 8);
    int stride = 0;
    std::uint8_t* p = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    // The noise depends on the seed alone, so a given photo number gets the same pixels whichever
    // thread makes it.
    std::uint32_t x = seed * 2654435761u + 1;
    for (int row = 0; row < kHeight; ++row) {
        // libheif may pad its rows, so each row starts at a multiple of the stride, not of 3 *
        // kWidth.
        std::uint8_t* line = p + static_cast<std::ptrdiff_t>(row) * stride;
        for (int col = 0; col < kWidth; ++col) {
            x = x * 1664525u + 1013904223u;
            // The top four bits give a noise of 0 to 15.
            const int noise = static_cast<int>(x >> 28);
            // The gradient reaches 254 at the right edge, so noise can carry it past 255 and the
            // mask wraps it: 254 + 15 = 269 becomes 13.
            line[3 * col + 0] = static_cast<std::uint8_t>((col * 255 / kWidth + noise) & 0xFF);
            line[3 * col + 1] = static_cast<std::uint8_t>((row * 255 / kHeight + noise) & 0xFF);
            // Blue has no noise: it forms diagonal bands 16 pixels wide, which the seed shifts so
            // that photos differ.
            line[3 * col + 2] =
                static_cast<std::uint8_t>(((col + row + static_cast<int>(seed) * 97) / 16) & 0xFF);
        }
    }
    heif_context* ctx = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    bool ok = heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code ==
              heif_error_Ok;
    // From here a failure is carried in ok instead of returning, so that the context and the image
    // are released on both paths.
    if (ok) {
        heif_encoder_set_lossy_quality(encoder, 85);
        ok = heif_context_encode_image(ctx, image, encoder, nullptr, nullptr).code == heif_error_Ok;
        heif_encoder_release(encoder);
    }
    // main() takes an existing file for a finished photo. Writing under another name and renaming
    // at the end means an interrupted run leaves a .part file, which the next run does not mistake
    // for one.
    const fs::path part = path.string() + ".part";
    if (ok) ok = heif_context_write_to_file(ctx, part.c_str()).code == heif_error_Ok;
    heif_context_free(ctx);
    heif_image_release(image);
    std::error_code ec;
    if (ok) fs::rename(part, path, ec);
    return ok && !ec;
}

bool run_heif_convert(const fs::path& in, const fs::path& out) {
    const std::string q = "94";
    // Named strings keep the bytes that argv points to alive until the spawn call is done.
    const std::string in_s = in.string();
    const std::string out_s = out.string();
    std::vector<char*> argv = {const_cast<char*>("heif-convert"), const_cast<char*>("-q"),
                               const_cast<char*>(q.c_str()), const_cast<char*>(in_s.c_str()),
                               const_cast<char*>(out_s.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The first 1 is standard output, the second the open flag for writing only (O_WRONLY on
    // Linux). The tool's messages would otherwise mix with the JSON line.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 1, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "heif-convert", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    // Waits for the child, so the caller's clock covers the whole conversion and no zombie is left
    // behind.
    if (::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// As a transfer converts: in a converter process of its own.
kv::Expected<std::uint64_t, kv::ConvertError> convert(const fs::path& in, const fs::path& out) {
    kv::ConverterProcessOptions options;
    options.program = KV_CONVERTER_BIN;
    return kv::convert_heic_in_process(in, out, kv::kTransferJpegQuality, options);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: heic_bench WORKDIR [PHOTOS]\n");
        return 2;
    }
    const fs::path work = argv[1];
    // At least one photo is made even for 0 or text that is not a number, so inputs[0], used for
    // the warm-up, exists.
    const int photos = argc == 3 ? std::max(1, std::atoi(argv[2])) : 16;
    // hardware_concurrency() may return 0 when the count is unknown; without the minimum no thread
    // would start and no photo would be made.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::error_code ec;
    fs::create_directories(work / "out", ec);

    std::vector<fs::path> inputs;
    for (int i = 0; i < photos; ++i) inputs.push_back(work / fmt::format("IMG_{:04}.HEIC", i));
    {
        std::atomic<std::size_t> next{0};
        std::atomic<bool> failed{false};
        std::vector<std::thread> makers;
        for (unsigned t = 0; t < cores; ++t)
            makers.emplace_back([&] {
                // Each index goes to one thread, so no two threads write the same photo. The index
                // is also the seed, which ties a photo's content to its name.
                for (std::size_t i; (i = next.fetch_add(1)) < inputs.size();)
                    if (!fs::exists(inputs[i]) && !write_photo(inputs[i], static_cast<unsigned>(i)))
                        failed = true;
            });
        for (auto& m : makers) m.join();
        if (failed) {
            std::fprintf(stderr, "heic_bench: libheif could not encode the photos\n");
            return 1;
        }
    }
    const auto out_path = [&](const std::string& side, std::size_t i) {
        // The side is part of the name, so the passes do not overwrite each other's results, and
        // parallel conversions each have a file of their own, such as all-3.jpg.
        return work / "out" / fmt::format("{}-{}.jpg", side, i);
    };

    // Warm the page cache and the codec once.
    (void)convert(inputs[0], out_path("warm", 0));

    auto start = Clock::now();
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        auto r = convert(inputs[i], out_path("one", i));
        if (!r) {
            std::fprintf(stderr, "heic_bench: %s\n", r.error().display().c_str());
            return 1;
        }
    }
    const double one_s = seconds_since(start);

    // This span includes starting and joining the threads.
    start = Clock::now();
    {
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> workers;
        for (unsigned t = 0; t < cores; ++t)
            workers.emplace_back([&] {
                for (std::size_t i; (i = next.fetch_add(1)) < inputs.size();)
                    (void)convert(inputs[i], out_path("all", i));
            });
        for (auto& w : workers) w.join();
    }
    const double all_s = seconds_since(start);

    start = Clock::now();
    bool tool_ok = true;
    // Stops at the first failure; tool_s then covers only part of the photos, which is why it is
    // not used unless tool_ok holds.
    for (std::size_t i = 0; i < inputs.size() && tool_ok; ++i)
        tool_ok = run_heif_convert(inputs[i], out_path("heif-convert", i));
    const double tool_s = seconds_since(start);

    const double n = static_cast<double>(inputs.size());
    // With 16 photos, 8 s one at a time and 2 s on all cores, this prints rates of 2.00 and 8.00
    // and a speedup of 4.00. The last ratio is above 1 when the program's converter beats
    // heif-convert. The formatted strings are temporaries that live until printf returns.
    std::printf(
        "{\"photos\":%d,\"megapixels\":%.1f,\"cores\":%u,\"one_at_a_time_per_s\":%.2f,"
        "\"all_cores_per_s\":%.2f,\"all_cores_speedup\":%.2f,\"heif_convert_per_s\":%s,"
        "\"one_at_a_time_vs_heif_convert\":%s}\n",
        photos, kWidth * kHeight / 1e6, cores, n / one_s, n / all_s, one_s / all_s,
        tool_ok ? fmt::format("{:.2f}", n / tool_s).c_str() : "null",
        tool_ok ? fmt::format("{:.2f}", tool_s / one_s).c_str() : "null");
    return 0;
}
