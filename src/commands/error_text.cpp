#include "commands/error_text.h"

#include <nlohmann/json.hpp>

#include "commands/respond.h"

namespace kv {
namespace {

// The error's serialised form is its display text as a JSON string; reading
// that back gives the text the page receives.
std::string through_json(std::string display) {
    const std::string written = dump_json(nlohmann::ordered_json(std::move(display)));
    auto back = nlohmann::json::parse(written, nullptr, /*allow_exceptions=*/false);
    if (!back.is_string()) return written;
    return back.get<std::string>();
}

}  // namespace

std::string db_error_text(const DbError& e) {
    return through_json(e.display());
}

std::string device_error_text(const DeviceError& e) {
    return through_json(e.display());
}

std::string app_error_text(const AppError& e) {
    return through_json(e.display());
}

std::string text_error_answer(std::string text) {
    return text;
}

}  // namespace kv
