/*
 * Turns one raw file name into a path segment that can be shown as text, and splits a whole remote
 * path back into raw names. Encoding works on a single name, so the caller joins the segments with
 * "/"; decoding splits at "/" first and only then resolves escapes.
 */
#include "device/ffi/storage/remote_path.h"

#include <fmt/format.h>

#include "platform/volumes/volume_text.h"

namespace kv {

namespace {

void put_escape(std::string& out, unsigned char b) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
}

}  // namespace

std::string encode_path_segment(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const Utf8Step s = utf8_step(name, i);
        // A literal "%" is escaped too, so that a file named "a%41" becomes "a%2541" and does not
        // decode to "aA".
        if (s.valid && name[i] != '%') {
            out.append(name.substr(i, s.length));
        } else {
            for (std::size_t k = 0; k < s.length; ++k)
                put_escape(out, static_cast<unsigned char>(name[i + k]));
        }
        i += s.length;
    }
    return out;
}

Expected<std::vector<std::string>, std::string> decode_remote_path(std::string_view remote) {
    std::vector<std::string> names;
    std::size_t i = 0;
    while (i <= remote.size()) {
        const auto slash = remote.find('/', i);
        const std::string_view seg =
            remote.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
        // One past the end stops the loop; a trailing "/" leaves `i` at the size, which gives one
        // last empty segment.
        i = slash == std::string_view::npos ? remote.size() + 1 : slash + 1;
        if (seg.empty()) continue;
        std::string name;
        name.reserve(seg.size());
        for (std::size_t k = 0; k < seg.size(); ++k) {
            if (seg[k] != '%') {
                name.push_back(seg[k]);
                continue;
            }
            const int h = k + 2 < seg.size() ? hex_value(seg[k + 1]) : -1;
            const int l = k + 2 < seg.size() ? hex_value(seg[k + 2]) : -1;
            if (h < 0 || l < 0)
                return fail(fmt::format("malformed escape in path segment \"{}\"", seg));
            // "%E9" gives 14 * 16 + 9 = 233, the raw byte 0xE9.
            const char c = static_cast<char>(h * 16 + l);
            if (c == '/' || c == '\0')
                return fail(fmt::format("path segment \"{}\" holds a separator", seg));
            name.push_back(c);
            k += 2;
        }
        // Tested after decoding, so "%2E%2E" is refused like "..".
        if (name == "." || name == "..")
            return fail(fmt::format("path segment \"{}\" leaves the volume", seg));
        names.push_back(std::move(name));
    }
    if (names.empty()) return fail(std::string("empty path"));
    return names;
}

}  // namespace kv
