// What the page may call of the shell's facilities. A facility call is named
// by its command key, "plugin:<facility>|<command>"; the resolved grant lists
// the keys the window "main" may call when its page is our own (served from
// the embedded files), and nothing else. The program's own commands carry no
// "plugin:" prefix and pass without a check. The grant is compiled in and
// never changes while the program runs.
//
// Threads: the authority is immutable; `check` may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"

namespace kv::acl {

enum class ExecutionContext { Local, Remote };

struct GrantEntry {
    ExecutionContext context = ExecutionContext::Local;
    std::vector<std::string> windows;   // window label patterns ("*" matches any run)
    std::vector<std::string> webviews;  // none are granted
    // No entry carries a scope reference.
};

struct AllowedCommand {
    std::string key;
    std::vector<GrantEntry> entries;
};

// A facility's permission catalogue, by name only: the grant below is a
// compiled table of commands and needs nothing more of a catalogue.
struct PermissionManifest {
    std::string name;
};

struct ResolvedGrant {
    std::vector<AllowedCommand> allowed;  // sorted by key
    std::vector<std::string> denied;      // empty
    // The file-system facility's scope: both lists empty, so no path is open.
    std::vector<std::string> fs_allowed_paths;
    std::vector<std::string> fs_denied_paths;
};

// The 16 manifests in their fixed order.
std::vector<PermissionManifest> permission_manifests();
// The grant of the window "main": the compiled list of its facility
// commands, each for the local page in the window "main" only.
ResolvedGrant resolve_main_grant();

bool is_facility_key(std::string_view command);
// "kestrovan://localhost", bare or with a path, query or fragment, is our
// own page; anything else is remote.
bool is_own_page_uri(std::string_view uri);
ExecutionContext context_of_uri(std::string_view uri);

class Authority {
  public:
    explicit Authority(ResolvedGrant grant);
    // Passes program commands; for a facility key, passes when an entry of
    // the local context names a window pattern matching `window_label`, else
    // answers "Command <key> not allowed by ACL".
    Expected<void, std::string> check(std::string_view command, std::string_view window_label,
                                      ExecutionContext context) const;
    const ResolvedGrant& grant() const { return grant_; }

  private:
    ResolvedGrant grant_;
};

std::string not_allowed_text(std::string_view key);
std::string not_found_text(std::string_view key);

// The shell facility's rule for addresses it may open.
bool shell_open_in_scope(std::string_view address);

}  // namespace kv::acl
