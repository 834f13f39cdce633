#include "ipc/json_text.h"

namespace kv::ipc {

std::string json_error_text(const char* what) {
    std::string_view text = what;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find("] ");
        if (close != std::string_view::npos) text.remove_prefix(close + 2);
    }
    return std::string(text);
}

Read<LimitedJson> parse_json_limited(std::string_view text) {
    LimitedJson out;
    // nlohmann's parser keeps its own stack; the callback's `depth` counts the
    // containers already open around the one that starts. A container refused
    // here is skipped without being built, and so is everything inside it.
    auto callback = [&out](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start ||
             event == Json::parse_event_t::array_start) &&
            depth + 1 > kMaxJsonDepth) {
            out.too_deep = true;
            return false;
        }
        return true;
    };
    try {
        out.value = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true);
    } catch (const Json::exception& e) {
        return fail(json_error_text(e.what()));
    }
    return out;
}

Read<Json> parse_json(std::string_view text) {
    auto parsed = parse_json_limited(text);
    if (!parsed) return fail(parsed.error());
    if (parsed->too_deep) return fail(Reason(kTooDeep));
    return std::move(parsed->value);
}

}  // namespace kv::ipc
