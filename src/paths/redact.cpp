/*
 * Splits the path's native bytes at either slash, keeps the named parts and answers the last one,
 * marked with an ellipsis if anything stood before it.
 */
#include "paths/redact.h"

#include <cstdint>
#include <vector>

#include "core/utf8.h"

namespace kv {
namespace {

constexpr std::string_view kEllipsisSlash = "\xE2\x80\xA6/";
constexpr std::string_view kEmpty = "<empty>";

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

}  // namespace

static std::string redact_native(std::string_view path) {
    // Split by hand: std::filesystem::path::filename() answers "" for "a/b/"
    // and "." for "a/b/.", where the last named folder is wanted.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Runs one step past the end so that the last part is closed too: "/a/b/" yields "", "a", "b"
    // and "", of which "a" and "b" are kept.
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || is_separator(path[i])) {
            std::string_view part = path.substr(start, i - start);
            if (!part.empty() && part != ".") parts.push_back(part);
            start = i + 1;
        }
    }
    if (parts.empty()) return std::string(kEmpty);  // "", ".", a root alone
    const bool has_root = !path.empty() && is_separator(path[0]);
    // A final ".." names no folder, so "a/.." becomes the ellipsis, a slash and "<empty>".
    const std::string name = parts.back() == ".." ? std::string(kEmpty) : lossy_utf8(parts.back());
    if (parts.size() > 1 || has_root) return std::string(kEllipsisSlash) + name;
    return name;
}

std::string redact_path(const std::filesystem::path& path) {
    return redact_native(path.native());
}

}  // namespace kv
