// The process's log pipeline: one filter in front of two text layers.
//   - standard error: written synchronously by the calling thread, without the
//     target, with colour codes unless NO_COLOR holds a non-empty value;
//   - the day's file "<data>/logs/kestrovan.log.YYYY-MM-DD" (UTC date): with
//     the target, never colour codes, through a bounded non-blocking queue
//     drained by one writer thread (a line that finds it full is dropped).
// `init_logging` builds it, installs it as the process-wide subscriber and
// returns the `LogGuard` that owns the writer thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/expected.h"
#include "lib/log/filter.h"
#include "lib/log/log.h"
#include "lib/log/writer.h"

namespace kv::log {

// Where the pipeline's inputs and the standard-error output go; tests replace
// them. Unset members take the process's own.
struct LoggingOptions {
    std::shared_ptr<Clock> clock;
    // An environment variable's value, or nullopt when unset (KESTROVAN_LOG,
    // NO_COLOR).
    std::function<std::optional<std::string>(const char* name)> get_env;
    // Receives each standard-error line with its newline; called under the
    // logger's lock, so lines never interleave.
    std::function<void(std::string_view)> stderr_out;
    std::size_t queue_capacity = kDefaultQueueCapacity;
};

// The installed subscriber. Thread-safe: events may come from any thread.
class Logger final : public Subscriber {
  public:
    Logger(Filter filter, bool colour, std::shared_ptr<Clock> clock,
           std::function<void(std::string_view)> stderr_out,
           std::shared_ptr<NonBlockingWriter> file);

    bool enabled(Level level, std::string_view target) const override;
    void on_event(const Event& event) override;

  private:
    const Filter filter_;
    const bool colour_;
    const std::shared_ptr<Clock> clock_;
    std::mutex stderr_mutex_;
    const std::function<void(std::string_view)> stderr_out_;
    const std::shared_ptr<NonBlockingWriter> file_;
};

// Owns the file writer's thread. Destroying it (or `reset`) writes every
// queued line to the file, then stops and joins the thread; lines logged after
// that reach standard error only. Move-only.
class LogGuard {
  public:
    LogGuard() = default;
    explicit LogGuard(std::shared_ptr<NonBlockingWriter> writer) : writer_(std::move(writer)) {}
    LogGuard(LogGuard&&) noexcept = default;
    LogGuard& operator=(LogGuard&& other) noexcept;
    LogGuard(const LogGuard&) = delete;
    LogGuard& operator=(const LogGuard&) = delete;
    ~LogGuard() { reset(); }

    void reset();
    // Lines dropped so far because the queue was full.
    std::uint64_t dropped() const { return writer_ ? writer_->dropped() : 0; }

  private:
    std::shared_ptr<NonBlockingWriter> writer_;
};

// The log file's prefix and folder under the data folder.
inline constexpr const char* kLogFilePrefix = "kestrovan.log";
inline constexpr const char* kLogFolder = "logs";

// Creates "<data_dir>/logs" with its missing parents (mode 0700), opens the
// day's file, starts the writer thread, reads the filter and NO_COLOR, and
// installs the pipeline as the process-wide subscriber (replacing any other).
// Fails with "failed to initialise logging: <system error>" when the folder
// cannot be made, or with the text of the file that cannot be opened.
Expected<LogGuard, std::string> init_logging(const std::filesystem::path& data_dir,
                                             LoggingOptions options = {});

// Whether standard-error lines carry colour codes for this NO_COLOR value.
bool colour_enabled(const std::optional<std::string>& no_color);

}  // namespace kv::log
