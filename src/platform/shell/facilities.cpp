/*
 * Checks a page's facility call against the authority, splits its key into facility and command,
 * and answers with JSON text or an error. Window, dialog, notification and shell commands are
 * carried out by the Facilities object, while event calls only change the ListenerRegistry. A
 * branch that answers returns at once, so whatever matches nothing falls through to the not-found
 * answer at the end. Dialog and notification calls hand the responder on, so their answer can come
 * after the return.
 */
#include "platform/shell/facilities.h"

#include <fmt/format.h>

namespace kv::shell {

long long ListenerRegistry::listen(const std::string& event) {
    long long id = next_id_++;
    by_event_[event].insert(id);
    return id;
}

bool ListenerRegistry::unlisten(const std::string& event, long long id) {
    auto it = by_event_.find(event);
    // An unknown event and an id registered under another event both give false and change
    // nothing.
    if (it == by_event_.end() || it->second.erase(id) == 0) return false;
    // Dropping the emptied set keeps the map from growing with every event name ever listened to.
    if (it->second.empty()) by_event_.erase(it);
    return true;
}

bool ListenerRegistry::listening(std::string_view event) const {
    auto it = by_event_.find(event);
    return it != by_event_.end() && !it->second.empty();
}

void ListenerRegistry::clear() {
    // The id counter is left alone, so an id kept by an earlier page can never match a listener
    // added after the clear.
    by_event_.clear();
}

namespace {

// Gives null for a missing key or a non-object, so callers can probe page input without
// exceptions. The pointer refers into the given object and lives no longer than it; a key holding
// JSON null still gives a non-null pointer.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view name) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(name);
    return it == obj.end() ? nullptr : &*it;
}

// A member of another type counts as missing; nothing is converted.
std::optional<std::string> string_member(const nlohmann::json& obj, std::string_view name) {
    const auto* m = member(obj, name);
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

std::string invalid_args(std::string_view command, std::string_view key, std::string_view what) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, what);
}

void answer(const Responder& r, const Expected<void, std::string>& result) {
    if (result)
        r.ok("null");
    else
        r.err(result.error());
}

}  // namespace

void route_facility_call(const acl::Authority& authority, const AppIdentity& identity,
                         ListenerRegistry& listeners, Facilities& facilities,
                         std::string_view window_label, acl::ExecutionContext context,
                         const std::string& key, const nlohmann::json& args,
                         const Responder& respond) {
    // The check sees the whole key before it is taken apart, so a refused call touches no
    // facility.
    if (auto ok = authority.check(key, window_label, context); !ok) {
        respond.err(ok.error());
        return;
    }
    auto bar = key.find('|');
    // Skips the 7 characters of "plugin:". For "plugin:window|minimize" the bar is at 13, so 13 -
    // 7 = 6 characters give "window" and the rest "minimize". Without a bar both parts are empty
    // and the call ends as not found.
    std::string facility = key.substr(7, bar == std::string::npos ? 0 : bar - 7);
    std::string command = bar == std::string::npos ? "" : key.substr(bar + 1);

    if (facility == "window") {
        // The page names its own window; there is no other.
        if (auto label = string_member(args, "label"); label && *label != window_label) {
            respond.err(fmt::format("window not found: {}", *label));
            return;
        }
        // The comma runs the action before the answer, and the void result lets both stand in one
        // return.
        if (command == "minimize") return facilities.minimize(), respond.ok("null");
        if (command == "maximize") return facilities.maximize(), respond.ok("null");
        if (command == "unmaximize") return facilities.unmaximize(), respond.ok("null");
        if (command == "is_maximized")
            return respond.ok(facilities.is_maximized() ? "true" : "false");
        if (command == "destroy") {
            // Answered first: once the window is gone nobody hears the answer.
            respond.ok("null");
            facilities.destroy();
            return;
        }
        if (command == "close") {
            respond.ok("null");
            facilities.close();
            return;
        }
        if (command == "start_dragging") return answer(respond, facilities.start_dragging());
    } else if (facility == "event") {
        auto event = string_member(args, "event");
        // Only these two commands need an event name; any other event command goes on to the
        // not-found answer.
        if (command == "listen" || command == "unlisten") {
            if (!event || event->empty()) {
                respond.err(invalid_args(command, "event", "expected a non-empty string"));
                return;
            }
        }
        if (command == "listen") {
            respond.ok(std::to_string(listeners.listen(*event)));
            return;
        }
        if (command == "unlisten") {
            const auto* id = member(args, "eventId");
            if (!id || !id->is_number_integer()) {
                respond.err(invalid_args(command, "eventId", "expected an integer"));
                return;
            }
            // The result is ignored, so removing the same listener twice still answers null.
            listeners.unlisten(*event, id->get<long long>());
            respond.ok("null");
            return;
        }
    } else if (facility == "dialog") {
        if (command == "open") {
            const auto* options = member(args, "options");
            std::optional<std::string> title;
            // Without options the chooser opens untitled. With them, directory must be true and
            // multiple must not be true; a multiple that is not a boolean is ignored.
            if (options) {
                title = string_member(*options, "title");
                const auto* dir = member(*options, "directory");
                const auto* multiple = member(*options, "multiple");
                if (!dir || !dir->is_boolean() || !dir->get<bool>() ||
                    (multiple && multiple->is_boolean() && multiple->get<bool>())) {
                    respond.err("only one folder can be chosen");
                    return;
                }
            }
            facilities.choose_folder(title, respond);
            return;
        }
    } else if (facility == "notification") {
        if (command == "is_permission_granted") {
            // The responder is captured by value because the callback may run after this
            // function's reference is gone; copies share one answer state.
            facilities.notification_server_available(
                [respond](bool available) { respond.ok(available ? "true" : "false"); });
            return;
        }
        if (command == "request_permission") {
            facilities.notification_server_available([respond](bool available) {
                respond.ok(available ? "\"granted\"" : "\"denied\"");
            });
            return;
        }
        if (command == "notify") {
            const auto* options = member(args, "options");
            auto title = options ? string_member(*options, "title") : std::nullopt;
            if (!title) {
                respond.err(invalid_args(command, "options.title", "expected a string"));
                return;
            }
            // A title was found, so options is not null here; a missing body becomes empty text.
            auto body = string_member(*options, "body").value_or("");
            facilities.notify(*title, body, [respond](Expected<void, std::string> shown) {
                answer(respond, shown);
            });
            return;
        }
    } else if (facility == "shell") {
        if (command == "open") {
            auto path = string_member(args, "path");
            if (!path) {
                respond.err(invalid_args(command, "path", "expected a string"));
                return;
            }
            // The scope is tested before the address reaches the system's handler.
            if (!acl::shell_open_in_scope(*path)) {
                respond.err("the address is outside the scope of the shell's open command");
                return;
            }
            answer(respond, facilities.open_address(*path));
            return;
        }
    } else if (facility == "app") {
        // Dumping through JSON adds the quotes and escapes, as the answer must be JSON text.
        auto quoted = [](const std::string& s) { return nlohmann::json(s).dump(); };
        if (command == "version") return respond.ok(quoted(identity.version));
        if (command == "name") return respond.ok(quoted(identity.name));
        if (command == "identifier") return respond.ok(quoted(identity.identifier));
    }
    respond.err(acl::not_found_text(key));
}

}  // namespace kv::shell
