// The headless driver as a child process that a test talks to line by line:
// requests go to its standard input as they are written, its standard output
// is read one JSON line at a time, and the test decides when to read. Output
// the test does not read stays in a pipe of one page, so the child stops at
// its next write until the test reads again (how a test holds a transfer at
// a known point). Standard error goes to a file, so logging never stalls it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kv::test {

class HeadlessChild {
  public:
    HeadlessChild(const std::string& program, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env,
                  const std::filesystem::path& stderr_file);
    ~HeadlessChild();
    HeadlessChild(const HeadlessChild&) = delete;
    HeadlessChild& operator=(const HeadlessChild&) = delete;

    // Writes one request line.
    void send(const nlohmann::json& request);
    // Ends the child's standard input (it answers what is pending, then exits).
    void close_input();

    // The next output line, or nothing when the output ended or none came
    // within `limit` (a guard against a hang, not a timing check).
    std::optional<nlohmann::json> next_line(
        std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Reads lines until one satisfies `match` and answers it; every line read
    // is kept in `seen()`.
    std::optional<nlohmann::json> read_until(
        const std::function<bool(const nlohmann::json&)>& match,
        std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Reads until the answer of request `id`.
    std::optional<nlohmann::json> answer(
        int id, std::chrono::milliseconds limit = std::chrono::seconds(60));
    const std::vector<nlohmann::json>& seen() const { return seen_; }

    // Kills the child at once (SIGKILL) and reaps it.
    void kill_now();
    // Waits for the child to end; answers its exit status (-1 when killed).
    int wait();
    // The same, giving up after `limit` (the child is then left running).
    std::optional<int> wait_within(std::chrono::milliseconds limit);
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::vector<nlohmann::json> seen_;
    std::optional<int> status_;
};

// A line that is the answer of request `id`.
bool is_answer(const nlohmann::json& line, int id);
// A line that is the event `name`.
bool is_event(const nlohmann::json& line, const std::string& name);

}  // namespace kv::test
