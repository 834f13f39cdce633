// The program as a user starts it: none of the WebKit switches the other
// window tests set, so the renderer is the program's own choice. Started ten
// times, the window must draw its page every time.
#include <gtest/gtest.h>

#include <thread>

#include "lib/headless_child.h"
#include "window/window_harness.h"

namespace kv::test {
namespace {

namespace fs = std::filesystem;

TEST(PlainStart, TenStartsWithoutWebKitSwitchesAllDrawThePage) {
    constexpr std::size_t kDrawn = 40;
    for (int start = 0; start < 10; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        TempDir tmp;
        fs::create_directories(tmp.path() / "run");
        fs::permissions(tmp.path() / "run", fs::perms::owner_all);
        auto env = window_env(tmp.path() / "data", tmp.path() / "run");
        for (const char* v : {"WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE",
                              "LIBGL_ALWAYS_SOFTWARE"})
            env.erase(v);
        HeadlessChild program(KV_KESTROVAN_BIN, {}, env, tmp.path() / "stderr.txt");
        const std::string pid = std::to_string(program.pid());
        // Guard limits only: a start normally draws within a second or two,
        // and a busy machine makes that many times longer.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        std::string id;
        std::optional<ScreenRect> r;
        while (std::chrono::steady_clock::now() < until) {
            if (id.empty()) {
                std::string found;
                run_tool(
                    {"xdotool", "search", "--onlyvisible", "--pid", pid, "--name", "^Kestrovan$"},
                    &found);
                id = found.substr(0, found.find('\n'));
            }
            if (!id.empty() && (r = window_geometry(id)) && r->width > 800 &&
                grab_screen(*r).colours() >= kDrawn)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_FALSE(id.empty()) << "no window";
        ASSERT_TRUE(r.has_value());
        const auto shot = test_output_dir() / ("plain-start-" + std::to_string(start) + ".png");
        EXPECT_GE(grab_screen(*r, shot).colours(), kDrawn) << "the window stayed blank: " << shot;
        // The page lets a system close go when no transfer runs.
        char hex_id[32];
        std::snprintf(hex_id, sizeof hex_id, "0x%lx", std::stoul(id));
        run_tool({"wmctrl", "-i", "-c", hex_id});
        auto status = program.wait_within(std::chrono::seconds(120));
        if (!status) program.kill_now();
        EXPECT_EQ(status, std::optional<int>(0));
    }
}

}  // namespace
}  // namespace kv::test
