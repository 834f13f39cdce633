// The page built from web/ in the real window, and the page's event fixtures
// delivered through the real bridge.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "window/fake_notifications.h"
#include "window/window_harness.h"

namespace kv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json contract(const std::string& name) {
    std::ifstream in(std::string(KV_WEB_CONTRACT_DIR) + "/" + name);
    EXPECT_TRUE(in.good()) << name;
    return json::parse(in);
}

const char* kPost =
    "const post = (m) => window.webkit.messageHandlers.kestrovan.postMessage(m)"
    ".then((v) => ['ok', v], (e) => ['err', e, typeof e]);";

TEST(RealPage, RendersItsShellAndTalksToTheBackEnd) {
    TempDir tmp;
    WindowProgram p(tmp.path(), "real", true);
    ASSERT_TRUE(p.wait_for("document.querySelector('button[aria-label=\"Minimize\"]')"));
    ASSERT_TRUE(p.wait_for("document.querySelector('h1') && document.fonts.status === 'loaded'"));
    EXPECT_EQ(p.eval("return document.title;"), "Kestrovan");
    EXPECT_EQ(p.eval("return location.href;"), "kestrovan://localhost/index.html");
    // The stylesheet applied and the page's own fonts loaded from our scheme.
    EXPECT_EQ(p.eval("return document.styleSheets.length > 0 && "
                     "[...document.fonts].some((f) => f.status === 'loaded');"),
              true);
    auto out = test_output_dir();
    p.request("snapshot", {{"path", (out / "real-page.png").string()}});
    p.request("screen", {{"path", (out / "real-page-screen.png").string()}});

    // Every facility call of the page's fixtures that leaves the window in
    // place answers with a value of its fixture's type.
    int checked = 0;
    for (const auto& c : contract("calls.json")) {
        const std::string cmd = c["message"]["cmd"];
        static const std::set<std::string> safe = {"app_info",
                                                   "prefs_get",
                                                   "db_health",
                                                   "list_known_devices",
                                                   "check_apple_drivers_cmd",
                                                   "discover_devices",
                                                   "plugin:event|listen",
                                                   "plugin:window|is_maximized",
                                                   "plugin:window|set_progress_bar",
                                                   "plugin:notification|is_permission_granted",
                                                   "plugin:app|version",
                                                   "cancel_transfer"};
        if (!safe.count(cmd)) continue;
        ++checked;
        auto r = p.eval(std::string(kPost) + "return await post(" + c["message"].dump() + ");");
        if (cmd == "plugin:window|set_progress_bar") {
            EXPECT_EQ(
                r, json::array({"err", "Command plugin:window|set_progress_bar not allowed by ACL",
                                "string"}));
            continue;
        }
        ASSERT_EQ(r[0], "ok") << cmd << " " << r;
        EXPECT_EQ(r[1].type(), c["answer"].type()) << cmd << " " << r;
        if (cmd == "app_info") {
            for (auto& [k, v] : c["answer"].items()) EXPECT_TRUE(r[1].contains(k)) << k;
            EXPECT_EQ(r[1]["dataDir"], p.data_dir().string());
        }
    }
    EXPECT_EQ(checked, 16);  // five listens among them
}

