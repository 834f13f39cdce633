#include "window/window_harness.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "lib/process_support.h"

namespace kv::test {
namespace fs = std::filesystem;

std::map<std::string, std::string> window_env(const fs::path& data_home,
                                              const fs::path& runtime_dir) {
    std::map<std::string, std::string> env;
    for (const char* k :
         {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "PATH",
          "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "WEBKIT_DISABLE_DMABUF_RENDERER",
          "WEBKIT_DISABLE_COMPOSITING_MODE", "LIBGL_ALWAYS_SOFTWARE", "NO_AT_BRIDGE"})
        if (const char* v = std::getenv(k)) env[k] = v;
    env["XDG_DATA_HOME"] = data_home.string();
    // Nothing of the test's user: home and configuration are the test's own.
    env["HOME"] = data_home.parent_path().string();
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
    : data_home_(root / "data"),
      runtime_dir_(root / "run"),
      stderr_file_(root / (name + ".stderr")) {
    fs::create_directories(data_home_);
    fs::create_directories(runtime_dir_);
    fs::permissions(runtime_dir_, fs::perms::owner_all);
    std::vector<std::string> args;
    if (!real_page) args.push_back("--fixture-page");
    child_ = std::make_unique<HeadlessChild>(KV_DRIVER_BIN, args,
                                             window_env(data_home_, runtime_dir_), stderr_file_);
}

WindowProgram::~WindowProgram() {
    if (!exit_) child_->kill_now();
}

nlohmann::json WindowProgram::request(const std::string& op, nlohmann::json fields) {
    int id = next_id_++;
    fields["id"] = id;
    fields["op"] = op;
    child_->send(fields);
    auto line = child_->read_until(
        [id](const nlohmann::json& j) { return j.contains("id") && j["id"] == id; },
        std::chrono::seconds(30));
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
        hex.push_back(kDigits[c >> 4]);
        hex.push_back(kDigits[c & 0x0f]);
    }
    return request("emit", {{"event", event}, {"payload_hex", hex}});
}

nlohmann::json WindowProgram::eval(const std::string& js) {
    auto a = request("eval", {{"js", js}});
    if (a.contains("err")) throw std::runtime_error("eval failed: " + a["err"].dump());
    return a["ok"];
}

void WindowProgram::fire(const std::string& js) {
    child_->send({{"id", next_id_++}, {"op", "eval"}, {"js", js}});
}

bool WindowProgram::wait_for(const std::string& js, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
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
    return std::to_string(window()["xid"].get<unsigned long>());
}

int WindowProgram::wait_exit() {
    if (!exit_) {
        child_->close_input();
        exit_ = child_->wait();
    }
    return *exit_;
}

std::string WindowProgram::log_text() const {
    std::string all;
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
        if (log_text().find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int run_tool(const std::vector<std::string>& argv, std::string* out) {
    std::map<std::string, std::string> env;
    for (const char* k : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "PATH", "HOME"})
        if (const char* v = std::getenv(k)) env[k] = v;
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    std::string program = argv[0];
    if (program.find('/') == std::string::npos) program = "/usr/bin/" + program;
    auto r = run_process(program, args, env);
    if (out) *out = r.out;
    return r.exit_status;
}

}  // namespace kv::test
