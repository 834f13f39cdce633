// The page built from web/ in the real window, and the page's event fixtures
// delivered through the real bridge.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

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
    // Give the page time to have registered its close guard, then close as
    // the window manager does: no transfer runs, so the page lets it go.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    char hex_id[32];
    std::snprintf(hex_id, sizeof hex_id, "0x%lx", std::stoul(p.xid()));
    ASSERT_EQ(run_tool({"wmctrl", "-i", "-c", hex_id}), 0);
    EXPECT_EQ(p.wait_exit(), 0);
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
