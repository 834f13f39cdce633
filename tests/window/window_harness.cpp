/*
 * Starts the driver in folders of its own and turns method calls into numbered JSON requests on
 * its input, each matched to its answer by id. Page scripts, events and window queries all pass
 * through `request`; `fire` alone sends without reading back. Around that channel sit checks from
 * outside the program: its log files, its children in /proc, and the position and pixels of its
 * window as the X display shows them. Once an exit status is stored, later waits return it and the
 * destructor leaves the child alone.
 */
#include "window/window_harness.h"

#include <gdk/gdk.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "lib/process_support.h"

namespace kv::test {
namespace fs = std::filesystem;

std::map<std::string, std::string> window_env(const fs::path& data_home,
                                              const fs::path& runtime_dir) {
    // Starts empty and copies only the variables listed here, so anything else set in the runner
    // does not reach the program. A listed variable that is unset stays absent rather than
    // becoming an empty string.
    std::map<std::string, std::string> env;
    for (const char* k :
         {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "PATH",
          "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "WEBKIT_DISABLE_DMABUF_RENDERER",
          "WEBKIT_DISABLE_COMPOSITING_MODE", "LIBGL_ALWAYS_SOFTWARE", "NO_AT_BRIDGE"})
        if (const char* v = std::getenv(k)) env[k] = v;
    env["XDG_DATA_HOME"] = data_home.string();
    // Nothing of the test's user: home and configuration are the test's own.
    env["HOME"] = data_home.parent_path().string();
    // With a data home of /tmp/t/data, HOME is /tmp/t and these two are /tmp/t/config and
    // /tmp/t/cache, so the parent of `data_home` must belong to the test as well.
    env["XDG_CONFIG_HOME"] = (data_home.parent_path() / "config").string();
    env["XDG_CACHE_HOME"] = (data_home.parent_path() / "cache").string();
    env["XDG_RUNTIME_DIR"] = runtime_dir.string();
    env["NO_COLOR"] = "1";
    return env;
}

fs::path test_output_dir() {
    fs::path p = KV_TEST_OUTPUT;
    fs::create_directories(p);
    return p;
}

WindowProgram::WindowProgram(const fs::path& root, std::string name, bool real_page)
    : WindowProgram(root, WindowOptions{std::move(name), real_page, {}, {}}) {}

WindowProgram::WindowProgram(const fs::path& root, WindowOptions options)
    : data_home_(root / "data"),
      runtime_dir_(root / "run"),
      stderr_file_(root / (options.name + ".stderr")) {
    // The folders must exist before the child starts at the end of this body. The runtime folder
    // is cut down to its owner because the XDG rules ask for mode 0700.
    fs::create_directories(data_home_);
    fs::create_directories(runtime_dir_);
    fs::permissions(runtime_dir_, fs::perms::owner_all);
    std::vector<std::string> args;
    if (!options.real_page) args.push_back("--fixture-page");
    args.insert(args.end(), options.args.begin(), options.args.end());
    auto env = window_env(data_home_, runtime_dir_);
    // Applied after `window_env`, so a test's value wins over the one inherited from the runner.
    for (const auto& [k, v] : options.env) {
        if (v.empty())
            env.erase(k);
        else
            env[k] = v;
    }
    child_ = std::make_unique<HeadlessChild>(KV_DRIVER_BIN, args, env, stderr_file_);
}

WindowProgram::~WindowProgram() {
    // `exit_` is also empty after a timed wait that gave up, so a program that outlived its limit
    // is killed here.
    if (!exit_) child_->kill_now();
}

nlohmann::json WindowProgram::request(const std::string& op, nlohmann::json fields) {
    int id = next_id_++;
    // Written after the caller's fields, so an "id" or "op" among them is replaced.
    fields["id"] = id;
    fields["op"] = op;
    child_->send(fields);
    // Only a line with this request's own number is accepted. A late answer to an earlier `fire`
    // carries a different one and cannot be taken for it.
    auto line = child_->read_until(
        [id](const nlohmann::json& j) { return j.contains("id") && j["id"] == id; },
        std::chrono::seconds(120));
    if (!line) {
        std::ifstream in(stderr_file_);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string err = ss.str();
        if (err.size() > 3000) err = err.substr(err.size() - 3000);
        std::string seen;
        for (const auto& j : child_->seen()) seen += j.dump() + "\n";
        if (seen.size() > 2000) seen = seen.substr(seen.size() - 2000);
        throw std::runtime_error("no answer to " + op + " (errno " + std::to_string(errno) +
                                 "); lines seen:\n" + seen + "the program's standard error:\n" +
                                 err);
    }
    return *line;
}

nlohmann::json WindowProgram::emit(const std::string& event, const std::string& payload) {
    // The control channel is JSON lines: the payload goes as hexadecimal so
    // that any bytes, valid JSON or not, cross it unchanged.
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(payload.size() * 2);
    for (unsigned char c : payload) {
        // High half first: the byte 0x4a becomes "4a". The loop variable is unsigned because a
        // negative char would index before the digits.
        hex.push_back(kDigits[c >> 4]);
        hex.push_back(kDigits[c & 0x0f]);
    }
    return request("emit", {{"event", event}, {"payload_hex", hex}});
}

nlohmann::json WindowProgram::eval(const std::string& js) {
    auto a = request("eval", {{"js", js}});
    if (a.contains("err")) throw std::runtime_error("eval failed: " + a["err"].dump());
    // An answer with neither "err" nor "ok" yields null.
    return a["ok"];
}

void WindowProgram::fire(const std::string& js) {
    child_->send({{"id", next_id_++}, {"op", "eval"}, {"js", js}});
}

bool WindowProgram::wait_for(const std::string& js, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        // The double negation turns an element or object into a plain true. An "err" answer, such
        // as from reading a member of a missing element, counts as not yet and is polled again.
        auto a = request("eval", {{"js", "return !!(" + js + ");"}});
        if (a.contains("ok") && a["ok"] == true) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool WindowProgram::wait_ready() {
    return wait_for("window.kv && window.kv.ready && window.kv.unlistenClose");
}

nlohmann::json WindowProgram::window() {
    return request("window")["ok"];
}

std::string WindowProgram::xid() {
    // Decimal, as xdotool accepts it; the tests rewrite it as hexadecimal for wmctrl.
    return std::to_string(window()["xid"].get<unsigned long>());
}

int WindowProgram::wait_exit() {
    if (!exit_) {
        child_->close_input();
        exit_ = child_->wait();
    }
    return *exit_;
}

std::optional<int> WindowProgram::wait_exit_within(std::chrono::milliseconds limit) {
    if (!exit_) {
        child_->close_input();
        // On a timeout `exit_` stays empty, so a later call waits again.
        exit_ = child_->wait_within(limit);
    }
    return exit_;
}

std::vector<pid_t> WindowProgram::web_processes() const {
    std::vector<pid_t> found;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        // Process folders are named by digits alone; the other entries of /proc are skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end during the scan. Its file then fails to open, `parent` stays 0 and
        // `comm` empty, and it is not counted.
        std::ifstream status(e.path() / "status");
        std::string line, comm;
        pid_t parent = 0;
        while (std::getline(status, line)) {
            if (line.starts_with("Name:")) comm = line.substr(line.find_first_not_of(" \t", 5));
            if (line.starts_with("PPid:")) parent = std::stoi(line.substr(5));
        }
        // The kernel cuts the name to 15 characters: "WebKitWebProces".
        if (parent == child_->pid() && comm.starts_with("WebKitWebProces"))
            found.push_back(std::stoi(name));
    }
    return found;
}

std::string WindowProgram::log_text() const {
    std::string all;
    // The folder may not exist yet while the program starts; that reads as an empty log.
    if (!fs::exists(data_dir() / "logs")) return all;
    for (auto& e : fs::directory_iterator(data_dir() / "logs")) {
        std::ifstream in(e.path());
        std::stringstream ss;
        ss << in.rdbuf();
        all += ss.str();
    }
    return all;
}

bool WindowProgram::wait_for_log(const std::string& text,
                                 std::chrono::milliseconds limit) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
        // Looked at before the clock, so even a zero limit gets one check.
        if (log_text().find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::optional<ScreenRect> window_geometry(const std::string& xid) {
    std::string out;
    if (run_tool({"xdotool", "getwindowgeometry", xid}, &out) != 0) return std::nullopt;
    std::smatch m;
    // The sign is optional because a window can start left of or above the screen: "Position:
    // -5,40" gives x -5 and y 40.
    static const std::regex position(R"(Position: (-?\d+),(-?\d+))");
    static const std::regex size(R"(Geometry: (\d+)x(\d+))");
    ScreenRect r;
    if (!std::regex_search(out, m, position)) return std::nullopt;
    r.x = std::stoi(m[1]);
    r.y = std::stoi(m[2]);
    if (!std::regex_search(out, m, size)) return std::nullopt;
    r.width = std::stoi(m[1]);
    r.height = std::stoi(m[2]);
    return r;
}

std::size_t ScreenGrab::colours() const {
    return std::set<unsigned>(rgb.begin(), rgb.end()).size();
}

ScreenGrab grab_screen(const ScreenRect& r, const fs::path& save_to) {
    // Tried once per process. Without a display every grab comes back with width 0 and no pixels,
    // which counts as zero colours.
    static const bool display = gdk_init_check(nullptr, nullptr);
    ScreenGrab g;
    if (!display) return g;
    GdkPixbuf* pb =
        gdk_pixbuf_get_from_window(gdk_get_default_root_window(), r.x, r.y, r.width, r.height);
    if (!pb) return g;
    g.width = gdk_pixbuf_get_width(pb);
    g.height = gdk_pixbuf_get_height(pb);
    const int n = gdk_pixbuf_get_n_channels(pb), stride = gdk_pixbuf_get_rowstride(pb);
    const guchar* px = gdk_pixbuf_get_pixels(pb);
    g.rgb.reserve(static_cast<std::size_t>(g.width * g.height));
    for (int y = 0; y < g.height; ++y)
        for (int x = 0; x < g.width; ++x) {
            // Rows may be padded, so a row starts at `y * stride`, not `y * width * n`. With 4
            // channels and a stride of 400, pixel (2, 1) begins at byte 408; a fourth channel is
            // ignored.
            const guchar* p = px + y * stride + x * n;
            g.rgb.push_back(unsigned(p[0]) << 16 | unsigned(p[1]) << 8 | p[2]);
        }
    if (!save_to.empty()) gdk_pixbuf_save(pb, save_to.c_str(), "png", nullptr, nullptr);
    g_object_unref(pb);
    return g;
}

int run_tool(const std::vector<std::string>& argv, std::string* out) {
    std::map<std::string, std::string> env;
    for (const char* k : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "PATH", "HOME"})
        if (const char* v = std::getenv(k)) env[k] = v;
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    std::string program = argv[0];
    // A bare name such as "xdotool" becomes "/usr/bin/xdotool"; a name with a slash is used as
    // given. `argv` must hold at least the program.
    if (program.find('/') == std::string::npos) program = "/usr/bin/" + program;
    auto r = run_process(program, args, env);
    if (out) *out = r.out;
    return r.exit_status;
}

}  // namespace kv::test