TEST(RealPage, TitleBarMaximizesAndASystemCloseWithoutTransferCloses) {
    TempDir tmp;
    WindowProgram p(tmp.path(), "real", true);
    ASSERT_TRUE(p.wait_for("document.querySelector('button[aria-label=\"Maximize\"]')"));
    p.eval("document.querySelector('button[aria-label=\"Maximize\"]').click();");
    ASSERT_TRUE(p.wait_for("document.querySelector('button[aria-label=\"Restore\"]')"));
    EXPECT_EQ(p.window()["maximized"], true);
    p.request("snapshot", {{"path", (test_output_dir() / "real-page-maximized.png").string()}});
    p.eval("document.querySelector('button[aria-label=\"Restore\"]').click();");
    ASSERT_TRUE(p.wait_for("document.querySelector('button[aria-label=\"Maximize\"]')"));
    // Once the page's close guard is in place, close as the window manager
    // does: no transfer runs, so the page lets it go.
    auto guarded = [&] { return p.window()["closeListened"] == true; };
    for (int i = 0; i < 1200 && !guarded(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(guarded());
    char hex_id[32];
    std::snprintf(hex_id, sizeof hex_id, "0x%lx", std::stoul(p.xid()));
    ASSERT_EQ(run_tool({"wmctrl", "-i", "-c", hex_id}), 0);
    EXPECT_EQ(p.wait_exit(), 0);
}

TEST(RealPage, AfterItsWebProcessIsKilledASystemCloseEndsTheProgram) {
    TempDir tmp;
    WindowProgram p(tmp.path(), "real", true);
    ASSERT_TRUE(p.wait_for("document.querySelector('button[aria-label=\"Minimize\"]')"));
    // The page's close guard is in place before its process goes.
    auto guarded = [&] { return p.window()["closeListened"] == true; };
    for (int i = 0; i < 1200 && !guarded(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(guarded());
    char hex_id[32];
    std::snprintf(hex_id, sizeof hex_id, "0x%lx", std::stoul(p.xid()));
    const auto web = p.web_processes();
    ASSERT_EQ(web.size(), 1u);
    ASSERT_EQ(kill(web[0], SIGKILL), 0);
    ASSERT_TRUE(p.wait_for_log("the page's web process ended"));
    // The window manager's close, as its button or Alt+F4 sends it: whether
    // it arrives before the page is back or after, nothing holds it.
    ASSERT_EQ(run_tool({"wmctrl", "-i", "-c", hex_id}), 0);
    auto status = p.wait_exit_within(std::chrono::seconds(120));
    ASSERT_TRUE(status.has_value()) << "the window did not close";
    EXPECT_EQ(*status, 0);
}

// "rgb(r, g, b)" as the page reports a colour, as 0xRRGGBB.
unsigned css_rgb(const std::string& css) {
    unsigned r = 0, g = 0, b = 0;
    EXPECT_EQ(std::sscanf(css.c_str(), "rgb(%u, %u, %u)", &r, &g, &b), 3) << css;
    return r << 16 | g << 8 | b;
}

bool near(unsigned a, unsigned b) {
    for (int shift : {16, 8, 0})
        if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > 3) return false;
    return true;
}

TEST(RealPage, TheWindowFrameWearsThePagesBackgroundInBothThemes) {
    TempDir tmp;
    WindowProgram p(tmp.path(), "real", true);
    ASSERT_TRUE(p.wait_for("document.querySelector('h1') && document.fonts.status === 'loaded'"));
    const auto rect = window_geometry(p.xid());
    ASSERT_TRUE(rect.has_value());
    for (const std::string theme : {"dark", "light"}) {
        SCOPED_TRACE(theme);
        // The colour the page paints behind everything (its window element),
        // as the screen shows it, once any transition has ended. The shell's
        // own effect may still apply the saved theme just after the heading
        // first shows, so the attribute is set again whenever it was undone.
        std::string css, settled;
        for (int i = 0; i < 200; ++i) {
            css = p.eval("const want = '" + theme + R"js(';
                const root = document.documentElement;
                if (root.getAttribute('data-theme') !== want) {
                    root.setAttribute('data-theme', want);
                    return 'set';
                }
                const c = document.createElement('canvas').getContext('2d');
                c.fillStyle = getComputedStyle(document.querySelector('.window')).backgroundColor;
                c.fillRect(0, 0, 1, 1);
                const [r, g, b] = c.getImageData(0, 0, 1, 1).data;
                return `rgb(${r}, ${g}, ${b})`;)js");
            if (css == settled) break;
            settled = css;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        const unsigned page = css_rgb(css);
        // The frame is the band the window draws around the page; sample it
        // on all four sides, away from the corners.
        auto frame_pixels = [&](const ScreenGrab& g) {
            return std::vector<unsigned>{g.at(2, g.height / 2), g.at(g.width - 3, g.height / 2),
                                         g.at(g.width / 2, 2), g.at(g.width / 2, g.height - 3)};
        };
        bool matched = false;
        ScreenGrab grab;
        for (int i = 0; i < 600 && !matched; ++i) {
            grab = grab_screen(*rect);
            matched = grab.width > 10;
            for (unsigned px : frame_pixels(grab)) matched = matched && near(px, page);
            if (!matched) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        const auto shot = test_output_dir() / ("window-frame-" + theme + ".png");
        grab = grab_screen(*rect, shot);
        ASSERT_GT(grab.width, 10);
        for (unsigned px : frame_pixels(grab))
            EXPECT_TRUE(near(px, page))
                << std::hex << px << " beside the page's " << page << " in " << shot;
        const int luminance = int((page >> 16) & 0xff) + int((page >> 8) & 0xff) + int(page & 0xff);
        if (theme == "dark")
            EXPECT_LT(luminance, 3 * 80);
        else
            EXPECT_GT(luminance, 3 * 180);
    }
}

// A card of `count` small camera files, as a folder the driver lists as a
// mounted volume.
fs::path make_card(const fs::path& root, int count) {
    const auto dcim = root / "DCIM" / "100TEST";
    fs::create_directories(dcim);
    for (int i = 1; i <= count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%04d.JPG", i);
        std::ofstream f(dcim / name, std::ios::binary);
        f << "\xFF\xD8\xFF\xE0" << std::string(2000 + i, static_cast<char>('a' + i)) << "\xFF\xD9";
    }
    return root;
}

enum class Sight { Minimised, Covered, Visible };

// Runs one transfer of a three-file card from the real page while the window
// is in `sight`, and answers what the notification service received.
std::vector<ReceivedNotification> notifications_of_a_transfer(Sight sight) {
    TempDir tmp;
    const auto card = make_card(tmp.path() / "card", 3);
    const auto dest = tmp.path() / "Pictures";
    fs::create_directories(dest);
    fs::create_directories(tmp.path() / "data" / "Kestrovan");
    std::ofstream(tmp.path() / "data" / "Kestrovan" / "prefs.json") << json{
        {"destination", dest.string()},
        {"organizationStyle", "dateFolders"},
        {"convertHeic", false},
        {"smartCopy", true},
        {"deleteAfterTransfer", false},
        {"theme", "system"},
        {"language", "en"},
        {"checkUpdatesOnLaunch", false},
        {"reduceMotion", false},
        {"shareUsageData", false}}.dump();
    FakeNotificationService service;
    WindowOptions options;
    options.name = "notify";
    options.real_page = true;
    options.args = {"--volume", card.string()};
    options.env["DBUS_SESSION_BUS_ADDRESS"] = service.address();
    // As a user starts it: the renderer is the program's own choice.
    options.env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "";
    options.env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "";
    WindowProgram p(tmp.path(), options);
    const std::string start =
        "[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Start "
        "Transfer')";
    EXPECT_TRUE(p.wait_for(start + " && !" + start + ".disabled", std::chrono::seconds(120)));

    std::unique_ptr<TempDir> cover_root;
    std::unique_ptr<WindowProgram> cover;
    if (sight == Sight::Minimised) {
        // The title bar's own button, as the user minimises it.
        p.eval("document.querySelector('button[aria-label=\"Minimize\"]').click();");
        EXPECT_TRUE(p.wait_for("document.hidden"));
    } else if (sight == Sight::Covered) {
        // Another window of the same size opens over it, centred as it is.
        cover_root = std::make_unique<TempDir>();
        cover = std::make_unique<WindowProgram>(cover_root->path(), "cover");
        EXPECT_TRUE(cover->wait_ready());
        EXPECT_TRUE(cover->wait_for("document.hasFocus()"));
        const auto under = window_geometry(p.xid()), over = window_geometry(cover->xid());
        EXPECT_TRUE(under && over && over->x <= under->x && over->y <= under->y &&
                    over->x + over->width >= under->x + under->width &&
                    over->y + over->height >= under->y + under->height);
        EXPECT_TRUE(p.wait_for("document.hidden")) << p.log_text();
    } else {
        EXPECT_TRUE(p.wait_for("document.hasFocus() && !document.hidden"));
    }
    p.eval(start + ".click();");
    EXPECT_TRUE(p.wait_for("document.body.textContent.includes('Done!')", std::chrono::seconds(120)))
        << p.eval("return document.body.textContent;");
    // The transfer really ran: the card's three files are in the destination.
    int placed = 0;
    for (const auto& e : fs::recursive_directory_iterator(dest))
        if (e.is_regular_file() && e.path().filename().string().starts_with("IMG_")) ++placed;
    EXPECT_EQ(placed, 3);
    if (sight != Sight::Visible) service.wait_for_calls("Notify", 1, std::chrono::seconds(60));
    // Nothing more comes: the decision is taken once per showing.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return service.notifications();
}

TEST(RealPage, ATransferThatEndsWhileTheWindowIsMinimisedNotifiesOnce) {
    auto got = notifications_of_a_transfer(Sight::Minimised);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].summary, "Kestrovan — Transfer complete");
    EXPECT_EQ(got[0].body, "3 files transferred.");
}

TEST(RealPage, ATransferThatEndsWhileTheWindowIsCoveredNotifiesOnce) {
    auto got = notifications_of_a_transfer(Sight::Covered);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].summary, "Kestrovan — Transfer complete");
    EXPECT_EQ(got[0].body, "3 files transferred.");
}

TEST(RealPage, ATransferThatEndsInTheVisibleFocusedWindowDoesNotNotify) {
    EXPECT_TRUE(notifications_of_a_transfer(Sight::Visible).empty());
}

TEST(PageContractEvents, EveryFixtureEventArrivesAsItWasEmitted) {
    TempDir tmp;
    WindowProgram p(tmp.path());
    ASSERT_TRUE(p.wait_ready());
    auto events = contract("events.json");
    p.eval("window.got = [];");
    std::set<std::string> names;
    for (const auto& e : events) names.insert(e["event"]);
    for (const auto& n : names)
        p.eval("await window.kv.listen(" + json(n).dump() + ", (x) => window.got.push([" +
               json(n).dump() + ", x]));");
    for (const auto& e : events)
        p.emit(e["event"], e["payload"].dump());
    ASSERT_TRUE(p.wait_for("window.got.length === " + std::to_string(events.size())));
    auto got = p.eval("return window.got;");
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(got[i][0], events[i]["event"]);
        EXPECT_EQ(got[i][1], events[i]["payload"]) << events[i]["event"];
    }
}

}  // namespace
}  // namespace kv::test
