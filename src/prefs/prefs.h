// The user's preferences: one small record the page stores through the
// back-end and the back-end itself never reads for its own work. Its JSON
// form is the same in "prefs.json", in the answer of `prefs_get` and in the
// argument of `prefs_set`: ten keys in a fixed order.
//
// Reading rules, for the file and the argument alike: an object (keys
// matched exactly, unknown keys skipped with whatever they hold, an absent key
// takes its default) or an array of at most ten values in key order (missing
// trailing values take their defaults); null is never a value; a failure
// rejects the whole record. Pure functions; thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "ipc/args.h"
#include "ipc/json_reader.h"

namespace kv {

enum class ThemePreference { System = 0, Light = 1, Dark = 2 };

// "system", "light", "dark".
std::string_view to_text(ThemePreference t);

struct Prefs {
    std::string destination;
    OrganizationStyle organization_style = OrganizationStyle::DateFolders;
    bool convert_heic = false;
    bool smart_copy = true;
    bool delete_after_transfer = false;
    ThemePreference theme = ThemePreference::System;
    std::string language = "en";
    bool check_updates_on_launch = true;
    bool reduce_motion = false;
    bool share_usage_data = true;

    bool operator==(const Prefs&) const = default;
};

// The ten keys in their order.
nlohmann::ordered_json prefs_json(const Prefs& p);

// The file's form: an opening brace alone on the first line, one key per line
// indented by two spaces ("key": value), a closing brace alone on the last
// line with no line break after it. Only '"', '\' and control characters are
// escaped; other characters are written as they are.
std::string prefs_pretty_text(const Prefs& p);

namespace ipc {

// A theme given as its name, or as an object with the name as its one key
// and null as its value.
Read<ThemePreference> theme_from_ipc_value(const Json& v);

// The record from an already parsed value (object or array form).
Read<Prefs> read_prefs(const Json& v);

// The argument "prefs" of `prefs_set`, from the page's already parsed
// argument object; a key of the record that its text gave twice (see
// json_text.h) is refused as "duplicate field `theme`".
inline Read<Prefs> parse_prefs_argument(const Json& v) {
    return read_prefs(v);
}

// The record from the text of "prefs.json": only JSON white space around the
// value (a byte-order mark is refused), a repeated key of the record refused
// ("duplicate field `theme`"), at most 128 levels of nesting.
// The reason of a syntax error is the parser's description of it.
Read<Prefs> parse_prefs_text(std::string_view text);

}  // namespace ipc
}  // namespace kv
