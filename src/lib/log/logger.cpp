/*
 * Builds the logging pipeline and passes events through it. init_logging fills in unset options,
 * makes the folder, opens the day's file, starts the queue's thread and only then installs the
 * Logger, so a failure on the way leaves the previous subscriber in place. The Logger formats an
 * event once for each output, writing one line in the calling thread and queueing the other.
 * Logger and LogGuard share the queue writer, so resetting the guard ends the file side while the
 * Logger stays installed.
 */
#include "lib/log/logger.h"

#include <errno.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/log/format.h"

namespace kv::log {
namespace {

// One write may take only part of the text, so the loop goes on from what was accepted; an error
// other than EINTR gives up the rest.
void write_stderr(std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

std::optional<std::string> process_env(const char* name) {
    const char* v = ::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

// mkdir -p, giving every folder it creates mode 0700: the data folder holds
// the catalogue and logs with device names and ids.
Expected<void, IoError> make_private_dirs(const std::filesystem::path& dir) {
    std::filesystem::path built;
    for (const auto& part : dir) {
        // For "/a/b" this tries "/", "/a" and "/a/b" in turn; a folder that already exists keeps
        // its mode.
        built /= part;
        if (::mkdir(built.c_str(), 0700) == 0) continue;
        const int err = errno;
        struct stat st {};
        if (err == EEXIST && ::stat(built.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        // EEXIST here means the path is taken by something that does not resolve to a folder,
        // hence ENOTDIR.
        return fail(io_error_from_errno(err == EEXIST ? ENOTDIR : err));
    }
    return {};
}

}  // namespace

// "0" turns colour off as well, since only emptiness counts.
bool colour_enabled(const std::optional<std::string>& no_color) {
    return !no_color || no_color->empty();
}

Logger::Logger(Filter filter, bool colour, std::shared_ptr<Clock> clock,
               std::function<void(std::string_view)> stderr_out,
               std::shared_ptr<NonBlockingWriter> file)
    : filter_(std::move(filter)),
      colour_(colour),
      clock_(std::move(clock)),
      stderr_out_(std::move(stderr_out)),
      file_(std::move(file)) {}

bool Logger::enabled(Level level, std::string_view target) const {
    return filter_.enabled(level, target);
}

void Logger::on_event(const Event& event) {
    // Read once, so both lines carry the same time.
    const auto now = clock_->now();
    if (stderr_out_) {
        std::string line = format_stderr_line(now, event, colour_);
        line.push_back('\n');
        std::lock_guard g(stderr_mutex_);
        stderr_out_(line);
    }
    if (file_) file_->try_send(QueuedLine{now, format_file_line(now, event)});
}

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
    if (this != &other) {
        reset();
        writer_ = std::move(other.writer_);
    }
    return *this;
}

void LogGuard::reset() {
    if (writer_) {
        // Dropping the pointer alone would not stop the thread, since the installed Logger holds
        // the writer too.
        writer_->shutdown();
        writer_.reset();
    }
}

Expected<LogGuard, std::string> init_logging(const std::filesystem::path& data_dir,
                                             LoggingOptions options) {
    if (!options.clock) options.clock = system_clock();
    if (!options.get_env) options.get_env = process_env;
    if (!options.stderr_out) options.stderr_out = write_stderr;

    const std::filesystem::path dir = data_dir / kLogFolder;
    if (auto made = make_private_dirs(dir); !made)
        return fail(fmt::format("failed to initialise logging: {}", made.error().display()));

    auto file = DailyFileWriter::open(dir, kLogFilePrefix, options.clock->now());
    if (!file) return fail(file.error());
    // The writer thread alone touches the file from here on.
    auto daily = std::make_shared<DailyFileWriter>(std::move(*file));
    // std::function needs a copyable callable and DailyFileWriter is move-only, so the lambda
    // holds it through a shared_ptr.
    auto writer = std::make_shared<NonBlockingWriter>(
        [daily](const QueuedLine& line) { daily->write(line); }, options.queue_capacity);

    const Filter filter = Filter::from_env(options.get_env(kFilterVariable));
    const bool colour = colour_enabled(options.get_env("NO_COLOR"));
    set_subscriber(std::make_shared<Logger>(filter, colour, options.clock,
                                            std::move(options.stderr_out), writer));
    return LogGuard(std::move(writer));
}

}  // namespace kv::log
