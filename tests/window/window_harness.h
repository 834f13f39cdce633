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

#include "lib/headless_child.h"
#include "support/support.h"

namespace kv::test {

// The environment of the programs under test: the display, the session bus
// and WebKit's switches from the runner, plus the test's own folders.
std::map<std::string, std::string> window_env(const std::filesystem::path& data_home,
                                              const std::filesystem::path& runtime_dir);

class WindowProgram {
  public:
    // `real_page`: the page built from web/ instead of the fixture page.
    explicit WindowProgram(const std::filesystem::path& root, std::string name = "driver",
                           bool real_page = false);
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
    // Polls `js` (an expression) until it is truthy; false at the guard limit.
    bool wait_for(const std::string& js,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));
    bool wait_ready();
    nlohmann::json window();
    std::string xid();
    // Waits for the program to end; its exit status.
    int wait_exit();
    const std::filesystem::path& data_home() const { return data_home_; }
    const std::filesystem::path& runtime_dir() const { return runtime_dir_; }
    std::filesystem::path data_dir() const { return data_home_ / "Kestrovan"; }
    std::string log_text() const;
    // The log is written by a background thread: polls it until it holds
    // `text`; false at the guard limit.
    bool wait_for_log(const std::string& text,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  private:
    std::filesystem::path data_home_;
    std::filesystem::path runtime_dir_;
    std::filesystem::path stderr_file_;
    std::unique_ptr<HeadlessChild> child_;
    int next_id_ = 1;
    std::optional<int> exit_;
};

// Runs a tool (xdotool, wmctrl, …) against the virtual display.
int run_tool(const std::vector<std::string>& argv, std::string* out = nullptr);
std::filesystem::path test_output_dir();

}  // namespace kv::test
