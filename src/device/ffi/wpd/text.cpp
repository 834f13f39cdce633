/*
 * Reads byte strings as UTF-8 to check, repair, trim and compare them. One decoder takes a
 * character at a time, and the validity check, the lossy copy and the trim move on by the byte
 * count it returns. That count is at least 1 even for ill-formed input, so their loops end.
 * Trimming returns a view into the caller's bytes, which must outlive it.
 */
#include "device/ffi/wpd/text.h"

#include <cstdint>

namespace kv::wpd_text {
namespace {

// Decodes one character at `i`. Answers the number of bytes taken; `cp` is
// the character, or -1 for an ill-formed sequence (then the count is the
// length of its longest well-formed prefix, at least 1).
std::size_t decode(std::string_view s, std::size_t i, std::int32_t& cp) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could turn negative and pass
    // the ASCII test.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t need = 0;
    std::uint32_t value = 0;
    // These bounds hold for the first continuation byte only. E0 and F0 raise the lower one
    // against overlong forms; ED and F4 cut the upper one to exclude surrogates and values past
    // U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        value = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        value = b0 & 0x0Fu;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        value = b0 & 0x07u;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        cp = -1;
        return 1;
    }
    std::size_t taken = 1;
    for (std::size_t k = 0; k < need; ++k) {
        if (i + taken >= s.size()) {
            cp = -1;
            return taken;
        }
        const auto b = static_cast<unsigned char>(s[i + taken]);
        const unsigned char min = k == 0 ? lo : 0x80;
        const unsigned char max = k == 0 ? hi : 0xBF;
        if (b < min || b > max) {
            // The offending byte is not counted, so the next call decodes it afresh: E2 82 41
            // gives one ill-formed sequence of 2 bytes, then "A".
            cp = -1;
            return taken;
        }
        // Each step appends six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        value = (value << 6) | (b & 0x3Fu);
        ++taken;
    }
    cp = static_cast<std::int32_t>(value);
    return taken;
}

bool is_white_space(std::int32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_text(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::int32_t cp = 0;
        i += decode(s, i, cp);
        if (cp <= 0) return false;  // ill-formed, or NUL
    }
    return true;
}

std::string to_text_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::int32_t cp = 0;
        const std::size_t n = decode(s, i, cp);
        if (cp < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(s.substr(i, n));
        i += n;
    }
    return out;
}

std::string_view trim(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        std::int32_t cp = 0;
        const std::size_t n = decode(s, start, cp);
        // An ill-formed sequence decodes to -1, which is not white space, so it stays in the text.
        if (!is_white_space(cp)) break;
        start += n;
    }
    std::size_t end = start;
    // Marks the end of the last character that is not white space, so inner blanks survive: "a b "
    // ends at 3.
    std::size_t last_keep = start;
    while (end < s.size()) {
        std::int32_t cp = 0;
        const std::size_t n = decode(s, end, cp);
        end += n;
        if (!is_white_space(cp)) last_keep = end;
    }
    return s.substr(start, last_keep - start);
}

bool is_blank(std::string_view s) {
    return trim(s).empty();
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace kv::wpd_text
