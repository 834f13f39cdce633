#include "assets/serve.h"

#include <algorithm>

#include "lib/log/log.h"

namespace kv::assets {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        unsigned min = 0;
        unsigned cp = 0;
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2, cp = c & 0x1Fu, min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3, cp = c & 0x0Fu, min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4, cp = c & 0x07u, min = 0x10000;
        }
        std::size_t j = 1;
        if (len != 0) {
            for (; j < len && i + j < s.size(); ++j) {
                auto d = static_cast<unsigned char>(s[i + j]);
                // The second byte's range depends on the lead byte: this
                // rules out overlong forms, surrogates and values past
                // U+10FFFF at the first byte that shows them.
                unsigned char lo = 0x80, hi = 0xBF;
                if (j == 1) {
                    if (c == 0xE0) lo = 0xA0;
                    if (c == 0xED) hi = 0x9F;
                    if (c == 0xF0) lo = 0x90;
                    if (c == 0xF4) hi = 0x8F;
                }
                if (d < lo || d > hi) break;
                cp = (cp << 6) | (d & 0x3Fu);
            }
        }
        if (len != 0 && j == len && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            // One replacement per maximal invalid prefix, as the usual lossy
            // conversions do.
            out += kReplacement;
            i += (len == 0) ? 1 : std::max<std::size_t>(1, j);
        }
    }
    return out;
}

std::string percent_decode_lossy(std::string_view s) {
    std::string bytes;
    bytes.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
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
    return utf8_lossy(bytes);
}

std::string path_to_key(std::string_view path) {
    std::string key;
    std::size_t i = 0;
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
        {".html", "text/html"},        {".htm", "text/html"},
        {".js", "text/javascript"},    {".mjs", "text/javascript"},
        {".css", "text/css"},          {".woff2", "font/woff2"},
        {".woff", "font/woff"},        {".ttf", "font/ttf"},
        {".png", "image/png"},         {".svg", "image/svg+xml"},
        {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
        {".webp", "image/webp"},       {".ico", "image/x-icon"},
        {".json", "application/json"}, {".txt", "text/plain"},
    };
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
    for (std::size_t n = 0; n < std::size(candidates); ++n) {
        key = path_to_key(candidates[n]);
        body = table.lookup(key);
        if (body) break;
        if (n + 1 < std::size(candidates))
            log::debug("kestrovan_lib::assets", "asset not found, trying the next candidate",
                       {log::f("path", candidates[n]), log::f("next", candidates[n + 1])});
    }

    ServedFile out;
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
    out.body = ends_with(key, ".html") ? utf8_lossy(*body) : std::move(*body);
    return out;
}

}  // namespace kv::assets
