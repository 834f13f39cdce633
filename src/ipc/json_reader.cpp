/*
 * Turns JSON values into typed C++ values, or into a one-line reason when they don't fit. The
 * readers test the JSON type before range or content, so a wrong type gives "invalid type" and a
 * fitting type with an unusable value gives "invalid value". Those reasons mostly quote the
 * offending value through describe, which escapes strings so that the text stays on one line. The
 * functions keep no state; repeated_key relies on a marker that the text parser leaves in an
 * object.
 */
#include "ipc/json_reader.h"

#include <fmt/format.h>

#include <limits>

namespace kv::ipc {
namespace {

// Works on bytes, not characters: those from 0x80 up pass through, which keeps UTF-8 sequences
// whole. The cast to unsigned char matters where char is signed, since such bytes would otherwise
// be negative and fall under the 0x20 test.
std::string escape_quoted(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out.push_back(static_cast<char>(c));
        }
    }
    out += "\"";
    return out;
}

}  // namespace

std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        // The parser stores non-negative integers as unsigned. Read as int64_t,
        // 18446744073709551615 would print as -1, so the two integer kinds need separate cases.
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float: {
            // nlohmann writes the shortest text that reads back as the same
            // number, with ".0" after whole numbers.
            std::string text = v.dump();
            return fmt::format("floating point `{}`", text);
        }
        case Json::value_t::string:
            return fmt::format("string {}", escape_quoted(v.get_ref<const std::string&>()));
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "bytes";
    }
}

Reason invalid_type(const Json& found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

Reason invalid_value(std::string_view found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", found, expected);
}

Reason invalid_length(std::size_t length, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", length, expected);
}

Reason unknown_variant(std::string_view found, std::string_view expected) {
    return fmt::format("unknown variant `{}`, expected {}", found, expected);
}

Reason missing_field(std::string_view key) {
    return fmt::format("missing field `{}`", key);
}

Reason duplicate_field(std::string_view key) {
    return fmt::format("duplicate field `{}`", key);
}

// Looks in the marker array that parse_json_limited adds when an object ends, because the object
// itself has already dropped the earlier values. An object without repeats has no marker and
// answers false, as does a value that is no object.
bool repeated_key(const Json& object, std::string_view key) {
    if (!object.is_object()) return false;
    auto it = object.find(kRepeatedKeysMember);
    if (it == object.end() || !it->is_array()) return false;
    for (const auto& k : *it)
        if (k.is_string() && k.get_ref<const std::string&>() == key) return true;
    return false;
}

Read<std::string> read_string(const Json& v) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    return v.get<std::string>();
}

Reason nul_in_string(const Json& found, std::string_view expected) {
    return invalid_value(describe(found), fmt::format("{} without NUL characters", expected));
}

Read<std::string> read_path_or_id(const Json& v) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    const auto& s = v.get_ref<const std::string&>();
    // The search covers the string's whole stored length, so it also finds a NUL in the middle or
    // at the end.
    if (s.find('\0') != std::string::npos) return fail(nul_in_string(v, "a string"));
    return s;
}

Read<bool> read_bool(const Json& v) {
    if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

// Reads through read_u64 under the name u32, so a negative or non-integer value is already
// reported against the narrow type. The check that follows catches what fits 64 bits but not 32,
// such as 4294967296.
Read<std::uint32_t> read_u32(const Json& v) {
    auto wide = read_u64(v, kU32);
    if (!wide) return fail(wide.error());
    if (*wide > std::numeric_limits<std::uint32_t>::max())
        return fail(invalid_value(describe(v), kU32));
    return static_cast<std::uint32_t>(*wide);
}

Read<std::uint64_t> read_u64(const Json& v, const char* name) {
    // The unsigned test has to come first, because is_number_integer is true for unsigned numbers
    // too. In the other order a value above the int64_t maximum would turn negative and be
    // refused.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if (i < 0) return fail(invalid_value(describe(v), name));
        return static_cast<std::uint64_t>(i);
    }
    // Floating point numbers end here even when whole: 5.0 is an invalid type, not 5.
    return fail(invalid_type(v, name));
}

Read<std::int64_t> read_i64(const Json& v) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        // Compared as unsigned, before the cast: 9223372036854775807 passes and
        // 9223372036854775808 is refused instead of wrapping to a negative number.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fail(invalid_value(describe(v), kI64));
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return fail(invalid_type(v, kI64));
}

// Answers the position in `spellings`, so the caller's mapping must follow the same order.
// Matching is exact, including letter case. With "flat" and "dateFolders", the string
// "dateFolders" gives 1, {"flat":null} gives 0, and {"flat":1} fails because null was expected.
Read<std::size_t> read_variant(const Json& v, std::initializer_list<std::string_view> spellings,
                               std::string_view expected_list) {
    auto match = [&](std::string_view s) -> std::optional<std::size_t> {
        std::size_t i = 0;
        for (auto sp : spellings) {
            if (sp == s) return i;
            ++i;
        }
        return std::nullopt;
    };
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (auto i = match(s)) return *i;
        return fail(unknown_variant(s, expected_list));
    }
    if (v.is_object()) {
        // Rules out the empty object before begin() is dereferenced. It also refuses
        // {"flat":null,"flat":null} when read by parse_json: the parser keeps one "flat" and adds
        // the repeated-keys marker, which makes the size 2.
        if (v.size() != 1) return fail(invalid_value("map", "map with a single key"));
        auto it = v.begin();
        auto i = match(it.key());
        if (!i) return fail(unknown_variant(it.key(), expected_list));
        if (!it.value().is_null()) return fail(invalid_type(it.value(), "unit"));
        return *i;
    }
    return fail(invalid_type(v, "string or map"));
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_reason(std::string_view command, std::string_view key) {
    return fmt::format("command {} expected a value for key {} but received a bytes payload",
                       command, key);
}

}  // namespace kv::ipc
