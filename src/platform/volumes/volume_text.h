// Text forms met while reading volumes: names that may not be UTF-8, the
// escapes of /proc/self/mountinfo and of the udev database, and the volume id
// made from a filesystem UUID. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// One step of reading UTF-8 at `pos`: a well-formed sequence (`valid`, its
// length) or the maximal ill-formed subpart there (not `valid`, at least 1
// byte), as Unicode's "substitution of maximal subparts" defines it.
struct Utf8Step {
    bool valid = false;
    std::size_t length = 0;
};
Utf8Step utf8_step(std::string_view bytes, std::size_t pos);

bool is_valid_utf8(std::string_view bytes);

// The bytes with each maximal ill-formed subpart replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// mountinfo writes space, tab, newline and backslash in paths as "\ooo"
// (three octal digits). Other backslashes are kept as they are.
std::string decode_octal_escapes(std::string_view text);

// udev writes unsafe bytes of labels and link names as "\xHH".
std::string decode_hex_escapes(std::string_view text);

// The volume id of a filesystem UUID: the FAT/exFAT serial "1A2B-3C4D"
// becomes "1A2B3C4D" (the digits a Windows system shows for the card); any
// other UUID gives its first eight hexadecimal digits, upper-cased and, when
// it has fewer, zero-padded on the left. Nothing for a UUID without a digit.
std::optional<std::string> volume_id_from_uuid(std::string_view uuid);

}  // namespace kv
