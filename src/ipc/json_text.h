// Reading JSON text that comes from outside the process: the page's bridge,
// the command channel of the headless driver. Parsing never recurses, and
// nothing nested deeper than `kMaxJsonDepth` levels is built, so that no
// later step that walks, copies or writes the value (all of which recurse)
// can run out of stack on a hostile document.
//
// Pure functions; thread-safe.
#pragma once

#include <string_view>

#include "ipc/json_reader.h"

namespace kv::ipc {

// Levels of nesting, the top-level value being level 1: "[]" has one level,
// "{\"a\":[1]}" two.
inline constexpr int kMaxJsonDepth = 128;

// The reason for a text nested deeper than the limit.
inline constexpr const char* kTooDeep = "recursion limit exceeded";

// A parsed object keeps only the last of two equal keys; an object in which a
// key occurred more than once is marked with `kRepeatedKeysMember`
// (json_reader.h), so that the record readers can refuse it as a duplicate
// field.
//
// The value of `text`, or the reason it is refused: the parser's description
// of a syntax error (without the library's prefix), or `kTooDeep`.
Read<Json> parse_json(std::string_view text);

struct LimitedJson {
    // Everything up to the limit; containers that begin deeper are left out.
    Json value;
    bool too_deep = false;
};

// The same reading that keeps the shallow part of a text that is nested too
// deeply (to name the request it belongs to); only a syntax error fails.
Read<LimitedJson> parse_json_limited(std::string_view text);

// The parser's message without its exception prefix ("[json.exception...] ").
std::string json_error_text(const char* what);

}  // namespace kv::ipc
