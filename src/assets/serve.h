// How a request of the web view for a page file is answered: the request's
// path is decoded and turned into a key, missing keys fall back to the entry
// page, and every answer names its content type and allows only the page's
// own origin. A pure function over the table, so it is tested without a
// web view.
//
// Threads: any.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assets/asset_table.h"

namespace kv::assets {

inline constexpr std::string_view kPageOrigin = "kestrovan://localhost";

struct ServedFile {
    int status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string key;  // the key that answered; empty for a 500
};

// Percent-decodes `s`; a "%" not followed by two hex digits stays as it is.
// Invalid UTF-8 in the result becomes U+FFFD.
std::string percent_decode_lossy(std::string_view s);
// The key of a decoded path: separators "/" or "\", empty and "." parts
// dropped, ".." kept as it is, a leading "/".
std::string path_to_key(std::string_view path);
std::string content_type_for(std::string_view key);

ServedFile serve_asset(const AssetTable& table, std::string_view request_path);

}  // namespace kv::assets
