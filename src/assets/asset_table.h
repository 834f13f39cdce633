// The page's files by key ("/index.html", "/assets/<name>-<hash>.<ext>").
// A look-up answers the file's plain bytes, or nothing when the key is not in
// the table or its stored bytes do not decompress. Nothing is cached: every
// look-up decompresses again, and the stored bytes are never copied.
//
// Threads: `lookup` may be called from any thread at once.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assets/embedded.h"

namespace kv::assets {

class AssetTable {
  public:
    virtual ~AssetTable() = default;
    virtual std::optional<std::string> lookup(std::string_view key) const = 0;
    virtual std::vector<std::string_view> keys() const = 0;
    virtual std::span<const std::string_view> script_hashes() const = 0;
};

// Decompresses one brotli stream through 4,096-byte buffers. Nothing for a
// stream that is corrupt, truncated or followed by further bytes.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> stored);

// A table over sorted entries it does not own (the program image's, or a
// test's).
class SortedAssetTable final : public AssetTable {
  public:
    SortedAssetTable(std::span<const EmbeddedEntry> entries,
                     std::span<const std::string_view> hashes);
    std::optional<std::string> lookup(std::string_view key) const override;
    std::vector<std::string_view> keys() const override;
    std::span<const std::string_view> script_hashes() const override;

  private:
    std::span<const EmbeddedEntry> entries_;
    std::span<const std::string_view> hashes_;
};

// The table compiled into the program.
std::unique_ptr<AssetTable> embedded_asset_table();

}  // namespace kv::assets
