// The remotePath of a file on a volume: its path below the volume root,
// names joined with "/". A name that is valid UTF-8 is written as it is
// except for "%", which becomes "%25"; each byte of an ill-formed sequence
// becomes "%XX" (upper-case hex). So a name that is not UTF-8 (a card written
// with another character set) still names exactly its bytes and can be
// opened, while the page sees readable text for every ordinary name.
// ":" and "\" are ordinary characters of a Linux file name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"

namespace kv {

std::string encode_path_segment(std::string_view name);

// The names of a remotePath, raw bytes, in order. Leading, trailing and
// doubled "/" are ignored. Refused, with the reason: no name at all, a name
// "." or "..", a "%" not followed by two hexadecimal digits, and an escape
// that decodes to "/" or NUL.
Expected<std::vector<std::string>, std::string> decode_remote_path(std::string_view remote);

}  // namespace kv
