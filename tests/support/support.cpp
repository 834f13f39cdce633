/*
 * Builds the scratch files, folder listings, log captures and command output that tests compare
 * against. Setup and file failures throw, while a failing command is recorded as a test failure
 * and gives an empty optional. A log capture swaps its own sink in as the subscriber and puts the
 * earlier one back when destroyed, so nested captures must end in reverse order. The log helpers
 * work on copies taken under the sink's mutex, so events may keep arriving meanwhile.
 */
#include "support/support.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kv::test {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kvtest-XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl holds the real name only after this call.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("write_file failed: " + p.string());
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("read_file failed: " + p.string());
    std::ostringstream ss;
    // An empty file inserts nothing and sets ss's failbit, yet str() still returns the empty
    // string.
    ss << in.rdbuf();
    return ss.str();
}

std::string pattern_bytes(std::size_t n, std::uint32_t seed) {
    std::string s(n, '\0');
    // Seed 0 starts from 2463534242; a seed of 2463534242 cancels to 0 and is moved to 1.
    std::uint32_t x = 2463534242u ^ seed;
    if (x == 0) x = 1;  // xorshift stays at zero
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xFF);
    }
    return s;
}

std::vector<std::string> tree(const std::filesystem::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        auto rel = std::filesystem::relative(it->path(), root).generic_string();
        // Added before the sort, so the slash counts in the order: "a.txt", "a/", "a/b".
        if (it->is_directory()) rel += "/";
        out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The mutex guards events, since logging threads append while the test reads; it is mutable so
// that const readers could lock it too.
struct LogCapture::Sink : log::Subscriber {
    mutable std::mutex mutex;
    std::vector<log::Event> events;
    bool enabled(log::Level, std::string_view) const override { return true; }
    void on_event(const log::Event& e) override {
        std::lock_guard g(mutex);
        events.push_back(e);
    }
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
    previous_ = log::set_subscriber(sink_);
}

LogCapture::~LogCapture() { log::set_subscriber(previous_); }

std::vector<log::Event> LogCapture::events() const {
    std::lock_guard g(sink_->mutex);
    // The copy is made before the guard releases the mutex.
    return sink_->events;
}

std::vector<log::Event> LogCapture::with_message(std::string_view message) const {
    std::vector<log::Event> out;
    for (auto& e : events())
        if (e.message == message) out.push_back(e);
    return out;
}

std::vector<std::string> log_lines(const LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& e : log.events()) {
        std::string line = e.target + ": " + e.message;
        for (const auto& f : e.fields) line += " " + f.name + "=" + f.value;
        out.push_back(std::move(line));
    }
    return out;
}

std::vector<std::string> naming_descriptor_paths(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const auto& t : texts)
        if (t.find("/proc/self/fd") != std::string::npos) out.push_back(t);
    return out;
}

void LogCapture::clear() {
    std::lock_guard g(sink_->mutex);
    sink_->events.clear();
}

std::optional<std::string> run_command(const std::string& command) {
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return std::nullopt;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    // pclose gives a wait status, not the exit code: exit 1 arrives as 256, so only zero means
    // success.
    if (::pclose(p) != 0) {
        ADD_FAILURE() << command << ": " << out;
        return std::nullopt;
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::vector<pid_t> unreaped_children() {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        // The kernel lists children per thread, as pids separated by spaces; a file that cannot be
        // opened adds none.
        std::ifstream in(task.path() / "children");
        pid_t pid = 0;
        while (in >> pid) out.push_back(pid);
    }
    return out;
}

}  // namespace kv::test
