/*
 * Turns a folder path into a file URI and asks GIO to start the default application for it,
 * reporting failure as text. A path that yields no URI never reaches the launch call.
 */
#include <gio/gio.h>

#include <memory>

#include "platform/launcher/launcher.h"

namespace kv::launcher {
namespace {

struct GFreeDeleter {
    void operator()(gchar* p) const { g_free(p); }
};
using GChars = std::unique_ptr<gchar, GFreeDeleter>;

struct GErrorDeleter {
    void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

class GioFolderLauncher : public FolderLauncher {
  public:
    Expected<void, std::string> open_folder(const std::filesystem::path& folder) override {
        auto uri = folder_uri(folder);
        if (!uri) return fail(uri.error());
        GError* raw = nullptr;
        gboolean ok = g_app_info_launch_default_for_uri(uri->c_str(), nullptr, &raw);
        // Owns the error from here on, so the early return below frees it too; while raw is still
        // null, unique_ptr skips the deleter.
        GErrorPtr error(raw);
        if (!ok)
            return fail(std::string(error ? error->message : "no application could be started"));
        return {};
    }
};

}  // namespace

Expected<std::string, std::string> folder_uri(const std::filesystem::path& folder) {
    std::error_code ec;
    // g_filename_to_uri accepts absolute paths only, so a relative folder is resolved against the
    // current directory first.
    auto absolute = std::filesystem::absolute(folder, ec);
    if (ec) return fail(ec.message());
    GError* raw = nullptr;
    GChars uri(g_filename_to_uri(absolute.c_str(), nullptr, &raw));
    GErrorPtr error(raw);
    if (!uri) return fail(std::string(error ? error->message : "invalid file name"));
    return std::string(uri.get());
}

std::shared_ptr<FolderLauncher> default_folder_launcher() {
    return std::make_shared<GioFolderLauncher>();
}

}  // namespace kv::launcher
