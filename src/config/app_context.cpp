/*
 * Assembles the `AppContext`: configuration, package information, permission data, page assets and
 * window icon. `build_app_context` fills it in one pass from constants, build-time definitions and
 * the small helpers above it, and `call_build_app_context` stores the result in a slot the caller
 * owns. The version text goes through `parse_semver`, and one that does not parse stops the build
 * with a `Panic`. The functions here keep no state between calls.
 */
#include "config/app_context.h"

#include <fmt/format.h>

#include "core/panic.h"
#include "config/window_icon.h"

#ifndef KV_UPDATER_HOST
// Used only when the build defines no value of its own; a definition must be a string literal, as
// it is passed on as text.
#define KV_UPDATER_HOST ""
#endif
#ifndef KV_UPDATER_PUBKEY
#define KV_UPDATER_PUBKEY ""
#endif

namespace kv {

std::string SemVer::text() const {
    return fmt::format("{}.{}.{}", major, minor, patch);
}

// Accepts exactly three decimal numbers joined by dots and nothing else: "1.20.3" gives 1, 20, 3,
// while "1.2", "1.2.3-beta" and " 1.2.3" give nullopt.
std::optional<SemVer> parse_semver(std::string_view text) {
    std::uint64_t parts[3] = {0, 0, 0};
    std::size_t n = 0;
    std::size_t i = 0;
    while (n < 3) {
        std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            parts[n] = parts[n] * 10 + static_cast<std::uint64_t>(text[i] - '0');
            ++i;
        }
        // Refuses an empty part and a leading zero. The length test keeps a lone "0" valid:
        // "0.1.0" passes, "01.1.0" does not.
        if (i == start || (i - start > 1 && text[start] == '0')) return std::nullopt;
        ++n;
        if (n < 3) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
    }
    if (i != text.size()) return std::nullopt;
    return SemVer{parts[0], parts[1], parts[2]};
}

// The first window with the label wins; null when none has it. The pointer leads into
// `config.windows` and is good only until that vector changes or is destroyed.
const WindowConfig* AppContext::window(std::string_view label) const {
    for (const auto& w : config.windows)
        if (w.label == label) return &w;
    return nullptr;
}

std::string updater_endpoint(std::string_view host) {
    if (host.empty()) return kUpdaterPath;
    return fmt::format("https://{}{}", host, kUpdaterPath);
}

// Checks the shape only and decodes nothing: 152 characters of the base64 alphabet, the last one
// or two of which may be '='.
bool is_updater_key_form(std::string_view key) {
    if (key.size() != 152) return false;
    std::size_t pad = 0;
    for (std::size_t i = 0; i < key.size(); ++i) {
        char c = key[i];
        bool b64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '+' || c == '/';
        if (c == '=') {
            ++pad;
        } else if (!b64 || pad > 0) {
            return false;
        }
    }
    return pad <= 2;
}

namespace {

// Called for both the configuration and the package information, so the two carry the same
// version.
SemVer product_version() {
    auto v = parse_semver(kProductVersion);
    if (!v) throw Panic("the product version is not a semantic version");
    return *v;
}

WindowConfig main_window() {
    WindowConfig w;
    w.label = "main";
    w.create = true;
    w.url = "index.html";
    w.title = "Kestrovan";
    w.width = 960;
    w.height = 720;
    w.min_width = 880;
    w.min_height = 640;
    w.center = true;
    w.decorations = false;
    w.resizable = w.maximizable = w.minimizable = w.closable = true;
    w.visible = w.focus = w.focusable = true;
    w.shadow = true;
    w.drag_drop_enabled = true;
    w.fullscreen = w.maximized = w.transparent = false;
    w.always_on_top = w.always_on_bottom = w.visible_on_all_workspaces = false;
    w.skip_taskbar = w.content_protected = false;
    w.incognito = false;
    w.zoom_hotkeys_enabled = false;
    w.browser_extensions_enabled = w.use_https_scheme = false;
    w.scroll_bar_style = "default";
    w.general_autofill_enabled = true;
    return w;
}

}  // namespace

// Takes ownership of the asset table and moves it into the context.
AppContext build_app_context(std::unique_ptr<assets::AssetTable> assets) {
    AppContext ctx;
    // 1. The configuration.
    auto& c = ctx.config;
    c.product_name = "Kestrovan";
    c.version = product_version();
    c.identifier = kProductIdentifier;
    c.windows.push_back(main_window());
    c.dev_url = "http://localhost:1420";
    c.frontend_dist = "../dist";
    c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                      "icons/icon.ico"};
    c.security = SecurityConfig{};
    c.with_global_api = false;
    c.tray_icon = false;
    c.plugins = nlohmann::ordered_json::object();
    c.plugins["updater"]["endpoints"] = nlohmann::ordered_json::array({updater_endpoint(KV_UPDATER_HOST)});
    c.plugins["updater"]["pubkey"] = std::string(KV_UPDATER_PUBKEY);
    // 2. The package information.
    ctx.package = PackageInfo{"Kestrovan", product_version(), "Kestrovan",
                              "Kestrovan for Windows — reliable iPhone-to-PC photo transfer",
                              "kestrovan"};
    // 3. The permission data: manifests first, then the grant.
    ctx.manifests = acl::permission_manifests();
    ctx.authority = std::make_shared<const acl::Authority>(acl::resolve_main_grant());
    // 4. The context itself.
    ctx.assets = std::move(assets);
    ctx.default_window_icon = default_window_icon_rgba();
    ctx.pattern = PagePattern::Plain;
    return ctx;
}

std::optional<AppContext>& call_build_app_context(std::optional<AppContext>& slot,
                                                  std::unique_ptr<assets::AssetTable> assets) {
    // The context is built before the slot is assigned, so if building throws, the slot keeps what
    // it held, though the asset table is already gone. Otherwise any earlier context is replaced.
    // The returned reference is the caller's own slot.
    slot = build_app_context(std::move(assets));
    return slot;
}

}  // namespace kv
