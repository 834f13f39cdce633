/*
 * Serves the page's files out of a sorted table of brotli streams. A look-up finds the entry by
 * binary search and passes its stored bytes to brotli_decompress, which hands back a fresh string
 * owned by the caller. The table holds only spans, so the entries and hashes behind them must
 * outlive it.
 */
#include "assets/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>

namespace kv::assets {

std::optional<std::string> brotli_decompress(std::span<const unsigned char> stored) {
    std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> dec(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
    if (!dec) return std::nullopt;
    std::string out;
    // Only a first guess at the size; the string grows as output arrives.
    out.reserve(stored.size());
    constexpr std::size_t kChunk = 4096;
    unsigned char in_buf[kChunk];
    unsigned char out_buf[kChunk];
    std::size_t pos = 0;
    std::size_t avail_in = 0;
    const unsigned char* next_in = in_buf;
    for (;;) {
        // Refill only once the decoder has used up the buffer, since next_in points into it and an
        // earlier copy would overwrite unread bytes. A stream of 10,000 bytes arrives as 4,096,
        // 4,096 and 1,808.
        if (avail_in == 0 && pos < stored.size()) {
            avail_in = std::min(kChunk, stored.size() - pos);
            std::copy_n(stored.data() + pos, avail_in, in_buf);
            pos += avail_in;
            next_in = in_buf;
        }
        // The output buffer is offered empty on every round, so the bytes written are kChunk minus
        // what is left. When the decoder wants more room, the loop simply comes round again.
        std::size_t avail_out = kChunk;
        unsigned char* next_out = out_buf;
        auto rc = BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in, &avail_out,
                                                &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(out_buf), kChunk - avail_out);
        if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
            // Bytes after the end of the stream mean the entry is not what
            // the generator wrote.
            if (avail_in != 0 || pos != stored.size()) return std::nullopt;
            return out;
        }
        if (rc == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
        if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && avail_in == 0 &&
            pos == stored.size())
            return std::nullopt;  // truncated
    }
}

SortedAssetTable::SortedAssetTable(std::span<const EmbeddedEntry> entries,
                                   std::span<const std::string_view> hashes)
    : entries_(entries), hashes_(hashes) {}

std::optional<std::string> SortedAssetTable::lookup(std::string_view key) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const EmbeddedEntry& e, std::string_view k) { return e.key < k; });
    // The search may stop at the next greater key, so equality is checked before the entry is
    // used.
    if (it == entries_.end() || it->key != key) return std::nullopt;
    return brotli_decompress({it->stored, it->stored_size});
}

// The views refer to the entries' own key text and follow the table's order.
std::vector<std::string_view> SortedAssetTable::keys() const {
    std::vector<std::string_view> out;
    for (const auto& e : entries_) out.push_back(e.key);
    return out;
}

std::span<const std::string_view> SortedAssetTable::script_hashes() const {
    return hashes_;
}

std::unique_ptr<AssetTable> embedded_asset_table() {
    return std::make_unique<SortedAssetTable>(embedded_entries(), embedded_script_hashes());
}

}  // namespace kv::assets
