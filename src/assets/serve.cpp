/*
 * Answers a page request by turning its path into a key and trying that key, then its fallbacks,
 * against the asset table. serve_asset decodes the path and builds the candidates, path_to_key
 * normalizes each one just before its lookup, and content_type_for judges the key that hit, not
 * the path that was asked for. Decoding comes before splitting, so an encoded separator such as
 * %2F divides parts like a plain one.
 */
#include "assets/serve.h"

#include <algorithm>

#include "core/utf8.h"
#include "lib/log/log.h"

namespace kv::assets {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string percent_decode_lossy(std::string_view s) {
    std::string bytes;
    bytes.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Two characters must follow the "%": in "%41" i + 2 is 2, below the size 3, and the
        // result is "A"; in "%4" it equals the size, so the "%" is copied unchanged.
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]);
            int lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        bytes += s[i];
    }
    return lossy_utf8(bytes);
}

std::string path_to_key(std::string_view path) {
    std::string key;
    std::size_t i = 0;
    // i equals the size after a trailing separator or for an empty path; that last part is empty
    // and dropped. "a//./b\c" becomes "/a/b/c".
    while (i <= path.size()) {
        std::size_t j = path.find_first_of("/\\", i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        if (!part.empty() && part != ".") {
            key += '/';
            key += part;
        }
        i = j + 1;
    }
    return key.empty() ? "/" : key;
}

std::string content_type_for(std::string_view key) {
    struct Type {
        std::string_view ext;
        std::string_view type;
    };
    static constexpr Type kTypes[] = {
        {".html", "text/html"},      {".htm", "text/html"},    {".js", "text/javascript"},
        {".mjs", "text/javascript"}, {".css", "text/css"},     {".woff2", "font/woff2"},
        {".woff", "font/woff"},      {".ttf", "font/ttf"},     {".png", "image/png"},
        {".svg", "image/svg+xml"},   {".jpg", "image/jpeg"},   {".jpeg", "image/jpeg"},
        {".webp", "image/webp"},     {".ico", "image/x-icon"}, {".json", "application/json"},
        {".txt", "text/plain"},
    };
    // The dot belongs to the suffix, so "a.mjs" does not match ".js" and the order of the rows
    // does not matter. Case counts: "A.PNG" gets the general type.
    for (const auto& t : kTypes)
        if (ends_with(key, t.ext)) return std::string(t.type);
    return "application/octet-stream";
}

ServedFile serve_asset(const AssetTable& table, std::string_view request_path) {
    // 1. One trailing "/" off, then decoded.
    if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
    std::string path = percent_decode_lossy(request_path);
    // 2.
    if (path.empty())
        path = "index.html";
    else if (path.front() == '/')
        path.erase(0, 1);

    // 3-4. The key, then the fallbacks.
    const std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
    std::optional<std::string> body;
    std::string key;
    // "/about/" is "about" by now and tries "/about", "/about.html", "/about/index.html" and
    // "/index.html", so an unknown path gets the entry page with status 200.
    for (std::size_t n = 0; n < std::size(candidates); ++n) {
        key = path_to_key(candidates[n]);
        body = table.lookup(key);
        if (body) break;
        if (n + 1 < std::size(candidates))
            log::debug("kestrovan_lib::assets", "asset not found, trying the next candidate",
                       {log::f("path", candidates[n]), log::f("next", candidates[n + 1])});
    }

    ServedFile out;
    // Set before the outcome is looked at, so the 500 carries it too.
    out.headers.emplace_back("Access-Control-Allow-Origin", std::string(kPageOrigin));
    if (!body) {
        // 5. Only a table without an entry page gets here.
        out.status = 500;
        out.content_type = "text/plain";
        out.body = "asset not found: " + path;
        return out;
    }
    out.key = key;
    out.content_type = content_type_for(key);
    // 6. Pages are text; a broken byte must not stop the page from loading.
    out.body = ends_with(key, ".html") ? lossy_utf8(*body) : std::move(*body);
    return out;
}

}  // namespace kv::assets
