#include "paths/redact.h"

#include <cstdint>
#include <vector>

namespace kv {
namespace {

constexpr std::string_view kEllipsisSlash = "\xE2\x80\xA6/";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kEmpty = "<empty>";

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

std::uint8_t byte_at(std::string_view s, std::size_t i) {
    return static_cast<std::uint8_t>(s[i]);
}

// Length of the valid UTF-8 sequence at `i`, or 0 with `bad` set to the length
// of the maximal invalid prefix to replace by one U+FFFD.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
    const std::uint8_t b0 = byte_at(s, i);
    bad = 1;
    if (b0 < 0x80) return 1;
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        const std::uint8_t b = byte_at(s, i + k);
        const std::uint8_t min = k == 1 ? lo : 0x80;
        const std::uint8_t max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) {
            bad = k;
            return 0;
        }
    }
    return len;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 1;
        const std::size_t n = valid_sequence(bytes, i, bad);
        if (n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out.append(kReplacement);
            i += bad;
        }
    }
    return out;
}

static std::string redact_native(std::string_view path) {
    // Split by hand: std::filesystem::path::filename() answers "" for "a/b/"
    // and "." for "a/b/.", where the last named folder is wanted.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || is_separator(path[i])) {
            std::string_view part = path.substr(start, i - start);
            if (!part.empty() && part != ".") parts.push_back(part);
            start = i + 1;
        }
    }
    if (parts.empty()) return std::string(kEmpty);  // "", ".", a root alone
    const bool has_root = !path.empty() && is_separator(path[0]);
    const std::string name = parts.back() == ".." ? std::string(kEmpty) : utf8_lossy(parts.back());
    if (parts.size() > 1 || has_root) return std::string(kEllipsisSlash) + name;
    return name;
}

std::string redact_path(const std::filesystem::path& path) {
    return redact_native(path.native());
}

}  // namespace kv
