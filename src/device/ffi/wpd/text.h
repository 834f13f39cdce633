// Small text checks on what the device hands over as raw bytes.
#pragma once

#include <string>
#include <string_view>

namespace kv::wpd_text {

// Well-formed UTF-8 without NUL (a NUL would break the cache keys).
bool is_valid_text(std::string_view s);
// Ill-formed sequences replaced by U+FFFD.
std::string to_text_lossy(std::string_view s);
// True when every character is Unicode White_Space (also for "").
bool is_blank(std::string_view s);
// The text without Unicode White_Space at both ends.
std::string_view trim(std::string_view s);
// Equal ignoring the case of ASCII letters (same length required).
bool equals_ascii_ci(std::string_view a, std::string_view b);

}  // namespace kv::wpd_text
