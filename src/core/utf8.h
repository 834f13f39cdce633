// UTF-8 checks and the lossy conversion used wherever outside bytes (device
// and file names, the page's messages, paths in the log) must become valid
// text, and the hexadecimal digit reader of the escape decoders. Pure
// functions, safe from any thread.
#pragma once

#include <cstddef>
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

// The value of one hexadecimal digit (either case), or -1.
int hex_value(char c);

}  // namespace kv
