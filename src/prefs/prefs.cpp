#include "prefs/prefs.h"

#include <fmt/format.h>

#include <functional>
#include <vector>

#include "ipc/json_text.h"

namespace kv {

std::string_view to_text(ThemePreference t) {
    switch (t) {
        case ThemePreference::System:
            return "system";
        case ThemePreference::Light:
            return "light";
        case ThemePreference::Dark:
            return "dark";
    }
    return "system";
}

nlohmann::ordered_json prefs_json(const Prefs& p) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["destination"] = p.destination;
    j["organizationStyle"] = std::string(to_text(p.organization_style));
    j["convertHeic"] = p.convert_heic;
    j["smartCopy"] = p.smart_copy;
    j["deleteAfterTransfer"] = p.delete_after_transfer;
    j["theme"] = std::string(to_text(p.theme));
    j["language"] = p.language;
    j["checkUpdatesOnLaunch"] = p.check_updates_on_launch;
    j["reduceMotion"] = p.reduce_motion;
    j["shareUsageData"] = p.share_usage_data;
    return j;
}

std::string prefs_pretty_text(const Prefs& p) {
    return prefs_json(p).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace ipc {
namespace {

using FieldRead = std::function<Expected<void, Reason>(const Json&, Prefs&)>;

struct Field {
    const char* key;
    FieldRead read;
};

template <class T, class F>
FieldRead into(T Prefs::*member, F read) {
    return [member, read](const Json& v, Prefs& out) -> Expected<void, Reason> {
        auto r = read(v);
        if (!r) return fail(r.error());
        out.*member = std::move(*r);
        return {};
    };
}

// In the record's key order, which is also the order of the array form.
const std::vector<Field>& fields() {
    static const std::vector<Field> all = {
        {"destination", into(&Prefs::destination, read_string)},
        {"organizationStyle", into(&Prefs::organization_style, read_organization_style)},
        {"convertHeic", into(&Prefs::convert_heic, read_bool)},
        {"smartCopy", into(&Prefs::smart_copy, read_bool)},
        {"deleteAfterTransfer", into(&Prefs::delete_after_transfer, read_bool)},
        {"theme", into(&Prefs::theme, theme_from_ipc_value)},
        {"language", into(&Prefs::language, read_string)},
        {"checkUpdatesOnLaunch", into(&Prefs::check_updates_on_launch, read_bool)},
        {"reduceMotion", into(&Prefs::reduce_motion, read_bool)},
        {"shareUsageData", into(&Prefs::share_usage_data, read_bool)},
    };
    return all;
}

Read<Prefs> read_prefs_object(const Json& obj) {
    Prefs out;
    // Members in ascending byte order of their keys, so the first failing key
    // is the lowest in that order.
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        for (const auto& f : fields()) {
            if (it.key() != f.key) continue;
            if (repeated_key(obj, it.key())) return fail(duplicate_field(it.key()));
            auto r = f.read(it.value(), out);
            if (!r) return fail(r.error());
            break;
        }
    }
    return out;
}

Read<Prefs> read_prefs_array(const Json& arr) {
    Prefs out;
    const auto& all = fields();
    // The elements are read before the length is checked, so a bad element
    // is reported before an excess one.
    for (std::size_t i = 0; i < all.size() && i < arr.size(); ++i) {
        auto r = all[i].read(arr[i], out);
        if (!r) return fail(r.error());
    }
    if (arr.size() > all.size()) return fail(invalid_length(arr.size(), "fewer elements in array"));
    return out;
}

}  // namespace

Read<ThemePreference> theme_from_ipc_value(const Json& v) {
    auto i = read_variant(v, {"system", "light", "dark"}, "one of `system`, `light`, `dark`");
    if (!i) return fail(i.error());
    return static_cast<ThemePreference>(*i);
}

Read<Prefs> read_prefs(const Json& v) {
    if (v.is_object()) return read_prefs_object(v);
    if (v.is_array()) return read_prefs_array(v);
    return fail(invalid_type(v, "struct Prefs"));
}

Read<Prefs> parse_prefs_text(std::string_view text) {
    // The parser would skip a byte-order mark silently; the file must not
    // carry one.
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        return fail(Reason("expected value at line 1 column 1 (byte-order mark)"));
    // Repeated keys and the nesting limit are handled by the shared reading
    // of outside text; the library's message stays in the log line.
    auto value = parse_json(text);
    if (!value) return fail(value.error());
    return read_prefs(*value);
}

}  // namespace ipc
}  // namespace kv
