// The page files compiled into the program: generated from the built page by
// tools/page/gen_assets.mjs (or from the fixture page in builds without the
// page). Keys are sorted by their bytes; each entry is one brotli stream.
//
// Threads: constants, readable from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace kv::assets {

struct EmbeddedEntry {
    std::string_view key;
    const unsigned char* stored;
    std::size_t stored_size;
    std::size_t plain_size;
};

std::span<const EmbeddedEntry> embedded_entries();
// "'sha256-<base64>'" of each script's plain bytes, in key order.
std::span<const std::string_view> embedded_script_hashes();

}  // namespace kv::assets
