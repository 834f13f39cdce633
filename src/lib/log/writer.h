// The file side of logging: a daily file writer behind a non-blocking queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/expected.h"
#include "core/io_error.h"

namespace kv::log {

inline constexpr std::size_t kDefaultQueueCapacity = 128'000;

// One formatted line (without newline) and the time of its event, which
// chooses the day's file.
struct QueuedLine {
    std::chrono::system_clock::time_point time;
    std::string text;
};

// Appends lines to "<dir>/<prefix>.YYYY-MM-DD" by the UTC date of each line:
// the file is chosen when the writer opens and changes at the first line whose
// time falls on a later UTC day. Files are opened O_APPEND|O_CREAT with mode
// 0600 (they hold device names and ids) and never deleted.
//
// Not thread-safe: used by the one writer thread only.
class DailyFileWriter {
  public:
    // Opens the file of `now`'s UTC date.
    static Expected<DailyFileWriter, std::string> open(std::filesystem::path dir,
                                                       std::string prefix,
                                                       std::chrono::system_clock::time_point now);
    DailyFileWriter(DailyFileWriter&& other) noexcept;
    DailyFileWriter& operator=(DailyFileWriter&& other) noexcept;
    DailyFileWriter(const DailyFileWriter&) = delete;
    DailyFileWriter& operator=(const DailyFileWriter&) = delete;
    ~DailyFileWriter();

    // Writes the line and a newline. A failed rotation keeps the previous
    // day's file and retries at the next line; a failed write loses the line
    // (there is nowhere left to report it but standard error).
    void write(const QueuedLine& line);

    const std::filesystem::path& current_path() const { return path_; }

  private:
    DailyFileWriter(std::filesystem::path dir, std::string prefix);
    Expected<void, IoError> open_for(const std::string& date);

    std::filesystem::path dir_;
    std::string prefix_;
    std::string date_;
    std::filesystem::path path_;
    int fd_ = -1;
    bool reported_rotation_failure_ = false;
};

// A bounded queue of lines drained by one background thread into `sink`.
// `try_send` never waits: a line that finds the queue full (or the writer shut
// down) is dropped and counted. `shutdown` writes out every queued line, then
// stops and joins the thread.
//
// `try_send`, `dropped` and `shutdown` are safe from any thread; `sink` runs
// on the writer thread only.
class NonBlockingWriter {
  public:
    using Sink = std::function<void(const QueuedLine&)>;

    NonBlockingWriter(Sink sink, std::size_t capacity = kDefaultQueueCapacity);
    ~NonBlockingWriter();
    NonBlockingWriter(const NonBlockingWriter&) = delete;
    NonBlockingWriter& operator=(const NonBlockingWriter&) = delete;

    bool try_send(QueuedLine line);
    void shutdown();
    std::uint64_t dropped() const;

  private:
    void run();

    Sink sink_;
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<QueuedLine> queue_;
    bool stopping_ = false;
    std::uint64_t dropped_ = 0;
    std::mutex join_mutex_;  // two shutdowns must not join at once
    std::thread thread_;
};

}  // namespace kv::log
