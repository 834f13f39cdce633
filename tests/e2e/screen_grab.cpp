// Writes the whole virtual screen to a PNG file: what the end-to-end suite
// shows of windows other than the page (the folder dialog). Usage:
//   kv-screen-grab OUT.png
#include <gdk/gdk.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kv-screen-grab OUT.png\n");
        return 2;
    }
    if (!gdk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "kv-screen-grab: cannot open the display\n");
        return 1;
    }
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                               gdk_window_get_height(root));
    GError* error = nullptr;
    const bool ok = pb && gdk_pixbuf_save(pb, argv[1], "png", &error, nullptr);
    if (!ok) std::fprintf(stderr, "kv-screen-grab: %s\n", error ? error->message : "no image");
    if (error) g_error_free(error);
    if (pb) g_object_unref(pb);
    return ok ? 0 : 1;
}
