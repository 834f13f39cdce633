#include "ipc/json_text.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace kv::ipc {

std::string json_error_text(const char* what) {
    std::string_view text = what;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find("] ");
        if (close != std::string_view::npos) text.remove_prefix(close + 2);
    }
    return std::string(text);
}

namespace {

// The keys seen so far in each open object, by the object's depth (the
// number of containers around it), and the ones seen twice.
struct KeyFrame {
    std::set<std::string> seen;
    std::vector<std::string> repeated;
};

}  // namespace

Read<LimitedJson> parse_json_limited(std::string_view text) {
    LimitedJson out;
    std::vector<KeyFrame> frames;
    // nlohmann's parser keeps its own stack; the callback's `depth` counts the
    // containers already open around the one that starts (for a key: around
    // it, its object included). A container refused here is skipped without
    // being built, and so is everything inside it. The end of an object is
    // reported only for objects that were built.
    auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start:
                if (depth + 1 > kMaxJsonDepth) {
                    out.too_deep = true;
                    return false;
                }
                if (event == Json::parse_event_t::object_start) {
                    const auto d = static_cast<std::size_t>(depth);
                    if (frames.size() <= d) frames.resize(d + 1);
                    frames[d] = KeyFrame{};
                }
                return true;
            case Json::parse_event_t::key: {
                if (depth < 1 || depth > kMaxJsonDepth) return true;
                auto& frame = frames[static_cast<std::size_t>(depth - 1)];
                const auto& key = parsed.get_ref<const std::string&>();
                if (!frame.seen.insert(key).second &&
                    std::find(frame.repeated.begin(), frame.repeated.end(), key) ==
                        frame.repeated.end())
                    frame.repeated.push_back(key);
                return true;
            }
            case Json::parse_event_t::object_end: {
                auto& frame = frames[static_cast<std::size_t>(depth)];
                if (!frame.repeated.empty() && parsed.is_object())
                    parsed[std::string(kRepeatedKeysMember)] = frame.repeated;
                frame = KeyFrame{};
                return true;
            }
            default:
                return true;
        }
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
