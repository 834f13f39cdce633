/*
 * Decodes escaped names and shortens UUIDs to volume ids. Both decoders make a single pass and
 * copy whatever is not a complete escape unchanged, so malformed input never fails. Decoded bytes
 * are not scanned again and need not be valid UTF-8.
 */
#include "platform/volumes/volume_text.h"

namespace kv {

std::string decode_octal_escapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            const auto octal = [](char c) { return c >= '0' && c <= '7'; };
            if (octal(text[i + 1]) && octal(text[i + 2]) && octal(text[i + 3])) {
                const int v =
                    (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');
                // Three octal digits reach 511, but a byte ends at 255: "\040" becomes a space,
                // while "\400" would be 256 and stays as written.
                if (v <= 0xFF) {
                    out.push_back(static_cast<char>(v));
                    i += 3;
                    continue;
                }
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string decode_hex_escapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            const int h = hex_value(text[i + 2]), l = hex_value(text[i + 3]);
            if (h >= 0 && l >= 0) {
                out.push_back(static_cast<char>(h * 16 + l));
                // Together with the loop's own step this passes the four characters of the escape.
                i += 3;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::optional<std::string> volume_id_from_uuid(std::string_view uuid) {
    std::string digits;
    for (char c : uuid) {
        // Skips dashes and other non-digits. "3e6be9de-8139" stops after eight digits as
        // "3E6BE9DE", while "12-3" runs out at three and is padded to "00000123".
        if (hex_value(c) < 0) continue;
        digits.push_back(c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c);
        if (digits.size() == 8) break;
    }
    if (digits.empty()) return std::nullopt;
    return std::string(8 - digits.size(), '0') + digits;
}

}  // namespace kv
