// Which of WebKit's renderers the window can use. WebKit's default renderer
// hands GPU buffers (DMA-BUF) from the web process to the window; without a
// GPU render node, or on an X server that cannot take such buffers (Xvfb,
// a remote display), the page stays blank. WebKit reads its choice from the
// environment once, when the first web view is made, so the choice is made
// before that and written there; a variable the user set is left as it is.
//
// Threads: `choose_renderer` on the main thread, before any web view and
// before other threads read the environment; the rest is pure.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

typedef struct _GdkDisplay GdkDisplay;

namespace kv::gtk {

inline constexpr const char* kDmabufSwitch = "WEBKIT_DISABLE_DMABUF_RENDERER";

struct RendererFacts {
    bool render_node = false;               // a GPU render node can be opened
    bool display_takes_gpu_buffers = true;  // false on an X server without DRI3
};

// The variables to set, name and value; none that `lookup` already finds.
std::vector<std::pair<std::string, std::string>> renderer_switches(
    const RendererFacts& facts, const std::function<const char*(const char*)>& lookup);

// Whether `dri_dir` (normally /dev/dri) holds a render node ("renderD…") that
// this process can open for reading and writing.
bool has_usable_render_node(const std::filesystem::path& dri_dir);

// Probes the machine and `display`, then sets the switches in the process's
// environment. Answers what it set (for the log and the tests).
std::vector<std::pair<std::string, std::string>> choose_renderer(GdkDisplay* display);

}  // namespace kv::gtk
