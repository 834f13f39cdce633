// The desktop window: GTK 3 with one WebKitGTK 4.1 web view showing the page
// from the embedded files under kestrovan://localhost/. The page talks to the
// back-end only through the "kestrovan" script message handler; a message
// counts only while the web view shows our own page, facility calls pass the
// permission check, program commands go to the serial dispatcher thread, and
// every answer and event reaches the page through one ordered queue.
//
// Threads: `run` must be called on the process's main thread and owns it
// until the window is gone; GTK and WebKit are touched there only.
// `second_instance`, the `AppHandle`'s members and `post` may be called from
// any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/shell/shell.h"

namespace kv::gtk {

struct WindowState {
    int x = 0, y = 0, width = 0, height = 0;  // logical pixels, frame excluded
    unsigned long xid = 0;                    // the X11 window, 0 elsewhere
    bool maximized = false, iconified = false, focused = false, visible = false;
    bool decorated = true;  // whether the window manager frames it
    bool has_titlebar_widget = false;
    bool close_listened = false;  // the page listens to close requests
    std::string uri;
};

class GtkShell final : public shell::Shell {
  public:
    GtkShell();
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    Expected<int, std::string> run(shell::Builder builder,
                                   std::shared_ptr<const AppContext> context) override;
    bool second_instance() override;
    // How long `second_instance`, called off the window's thread, waits for
    // that thread to act on the launch. Call before `run`.
    void set_second_instance_wait(std::chrono::milliseconds limit);
    // The shortest time from one delivery of events to the page to the next
    // (50 ms); what comes meanwhile goes together. Call before `run`.
    void set_event_spacing(std::chrono::milliseconds spacing);

    // Lets WebKitWebDriver drive the window (see automation.h). Only the
    // automation build can turn it on; elsewhere it changes nothing. Call
    // before `run`.
    void allow_automation();

    // What follows serves the window tests' driver; the program itself never
    // calls it.
    // Runs `work` on the window's thread once the page has been asked for.
    void post(std::function<void()> work);
    // Runs `body` in the page as an async function and answers its result as
    // JSON, or the error text.
    void evaluate(const std::string& body, std::function<void(bool ok, std::string json)> done);
    WindowState window_state() const;
    // Writes what the web view shows to a PNG file.
    void snapshot(const std::string& png_path, std::function<void(bool ok, std::string)> done);
    // Shows `html` as a page of `base_uri`, past the navigation rules: how a
    // test stands in for a page that is not ours.
    void load_foreign_html(const std::string& html, const std::string& base_uri);
    // Asks the web view to load `uri` through the navigation rules.
    void load_uri(const std::string& uri);
    std::shared_ptr<shell::AppHandle> app() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kv::gtk
