// The real program with its window, driven by the window tests: the same
// start-up and the same GTK shell as `kestrovan`, plus a JSON-lines control
// channel. Built for the tests only; the program itself has no such channel.
//
// One request per line on standard input, {"id":…,"op":…,…}; one answer per
// line on standard output, {"id":…,"ok":…} or {"id":…,"err":"…"}.
//   eval {js}               runs js as the body of an async function in the page
//   window {}               the window's position, size and state
//   snapshot {path}         what the web view shows, as PNG
//   screen {path}           the whole screen, as PNG
//   emit {event, payload_hex}   emits from a back-end thread of its own
//   emit_seq {event, count}     emits {"n":0..count-1} from one back-end thread
//   load_foreign {html, base}   shows a page that is not ours
//   load_uri {uri}          a navigation through the window's rules
//   second_launch {}        as if the program were started again
// With --fixture-page the window shows data/fixture-page instead of the
// real page; each --volume DIR lists DIR as a mounted card. The page may
// also call the program command "driver_emit_then_answer" ({event, count}):
// it emits count events, then answers count.
#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "lib/startup.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/volumes/folder_volume_source.h"

namespace {

std::mutex g_out;

void write_line(const nlohmann::json& j) {
    std::lock_guard g(g_out);
    std::string s = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void answer(const nlohmann::json& id, bool ok, const nlohmann::json& value) {
    nlohmann::json j;
    j["id"] = id;
    if (ok)
        j["ok"] = value;
    else
        j["err"] = value;
    write_line(j);
}

std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

class DriverShell final : public kv::shell::Shell {
  public:
    kv::gtk::GtkShell gtk;
    kv::Expected<int, std::string> run(kv::shell::Builder builder,
                                       std::shared_ptr<const kv::AppContext> context) override {
        auto inner = builder.handler;
        builder.handler = [inner](kv::shell::Request r) {
            if (r.command != "driver_emit_then_answer") return inner(std::move(r));
            auto event = r.args ? r.args->value("event", std::string("driver")) : "driver";
            int count = r.args ? r.args->value("count", 0) : 0;
            for (int i = 0; i < count; ++i)
                (void)r.app->emit(event, nlohmann::json{{"n", i}}.dump());
            r.respond.ok(std::to_string(count));
            return true;
        };
        std::thread([this] { read_requests(); }).detach();
        return gtk.run(std::move(builder), std::move(context));
    }
    bool second_instance() override { return gtk.second_instance(); }

  private:
    void read_requests() {
        std::string line;
        while (std::getline(std::cin, line)) {
            auto req = nlohmann::json::parse(line, nullptr, false);
            if (!req.is_object()) continue;
            gtk.post([this, req] { handle(req); });
        }
    }

    void handle(const nlohmann::json& req) {
        const auto id = req.value("id", nlohmann::json());
        const auto op = req.value("op", std::string());
        if (op == "eval") {
            gtk.evaluate(req.value("js", std::string()), [id](bool ok, std::string json) {
                if (ok)
                    answer(id, true, nlohmann::json::parse(json, nullptr, false));
                else
                    answer(id, false, json);
            });
        } else if (op == "window") {
            auto s = gtk.window_state();
            answer(id, true,
                   {{"x", s.x},
                    {"y", s.y},
                    {"width", s.width},
                    {"height", s.height},
                    {"maximized", s.maximized},
                    {"iconified", s.iconified},
                    {"focused", s.focused},
                    {"visible", s.visible},
                    {"decorated", s.decorated},
                    {"titlebarWidget", s.has_titlebar_widget},
                    {"closeListened", s.close_listened},
                    {"xid", s.xid},
                    {"uri", s.uri}});
        } else if (op == "snapshot") {
            gtk.snapshot(req.value("path", std::string()),
                         [id](bool ok, std::string e) { answer(id, ok, e); });
        } else if (op == "screen") {
            GdkWindow* root = gdk_get_default_root_window();
            int w = gdk_window_get_width(root), h = gdk_window_get_height(root);
            GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, 0, 0, w, h);
            bool ok = pb && gdk_pixbuf_save(pb, req.value("path", std::string()).c_str(), "png",
                                            nullptr, nullptr);
            if (pb) g_object_unref(pb);
            answer(id, ok, "");
        } else if (op == "emit" || op == "emit_seq") {
            auto app = gtk.app();
            std::thread([app, req, id, op] {
                const auto event = req.value("event", std::string());
                if (op == "emit") {
                    auto r = app->emit(event, from_hex(req.value("payload_hex", std::string())));
                    answer(id, r.has_value(), r ? "" : r.error());
                    return;
                }
                int count = req.value("count", 0);
                for (int i = 0; i < count; ++i)
                    (void)app->emit(event, nlohmann::json{{"n", i}}.dump());
                answer(id, true, count);
            }).detach();
        } else if (op == "load_foreign") {
            gtk.load_foreign_html(req.value("html", std::string()),
                                  req.value("base", std::string()));
            answer(id, true, nullptr);
        } else if (op == "load_uri") {
            gtk.load_uri(req.value("uri", std::string()));
            answer(id, true, nullptr);
        } else if (op == "second_launch") {
            gtk.second_instance();
            answer(id, true, nullptr);
        } else {
            answer(id, false, "unknown op");
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    DriverShell shell;
    kv::StartupOptions options;
    // --fixture-page: serve the small fixture page instead of the real one.
    // --volume DIR: DIR is listed as a mounted removable volume.
    std::vector<std::filesystem::path> volumes;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--fixture-page")
            options.page_assets = [] {
                return std::make_unique<kv::assets::SortedAssetTable>(
                    kv::assets::fixture_entries(), kv::assets::fixture_script_hashes());
            };
        else if (a == "--volume" && i + 1 < argc)
            volumes.emplace_back(argv[++i]);
    }
    if (!volumes.empty()) options.volume_source = std::make_shared<kv::FolderVolumeSource>(volumes);
    return kv::run(shell, std::move(options));
}
