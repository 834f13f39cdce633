// Reading values out of the page's JSON with the reader's standard reason
// texts ("invalid type: integer `5`, expected a string", ...). Every reader
// answers the value or exactly one reason; no library exception text ever
// reaches the page.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/expected.h"

namespace kv::ipc {

using Json = nlohmann::json;
using Reason = std::string;
template <class T>
using Read = Expected<T, Reason>;

// Short names of the integer types in reason texts.
inline constexpr const char* kU32 = "u32";
inline constexpr const char* kU64 = "u64";
inline constexpr const char* kUsize = "usize";
inline constexpr const char* kI64 = "i64";

// "null", "boolean `true`", "integer `-1`", "floating point `2.0`",
// "string \"a\\\"b\"", "sequence", "map".
std::string describe(const Json& v);

Reason invalid_type(const Json& found, std::string_view expected);
Reason invalid_value(std::string_view found, std::string_view expected);
Reason invalid_length(std::size_t length, std::string_view expected);
Reason unknown_variant(std::string_view found, std::string_view expected);
Reason missing_field(std::string_view key);
// "duplicate field `{key}`"
Reason duplicate_field(std::string_view key);

// An object read from text (see json_text.h) in which a key occurred more
// than once carries the repeated keys, as an array of strings, under this
// member; the object itself keeps the last value of each. The name is not
// valid UTF-8, so no parsed document can hold a key of its own by that name,
// and as an unknown key it is skipped by every reader.
inline constexpr std::string_view kRepeatedKeysMember = "\xFF" "repeated keys";

// Whether `key` occurred more than once in the text of `object`.
bool repeated_key(const Json& object, std::string_view key);

Read<std::string> read_string(const Json& v);  // "a string"
// A path or an id: a JSON string ("a string") that holds no NUL character,
// which would end it early wherever it becomes a C string (a system call, a
// device library) and so name another folder or device. A NUL is refused as
// "invalid value: string \"…\", expected a string without NUL characters".
Read<std::string> read_path_or_id(const Json& v);
// The reason for a string holding a NUL where `expected` was asked for.
Reason nul_in_string(const Json& found, std::string_view expected);
Read<bool> read_bool(const Json& v);           // "a boolean"
Read<std::uint32_t> read_u32(const Json& v);
Read<std::uint64_t> read_u64(const Json& v, const char* name = kU64);
Read<std::int64_t> read_i64(const Json& v);

// Null → nullopt; anything else through `read`.
template <class T, class F>
Read<std::optional<T>> read_optional(const Json& v, F read) {
    if (v.is_null()) return std::optional<T>{};
    auto r = read(v);
    if (!r) return fail(r.error());
    return std::optional<T>{std::move(*r)};
}

// An enumeration given as its spelling, or as an object with that spelling as
// its one key and null as its value. `spellings` in declaration order;
// `expected_list` is the reason's list ("`flat` or `dateFolders`").
Read<std::size_t> read_variant(const Json& v, std::initializer_list<std::string_view> spellings,
                               std::string_view expected_list);

// The argument error of the command bridge.
// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
// "command {command} missing required key {key}"
std::string missing_key_reason(std::string_view command, std::string_view key);
// The reason when the page sent raw bytes instead of an argument object.
std::string bytes_payload_reason(std::string_view command, std::string_view key);

// Takes the argument `key` of `command` from the request's arguments and reads
// it; failures come back as the whole bridge error text.
template <class F>
auto read_arg(const std::optional<Json>& args, std::string_view command, std::string_view key,
              F read)
    -> Expected<typename std::invoke_result_t<F, const Json&>::value_type, std::string> {
    if (!args) return fail(invalid_args(key, command, bytes_payload_reason(command, key)));
    const Json* value = nullptr;
    if (args->is_object()) {
        auto it = args->find(std::string(key));
        if (it != args->end()) value = &*it;
    }
    if (!value) return fail(invalid_args(key, command, missing_key_reason(command, key)));
    auto r = read(*value);
    if (!r) return fail(invalid_args(key, command, r.error()));
    return std::move(*r);
}

}  // namespace kv::ipc
