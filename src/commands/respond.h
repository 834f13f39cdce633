// Answering a request: records as compact JSON, errors as their text.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "platform/shell/shell.h"

namespace kv {

// Compact JSON; invalid UTF-8 in device or file names is replaced, never an
// exception.
std::string dump_json(const nlohmann::ordered_json& j);

inline void respond_ok(const shell::Request& r, const nlohmann::ordered_json& j) {
    r.respond.ok(dump_json(j));
}
inline void respond_null(const shell::Request& r) {
    r.respond.ok("null");
}
inline void respond_err(const shell::Request& r, std::string text) {
    r.respond.err(std::move(text));
}

}  // namespace kv
