// Every constant of the application context.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "assets/asset_table.h"
#include "config/app_context.h"

namespace kv {
namespace {

// Builds a new context on each call and returns it by value, so no test works on another's copy.
AppContext make() {
    return build_app_context(assets::embedded_asset_table());
}

TEST(AppContext, IdentityAndPackage) {
    auto ctx = make();
    EXPECT_EQ(ctx.config.product_name, "Kestrovan");
    EXPECT_EQ(ctx.config.version.text(), "0.4.1");
    EXPECT_EQ(ctx.config.identifier, "com.kestrovan.windows");
    EXPECT_EQ(ctx.package.name, "Kestrovan");
    EXPECT_EQ(ctx.package.version.text(), "0.4.1");
    EXPECT_EQ(ctx.package.authors, "Kestrovan");
    // The three escaped bytes are the UTF-8 form of an em dash. The space after \x94 also ends
    // that escape; a hex digit in its place would be read as part of it.
    EXPECT_EQ(ctx.package.description,
              "Kestrovan for Windows \xE2\x80\x94 reliable iPhone-to-PC photo transfer");
    EXPECT_EQ(ctx.package.package_name, "kestrovan");
    EXPECT_EQ(ctx.pattern, PagePattern::Plain);
    EXPECT_EQ(ctx.config.frontend_dist, "../dist");
    EXPECT_FALSE(ctx.config.dev_url.empty());
    const std::vector<std::string> icons = {"icons/32x32.png", "icons/128x128.png",
                                            "icons/128x128@2x.png", "icons/icon.ico"};
    EXPECT_EQ(ctx.config.bundle_icons, icons);
    EXPECT_FALSE(ctx.config.security.csp);
    EXPECT_FALSE(ctx.config.security.dev_csp);
    EXPECT_FALSE(ctx.config.security.asset_protocol);
    EXPECT_FALSE(ctx.config.security.freeze_prototype);
    EXPECT_TRUE(ctx.config.security.headers.empty());
    EXPECT_FALSE(ctx.config.with_global_api);
    EXPECT_FALSE(ctx.config.tray_icon);
}

TEST(AppContext, TheMainWindow) {
    auto ctx = make();
    ASSERT_EQ(ctx.config.windows.size(), 1u);
    // window() searches by label and gives a null pointer for a label that isn't configured, as
    // the query for "other" shows. The ASSERT_NE has to stay ahead of the reads through w, because
    // an EXPECT would carry on and dereference null.
    const WindowConfig* w = ctx.window("main");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(ctx.window("other"), nullptr);
    EXPECT_EQ(w->label, "main");
    EXPECT_TRUE(w->create);
    EXPECT_EQ(w->url, "index.html");
    EXPECT_EQ(w->title, "Kestrovan");
    EXPECT_EQ(w->width, 960.0);
    EXPECT_EQ(w->height, 720.0);
    EXPECT_EQ(w->min_width, 880.0);
    EXPECT_EQ(w->min_height, 640.0);
    EXPECT_FALSE(w->max_width);
    EXPECT_FALSE(w->max_height);
    EXPECT_FALSE(w->x);
    EXPECT_FALSE(w->y);
    // The key serves only to name the flag in a failure message. A flag is covered here only if it
    // has a row.
    struct Flag {
        const char* key;
        bool value;
        bool expected;
    } flags[] = {
        {"center", w->center, true},
        {"decorations", w->decorations, false},
        {"resizable", w->resizable, true},
        {"maximizable", w->maximizable, true},
        {"minimizable", w->minimizable, true},
        {"closable", w->closable, true},
        {"visible", w->visible, true},
        {"focus", w->focus, true},
        {"focusable", w->focusable, true},
        {"shadow", w->shadow, true},
        {"dragDropEnabled", w->drag_drop_enabled, true},
        {"fullscreen", w->fullscreen, false},
        {"maximized", w->maximized, false},
        {"transparent", w->transparent, false},
        {"alwaysOnTop", w->always_on_top, false},
        {"alwaysOnBottom", w->always_on_bottom, false},
        {"visibleOnAllWorkspaces", w->visible_on_all_workspaces, false},
        {"skipTaskbar", w->skip_taskbar, false},
        {"contentProtected", w->content_protected, false},
        {"incognito", w->incognito, false},
        {"zoomHotkeysEnabled", w->zoom_hotkeys_enabled, false},
        {"browserExtensionsEnabled", w->browser_extensions_enabled, false},
        {"useHttpsScheme", w->use_https_scheme, false},
        {"generalAutofillEnabled", w->general_autofill_enabled, true},
    };
    // EXPECT lets the loop go on after a mismatch, so one run reports all the wrong flags.
    for (const auto& f : flags) EXPECT_EQ(f.value, f.expected) << f.key;
    EXPECT_EQ(w->scroll_bar_style, "default");
    EXPECT_FALSE(w->theme);
    EXPECT_FALSE(w->devtools);
    EXPECT_FALSE(w->user_agent);
    EXPECT_FALSE(w->additional_browser_args);
    EXPECT_FALSE(w->proxy_url);
    EXPECT_FALSE(w->data_directory);
    EXPECT_FALSE(w->data_store_identifier);
    EXPECT_FALSE(w->window_classname);
    EXPECT_FALSE(w->parent);
    EXPECT_FALSE(w->background_color);
    EXPECT_FALSE(w->background_throttling);
    EXPECT_FALSE(w->prevent_overflow);
}

TEST(AppContext, Updater) {
    auto ctx = make();
    const auto& plugins = ctx.config.plugins;
    // The size check and the at() lookup together pin the set: exactly one plugin, and its key is
    // "updater". The same pairing below admits only "endpoints" and "pubkey".
    ASSERT_EQ(plugins.size(), 1u);
    const auto& u = plugins.at("updater");
    ASSERT_EQ(u.size(), 2u);
    ASSERT_EQ(u.at("endpoints").size(), 1u);
    const std::string endpoint = u.at("endpoints")[0];
    const std::string path = "/Sallowmere/kestrovan-releases/releases/latest/download/latest.json";
    // The suffix must match whatever host the build sets in KV_UPDATER_HOST; the next check ties
    // the whole address to that host.
    EXPECT_TRUE(endpoint.ends_with(path)) << endpoint;
    EXPECT_EQ(endpoint, updater_endpoint(KV_UPDATER_HOST));
    const std::string key = u.at("pubkey");
    EXPECT_EQ(key, KV_UPDATER_PUBKEY);
    if (!key.empty()) {
        EXPECT_TRUE(is_updater_key_form(key));
    }
}

TEST(AppContext, UpdaterEndpointAndKeyForm) {
    EXPECT_EQ(updater_endpoint(""),
              "/Sallowmere/kestrovan-releases/releases/latest/download/latest.json");
    EXPECT_EQ(updater_endpoint("releases.example.org"),
              "https://releases.example.org/Sallowmere/kestrovan-releases/releases/latest/"
              "download/latest.json");
    // 148 letters plus these four characters make 152. The tail brings in both symbols of the
    // standard Base64 alphabet and one trailing pad.
    std::string key(148, 'A');
    key += "b+/=";
    EXPECT_TRUE(is_updater_key_form(key));
    // Dropping the first character leaves 151, and adding one below gives 153 and also moves the
    // pad away from the end.
    EXPECT_FALSE(is_updater_key_form(key.substr(1)));
    EXPECT_FALSE(is_updater_key_form(key + "A"));
    std::string bad = key;
    // The length stays 152 here, so only the character itself can cause the refusal: '-' belongs
    // to the URL variant of Base64, not the standard one.
    bad[10] = '-';
    EXPECT_FALSE(is_updater_key_form(bad));
    std::string inner_pad = key;
    inner_pad[10] = '=';
    EXPECT_FALSE(is_updater_key_form(inner_pad));
}

TEST(AppContext, WindowIconIsTheRasterisedDrawing) {
    auto ctx = make();
    // 32 x 32 pixels at 4 bytes each make 4096. Stopping here on a wrong size keeps the indexing
    // below in range.
    ASSERT_EQ(ctx.default_window_icon.size(), 4096u);
    // Corners of the rounded tile are transparent, its middle is opaque.
    auto alpha = [&](int x, int y) { return ctx.default_window_icon[(y * 32 + x) * 4 + 3]; };
    // Alpha is the fourth byte of a pixel, so (0, 0) reads index 3, (31, 31) reads 4095, the last
    // byte, and (16, 16) reads (16 * 32 + 16) * 4 + 3 = 2115.
    EXPECT_EQ(alpha(0, 0), 0);
    EXPECT_EQ(alpha(31, 31), 0);
    EXPECT_EQ(alpha(16, 16), 255);
    std::ifstream png(KV_ICON_PNG, std::ios::binary);
    EXPECT_TRUE(png.good());
}

TEST(AppContext, PermissionsAndAssets) {
    auto ctx = make();
    EXPECT_EQ(ctx.manifests.size(), 16u);
    // The authority is dereferenced next, so a null one must end the test here.
    ASSERT_TRUE(ctx.authority);
    EXPECT_EQ(ctx.authority->grant().allowed.size(), 136u);
    EXPECT_FALSE(ctx.authority->check("plugin:window|set_progress_bar", "main",
                                      acl::ExecutionContext::Local));
    ASSERT_TRUE(ctx.assets);
    // Asset lookup takes a path with a leading slash, unlike the window's url, which is plain
    // "index.html".
    EXPECT_TRUE(ctx.assets->lookup("/index.html").has_value());
}

TEST(AppContext, CallerSlot) {
    // The slot starts empty. The call fills it and returns a reference to the optional itself,
    // which is why the two addresses must be equal.
    std::optional<AppContext> slot;
    auto& same = call_build_app_context(slot, assets::embedded_asset_table());
    EXPECT_EQ(&same, &slot);
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->config.version.text(), "0.4.1");
}

TEST(SemVer, Parse) {
    EXPECT_EQ(parse_semver("0.4.1")->text(), "0.4.1");
    EXPECT_EQ(parse_semver("10.20.30")->patch, 30u);
    // Besides wrong part counts and non-digits, the list covers a leading zero ("01.2.3"), an
    // empty middle part ("1..2") and a hyphen with nothing after it.
    for (auto bad : {"", "0.4", "0.4.1.2", "a.b.c", "01.2.3", "1..2", "1.2.3-"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
}

}  // namespace
}  // namespace kv
