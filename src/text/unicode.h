// Unicode text helpers on UTF-8 strings (ICU underneath). Every place that
// lower-cases or trims a name for a key (ledger fingerprints, device keys,
// destination keys, sanitised names) goes through these, so that all of them
// map the same text to the same key.
//
// Ill-formed UTF-8 sequences are kept byte for byte (never replaced), so two
// different byte strings never become the same key through the mapping of
// invalid bytes. All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace kv::text {

// Full Unicode lower-case mapping of the whole text in the root locale
// (context-sensitive final sigma, "İ" -> "i̇", not an ASCII-only mapping).
std::string to_lower_full(std::string_view utf8);

// The Unicode White_Space property (U+0020, U+00A0, U+2028, U+3000, ...).
bool is_white_space(char32_t c);

// The text without leading and/or trailing White_Space characters.
std::string_view trim_white_space(std::string_view utf8);
std::string_view trim_white_space_start(std::string_view utf8);
std::string_view trim_white_space_end(std::string_view utf8);

}  // namespace kv::text
