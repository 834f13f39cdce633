/*
 * Probes the GPU render node and the display, turns the two facts into environment switches, then
 * sets and logs them. `renderer_switches` decides from its arguments alone, so it can be run
 * without a GPU or a display.
 */
#include "platform/gtk/renderer.h"

#include <fcntl.h>
#include <gdk/gdk.h>
#include <unistd.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif

#include <cstdlib>
#include <system_error>

#include "lib/log/log.h"

namespace kv::gtk {
namespace {

constexpr const char* kTarget = "kestrovan_lib::window";

bool display_takes_gpu_buffers(GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
    if (display && GDK_IS_X11_DISPLAY(display)) {
        int opcode = 0, event = 0, error = 0;
        // Only an X11 display is asked for DRI3, the extension that passes buffers as file
        // descriptors; a null or other display, such as Wayland, answers true below.
        return XQueryExtension(gdk_x11_display_get_xdisplay(display), "DRI3", &opcode, &event,
                               &error) != 0;
    }
#endif
    (void)display;
    return true;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> renderer_switches(
    const RendererFacts& facts, const std::function<const char*(const char*)>& lookup) {
    std::vector<std::pair<std::string, std::string>> out;
    const bool gpu_path = facts.render_node && facts.display_takes_gpu_buffers;
    // Both facts must hold to keep GPU buffers. A variable that is set, even to an empty string,
    // counts as the user's choice.
    if (!gpu_path && lookup(kDmabufSwitch) == nullptr) out.emplace_back(kDmabufSwitch, "1");
    return out;
}

bool has_usable_render_node(const std::filesystem::path& dri_dir) {
    std::error_code ec;
    // A missing or unreadable directory sets `ec` instead of throwing, and the answer is false.
    for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (!it->path().filename().string().starts_with("renderD")) continue;
        // Opening is the test, since a node may exist without this user having permission for it.
        const int fd = ::open(it->path().c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
    }
    return false;
}

std::vector<std::pair<std::string, std::string>> choose_renderer(GdkDisplay* display) {
    RendererFacts facts;
    facts.render_node = has_usable_render_node("/dev/dri");
    facts.display_takes_gpu_buffers = display_takes_gpu_buffers(display);
    auto switches = renderer_switches(facts, [](const char* name) { return std::getenv(name); });
    for (const auto& [name, value] : switches) {
        ::setenv(name.c_str(), value.c_str(), 1);
        log::info(kTarget, "the page is drawn without GPU buffers",
                  {log::f("render_node", facts.render_node),
                   log::f("display_takes_gpu_buffers", facts.display_takes_gpu_buffers)});
    }
    return switches;
}

}  // namespace kv::gtk
