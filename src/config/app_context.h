// Everything the desktop shell needs before it opens the one window: the
// product's identity, the application configuration (the window "main", the
// page's location, icons, security and updater settings), the embedded page
// files, the default window icon and the page's permissions. All of it is
// fixed when the program is built; nothing is read at run time and nothing
// changes it after start-up.
//
// Ownership: the context owns the asset table handed in; the icon and the
// asset bytes stay in the program image. Threads: built once on the context
// thread, then read (never written) by the shell.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "acl/acl.h"
#include "assets/asset_table.h"

namespace kv {

inline constexpr const char* kProductName = "kestrovan";
inline constexpr const char* kProductVersion = "0.4.1";
inline constexpr const char* kProductIdentifier = "com.kestrovan.windows";
inline constexpr const char* kUpdaterPath =
    "/Sallowmere/kestrovan-releases/releases/latest/download/latest.json";

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string text() const;
};
// "MAJOR.MINOR.PATCH", digits only.
std::optional<SemVer> parse_semver(std::string_view text);

// Sizes are logical pixels.
struct WindowConfig {
    std::string label;
    bool create = true;
    std::string url;
    std::string title;
    double width = 800;
    double height = 600;
    std::optional<double> min_width, min_height, max_width, max_height, x, y;
    bool center = false;
    bool decorations = true;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool visible = true, focus = true, focusable = true;
    bool shadow = true;
    bool drag_drop_enabled = true;
    bool fullscreen = false, maximized = false, transparent = false;
    bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
    bool skip_taskbar = false, content_protected = false;
    bool incognito = false;
    bool zoom_hotkeys_enabled = false;
    bool browser_extensions_enabled = false, use_https_scheme = false;
    std::optional<std::string> theme;
    std::optional<bool> devtools;
    std::optional<std::string> user_agent, additional_browser_args, proxy_url, data_directory,
        data_store_identifier, window_classname, parent, background_color;
    std::optional<bool> background_throttling, prevent_overflow;
    std::string scroll_bar_style = "default";
    bool general_autofill_enabled = true;
};

struct SecurityConfig {
    std::optional<std::string> csp;      // none
    std::optional<std::string> dev_csp;  // none
    bool asset_protocol = false;
    bool freeze_prototype = false;
    std::vector<std::pair<std::string, std::string>> headers;  // none
};

struct AppConfig {
    std::string product_name;
    SemVer version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    std::string frontend_dist;  // build time only
    std::string dev_url;        // development only; the program never loads it
    std::vector<std::string> bundle_icons;
    SecurityConfig security;
    bool with_global_api = false;
    bool tray_icon = false;
    nlohmann::ordered_json plugins;  // {"updater": {"endpoints": [...], "pubkey": "..."}}
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

enum class PagePattern { Plain };

struct AppContext {
    AppConfig config;
    std::unique_ptr<assets::AssetTable> assets;
    std::span<const unsigned char> default_window_icon;  // 32 x 32 RGBA
    PackageInfo package;
    PagePattern pattern = PagePattern::Plain;
    std::vector<acl::PermissionManifest> manifests;
    std::shared_ptr<const acl::Authority> authority;

    const WindowConfig* window(std::string_view label) const;
};

// The updater's endpoint: the release manifest's path on the configured host,
// or the path alone when the build names no host.
std::string updater_endpoint(std::string_view host);
// A minisign public key as the configuration holds it: 152 base64 characters.
bool is_updater_key_form(std::string_view key);

AppContext build_app_context(std::unique_ptr<assets::AssetTable> assets);
// The context thread's entry: fills `slot` and hands it back.
std::optional<AppContext>& call_build_app_context(std::optional<AppContext>& slot,
                                                  std::unique_ptr<assets::AssetTable> assets);

}  // namespace kv
