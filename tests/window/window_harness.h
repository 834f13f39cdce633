// The real program with its window, driven through the test driver's control
// channel on a virtual display (see scripts/under-xvfb.sh). Each test gets a
// fresh data folder and runtime folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lib/headless_child.h"
#include "support/support.h"

namespace kv::test {

// The environment of the programs under test: the display, the session bus
// and WebKit's switches from the runner, plus the test's own folders.
std::map<std::string, std::string> window_env(const std::filesystem::path& data_home,
                                              const std::filesystem::path& runtime_dir);

struct WindowOptions {
    std::string name = "driver";
    // The page built from web/ instead of the fixture page.
    bool real_page = false;
    // More arguments for the driver (such as "--volume DIR").
    std::vector<std::string> args;
    // Set over the environment of `window_env`; an empty value removes the
    // variable.
    std::map<std::string, std::string> env;
};

class WindowProgram {
  public:
    // `real_page`: the page built from web/ instead of the fixture page.
    explicit WindowProgram(const std::filesystem::path& root, std::string name = "driver",
                           bool real_page = false);
    WindowProgram(const std::filesystem::path& root, WindowOptions options);
    ~WindowProgram();

    // Sends one request and waits for its answer ("ok" or "err" member).
    nlohmann::json request(const std::string& op, nlohmann::json fields = nlohmann::json::object());
    // Delivers `payload` (any bytes, JSON or not) to the page as the back-end
    // event `event`; the driver's answer.
    nlohmann::json emit(const std::string& event, const std::string& payload);
    // Runs `js` as an async function body in the page; its value, or throws
    // with the error text.
    nlohmann::json eval(const std::string& js);
    // Runs `js` in the page without waiting for an answer (the window may be
    // gone before one could come).
    void fire(const std::string& js);
    // Polls `js` (an expression) until it is truthy; false at the guard limit,
    // which only catches a page that never gets there, also on a busy machine.
    bool wait_for(const std::string& js,
                  std::chrono::milliseconds limit = std::chrono::seconds(60));
    bool wait_ready();
    nlohmann::json window();
    std::string xid();
    // Waits for the program to end; its exit status.
    int wait_exit();
    // The same, giving up after `limit`; nothing when it still runs.
    std::optional<int> wait_exit_within(std::chrono::milliseconds limit);
    // The web processes the program has started (WebKit's own children).
    std::vector<pid_t> web_processes() const;
    const std::filesystem::path& data_home() const { return data_home_; }
    const std::filesystem::path& runtime_dir() const { return runtime_dir_; }
    std::filesystem::path data_dir() const { return data_home_ / "Kestrovan"; }
    std::string log_text() const;
    // The log is written by a background thread: polls it until it holds
    // `text`; false at the guard limit.
    bool wait_for_log(const std::string& text,
                      std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  private:
    std::filesystem::path data_home_;
    std::filesystem::path runtime_dir_;
    std::filesystem::path stderr_file_;
    std::unique_ptr<HeadlessChild> child_;
    int next_id_ = 1;
    std::optional<int> exit_;
};

struct ScreenRect {
    int x = 0, y = 0, width = 0, height = 0;
};

// An X window's place on the screen, frame drawn by the program included.
std::optional<ScreenRect> window_geometry(const std::string& xid);

// What the screen shows inside a rectangle, one 0xRRGGBB value per pixel.
struct ScreenGrab {
    int width = 0, height = 0;
    std::vector<unsigned> rgb;
    unsigned at(int x, int y) const { return rgb[static_cast<std::size_t>(y * width + x)]; }
    // How many colours it holds: a blank window shows one or two, a page
    // with text, pictures and panels hundreds.
    std::size_t colours() const;
};
// Grabs `r` from the screen (the test process's own display connection),
// and writes it as PNG to `save_to` when that is given.
ScreenGrab grab_screen(const ScreenRect& r, const std::filesystem::path& save_to = {});

// Runs a tool (xdotool, wmctrl, …) against the virtual display.
int run_tool(const std::vector<std::string>& argv, std::string* out = nullptr);
std::filesystem::path test_output_dir();

}  // namespace kv::test
