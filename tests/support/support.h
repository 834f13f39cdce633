// Test helpers shared by every test executable.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/log/log.h"

namespace kv::test {

// A fresh folder under the system temp folder, removed with its contents when
// the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

void write_file(const std::filesystem::path& p, const std::string& bytes);
std::string read_file(const std::filesystem::path& p);
// `n` bytes that differ at every offset and from one seed to another, so
// that a copy that lost or repeated a block, or one file passed for
// another, is noticed.
std::string pattern_bytes(std::size_t n, std::uint32_t seed);

// Every entry below `root`, relative, "/"-separated and sorted; folders end
// with "/". Empty when `root` cannot be read.
std::vector<std::string> tree(const std::filesystem::path& root);

// What a shell command printed (standard error too), its trailing newlines
// dropped; nothing, with a failed test naming the command and its output,
// when it fails.
std::optional<std::string> run_command(const std::string& command);

// The processes this test process has started and not yet reaped, from every
// one of its threads (a child is its starting thread's, as a converter is the
// worker's that started it).
std::vector<pid_t> unreaped_children();

// Records every event (all levels, all targets) while it lives, and restores
// the previous subscriber afterwards.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::vector<log::Event> events() const;
    // Events whose message equals `message`.
    std::vector<log::Event> with_message(std::string_view message) const;
    std::size_t count(std::string_view message) const { return with_message(message).size(); }
    void clear();

private:
    struct Sink;
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<log::Subscriber> previous_;
};

// Each captured event as one line: its message and every field, as the log
// file would hold them.
std::vector<std::string> log_lines(const LogCapture& log);
// Those of `texts` that name a path through a held descriptor
// ("/proc/self/fd/..."): it means something inside the process only, and no
// text the user or the log sees may hold one.
std::vector<std::string> naming_descriptor_paths(const std::vector<std::string>& texts);

}  // namespace kv::test
