/*
 * Builds the table of facility commands the window "main" may call and answers whether a given
 * call is covered by it. resolve_main_grant turns the compiled table into sorted
 * "plugin:<facility>|<command>" keys, an Authority takes over that grant, and check then searches
 * it by key, context and window label. context_of_uri supplies the context by comparing a page's
 * address with the program's own origin. shell_open_in_scope stands apart from the grant: it
 * judges an address, not a command.
 */
#include "acl/acl.h"

#include <fmt/format.h>

#include <algorithm>

namespace kv::acl {
namespace {

// The views point at string literals, which live as long as the program, so copies of a row stay
// valid.
struct FacilityCommands {
    std::string_view facility;
    std::vector<std::string_view> commands;
};

// The grant itself: every command the window "main" may call, by facility;
// nothing outside this table is granted.
const std::vector<FacilityCommands>& granted_commands() {
    // Built on the first call and shared afterwards. Rows and commands may stand in any order
    // here, because resolve_main_grant sorts the finished keys.
    static const std::vector<FacilityCommands> table = {
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
          "supports_multiple_windows", "version", "shell_version"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append",
          "create_default",
          "get",
          "insert",
          "is_checked",
          "is_enabled",
          "items",
          "new",
          "popup",
          "prepend",
          "remove",
          "remove_at",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_help_menu_for_nsapp",
          "set_as_window_menu",
          "set_as_windows_menu_for_nsapp",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text",
          "text"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
          "resolve_directory"}},
        {"resources", {"close"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
          "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
          "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"webview",
         {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window",
         {"activity_name", "available_monitors", "current_monitor", "cursor_position",
          "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
          "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
          "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
          "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
          "primary_monitor", "scale_factor", "scene_identifier", "theme", "title",
          // the six single permissions
          "close", "destroy", "maximize", "minimize", "start_dragging", "unmaximize"}},
        {"dialog", {"message", "open", "save"}},
        {"fs",
         {"exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
          "read_text_file_lines_next"}},
        {"notification",
         {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
          "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
          "register_action_types", "register_listener", "remove_active", "request_permission",
          "show"}},
        {"os", {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"}},
        {"shell", {"open"}},
        {"updater", {"check", "download", "download_and_install", "install"}},
    };
    return table;
}

// Matches the whole text, not a part of it. A star first tries to match nothing, then swallows one
// character and tries again. With "ma*" and "main", the star takes "i" and "n" until pattern and
// text are both empty. A pattern without a star must equal the text, so "main" does not match
// "main2".
bool glob_match(std::string_view pattern, std::string_view text) {
    if (pattern.empty()) return text.empty();
    if (pattern.front() == '*')
        return glob_match(pattern.substr(1), text) ||
               (!text.empty() && glob_match(pattern, text.substr(1)));
    return !text.empty() && pattern.front() == text.front() &&
           glob_match(pattern.substr(1), text.substr(1));
}

}  // namespace

// These names are not the ones used in command keys: "core:app" here goes with keys such as
// "plugin:app|version". resolve_main_grant does not read this list, so adding a name here grants
// nothing.
std::vector<PermissionManifest> permission_manifests() {
    return {{"core"},         {"core:app"},    {"core:event"},     {"core:image"},
            {"core:menu"},    {"core:path"},   {"core:resources"}, {"core:tray"},
            {"core:webview"}, {"core:window"}, {"dialog"},         {"fs"},
            {"notification"}, {"os"},          {"shell"},          {"updater"}};
}

// Each table row gives one key per command, for example "plugin:fs|exists", with a single entry
// for the local context and the window "main". The denied list and the file-system path lists stay
// empty.
ResolvedGrant resolve_main_grant() {
    ResolvedGrant g;
    for (const auto& f : granted_commands())
        for (auto c : f.commands)
            g.allowed.push_back(
                AllowedCommand{fmt::format("plugin:{}|{}", f.facility, c),
                               {GrantEntry{ExecutionContext::Local, {"main"}, {}}}});
    // Authority::check does a binary search, so the keys must be in byte order. The table is not:
    // "version" stands before "shell_version" in its first row.
    std::sort(g.allowed.begin(), g.allowed.end(),
              [](const AllowedCommand& a, const AllowedCommand& b) { return a.key < b.key; });
    return g;
}

// The prefix is seven characters long. A shorter command gives a shorter substr, which compares
// unequal and does not throw.
bool is_facility_key(std::string_view command) {
    return command.substr(0, 7) == "plugin:";
}

bool is_own_page_uri(std::string_view uri) {
    constexpr std::string_view kOwn = "kestrovan://localhost";
    if (!uri.starts_with(kOwn)) return false;
    // The origin ends where the host does: the bare address, or a path, a
    // query or a fragment after it; never a longer host name or a port.
    if (uri.size() == kOwn.size()) return true;
    const char next = uri[kOwn.size()];
    return next == '/' || next == '?' || next == '#';
}

ExecutionContext context_of_uri(std::string_view uri) {
    return is_own_page_uri(uri) ? ExecutionContext::Local : ExecutionContext::Remote;
}

// The grant is kept as given, not sorted again: its keys must already be in the order check
// searches by.
Authority::Authority(ResolvedGrant grant) : grant_(std::move(grant)) {}

Expected<void, std::string> Authority::check(std::string_view command,
                                             std::string_view window_label,
                                             ExecutionContext context) const {
    // A command without the prefix passes here, before the window label or the context is looked
    // at.
    if (!is_facility_key(command)) return {};
    auto it =
        std::lower_bound(grant_.allowed.begin(), grant_.allowed.end(), command,
                         [](const AllowedCommand& a, std::string_view k) { return a.key < k; });
    // lower_bound answers the first key not less than the command, which may be a different key or
    // the end, hence both tests.
    if (it != grant_.allowed.end() && it->key == command)
        for (const auto& e : it->entries) {
            if (e.context != context) continue;
            for (const auto& w : e.windows)
                if (glob_match(w, window_label)) return {};
        }
    // An unknown key, a wrong context and a window that matches no pattern all end here with the
    // same text, so the answer does not tell which of them applied.
    return fail(not_allowed_text(command));
}

std::string not_allowed_text(std::string_view key) {
    return fmt::format("Command {} not allowed by ACL", key);
}

std::string not_found_text(std::string_view key) {
    return fmt::format("Command {} not found", key);
}

bool shell_open_in_scope(std::string_view address) {
    // The rule is "^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+": a known
    // prefix, a word character, then at least one more character that is not
    // a line end. Checked by hand in one pass: a backtracking regex engine
    // recurses once per character and overflows the stack on a long address.
    constexpr std::string_view kPrefixes[] = {"mailto:", "tel:", "http://", "https://"};
    auto is_word = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    };
    for (auto prefix : kPrefixes) {
        if (!address.starts_with(prefix)) continue;
        const std::size_t at = prefix.size();
        // Two characters must follow the prefix: "tel:12" has six and goes on, "tel:1" has five
        // and is refused. Returning false at once is right because no prefix in the list begins
        // another, so a later one could not match.
        if (address.size() < at + 2 || !is_word(address[at])) return false;
        // One character decides: the rule's \w+ can settle for a single word character, and its .+
        // for the one after it. Whatever follows does not change the answer.
        const char next = address[at + 1];
        return next != '\n' && next != '\r';
    }
    return false;
}

}  // namespace kv::acl
