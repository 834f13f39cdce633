/*
 * Checks UTF-8 one step at a time without building code points. utf8_step classifies the bytes at
 * one position, and both is_valid_utf8 and lossy_utf8 walk a string by adding its length, which is
 * at least 1, so their loops end.
 */
#include "core/utf8.h"

namespace kv {

namespace {

bool in(unsigned char c, unsigned char lo, unsigned char hi) {
    return c >= lo && c <= hi;
}

}  // namespace

// pos must be below bytes.size(): the first byte is read unchecked.
Utf8Step utf8_step(std::string_view bytes, std::size_t pos) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[pos + k]); };
    const std::size_t left = bytes.size() - pos;
    const unsigned char b0 = at(0);
    if (b0 < 0x80) return {true, 1};

    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (in(b0, 0xC2, 0xDF)) {
        need = 2;
    } else if (b0 == 0xE0) {
        // A second byte below 0xA0 would make an overlong form of a shorter sequence.
        need = 3, lo = 0xA0;
    } else if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) {
        need = 3;
    } else if (b0 == 0xED) {
        need = 3, hi = 0x9F;  // no surrogates
    } else if (b0 == 0xF0) {
        need = 4, lo = 0x90;
    } else if (in(b0, 0xF1, 0xF3)) {
        need = 4;
    } else if (b0 == 0xF4) {
        need = 4, hi = 0x8F;  // nothing past U+10FFFF
    } else {
        // Stray continuation bytes, 0xC0, 0xC1 and 0xF5 upwards cannot start a sequence.
        return {false, 1};
    }
    for (std::size_t k = 1; k < need; ++k) {
        // Input E2 82 ends here with k = 2, so lossy_utf8 writes one U+FFFD for both bytes.
        if (k >= left) return {false, k};
        const unsigned char c = at(k);
        const bool ok = k == 1 ? in(c, lo, hi) : in(c, 0x80, 0xBF);
        if (!ok) return {false, k};
    }
    return {true, need};
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Step s = utf8_step(bytes, i);
        if (!s.valid) return false;
        i += s.length;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Step s = utf8_step(bytes, i);
        if (s.valid)
            out.append(bytes.substr(i, s.length));
        else
            out.append("\xEF\xBF\xBD");
        i += s.length;
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace kv
