// Text forms met while reading volumes: names that may not be UTF-8, the
// escapes of /proc/self/mountinfo and of the udev database, and the volume id
// made from a filesystem UUID. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/utf8.h"

namespace kv {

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
