// The renderer choice: when the page must be drawn without GPU buffers, and
// that a variable the user set is never changed.
#include "platform/gtk/renderer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "support/support.h"

namespace kv::gtk {
namespace {

using Switches = std::vector<std::pair<std::string, std::string>>;

TEST(Renderer, GpuBuffersAreTurnedOffUnlessBothTheNodeAndTheDisplayCanTakeThem) {
    struct Case {
        bool node, display;
        std::map<std::string, std::string> env;
        Switches expected;
    } cases[] = {
        {true, true, {}, {}},
        {false, true, {}, {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}}},
        {true, false, {}, {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}}},
        {false, false, {}, {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}}},
        // The user's own setting stands, whatever it says.
        {false, false, {{"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}}, {}},
        {false, true, {{"WEBKIT_DISABLE_DMABUF_RENDERER", ""}}, {}},
        {true, true, {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}}, {}},
        // Other variables play no part.
        {false,
         true,
         {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}},
         {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}}},
    };
    for (const auto& c : cases) {
        auto lookup = [&](const char* name) -> const char* {
            auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        EXPECT_EQ(renderer_switches({c.node, c.display}, lookup), c.expected)
            << c.node << " " << c.display << " " << c.env.size();
    }
}

TEST(Renderer, ARenderNodeCountsOnlyWhenItOpens) {
    test::TempDir tmp;
    const auto dri = tmp.path() / "dri";
    EXPECT_FALSE(has_usable_render_node(dri));  // no folder at all
    std::filesystem::create_directories(dri);
    EXPECT_FALSE(has_usable_render_node(dri));
    std::ofstream(dri / "card0") << "";
    EXPECT_FALSE(has_usable_render_node(dri));  // a display node is no render node
    std::filesystem::create_symlink(tmp.path() / "gone", dri / "renderD128");
    EXPECT_FALSE(has_usable_render_node(dri));  // listed, but cannot be opened
    std::ofstream(dri / "renderD129") << "";
    EXPECT_TRUE(has_usable_render_node(dri));
}

}  // namespace
}  // namespace kv::gtk
