/*
 * Moves formatted lines from the logging threads into dated files. try_send puts a line in a
 * bounded queue under a mutex; run takes the whole queue as one batch and hands its lines to the
 * sink outside the lock. DailyFileWriter appends a line to the file of its date, switching files
 * when that date differs from the open one. Shutdown sets a flag that refuses new lines, and the
 * thread ends once the queue is empty.
 */
#include "lib/log/writer.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "lib/log/format.h"

namespace kv::log {

DailyFileWriter::DailyFileWriter(std::filesystem::path dir, std::string prefix)
    : dir_(std::move(dir)), prefix_(std::move(prefix)) {}

DailyFileWriter::DailyFileWriter(DailyFileWriter&& o) noexcept
    : dir_(std::move(o.dir_)),
      prefix_(std::move(o.prefix_)),
      date_(std::move(o.date_)),
      path_(std::move(o.path_)),
      fd_(o.fd_),
      reported_rotation_failure_(o.reported_rotation_failure_) {
    // Without this the moved-from writer's destructor would close the descriptor now in use here.
    o.fd_ = -1;
}

DailyFileWriter& DailyFileWriter::operator=(DailyFileWriter&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        dir_ = std::move(o.dir_);
        prefix_ = std::move(o.prefix_);
        date_ = std::move(o.date_);
        path_ = std::move(o.path_);
        fd_ = o.fd_;
        reported_rotation_failure_ = o.reported_rotation_failure_;
        o.fd_ = -1;
    }
    return *this;
}

DailyFileWriter::~DailyFileWriter() {
    if (fd_ >= 0) ::close(fd_);
}

Expected<DailyFileWriter, std::string> DailyFileWriter::open(
    std::filesystem::path dir, std::string prefix, std::chrono::system_clock::time_point now) {
    DailyFileWriter w(std::move(dir), std::move(prefix));
    const std::string date = format_utc_date(now);
    if (auto r = w.open_for(date); !r)
        return fail(fmt::format("failed to create initial log file {}: {}",
                                (w.dir_ / (w.prefix_ + "." + date)).string(), r.error().display()));
    return w;
}

Expected<void, IoError> DailyFileWriter::open_for(const std::string& date) {
    const std::filesystem::path p = dir_ / (prefix_ + "." + date);
    const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(last_io_error());
    // The old file is closed only after the new one has opened, so a failure leaves descriptor,
    // date and path as they were.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    date_ = date;
    path_ = p;
    reported_rotation_failure_ = false;
    return {};
}

void DailyFileWriter::write(const QueuedLine& line) {
    const std::string date = format_utc_date(line.time);
    // Any difference switches files, so a line stamped before midnight but queued behind a later
    // one reopens the earlier day's file and appends to it.
    if (date != date_) {
        if (auto r = open_for(date); !r && !reported_rotation_failure_) {
            reported_rotation_failure_ = true;
            const std::string msg = fmt::format("kestrovan: cannot open log file for {}: {}\n",
                                                date, r.error().display());
            [[maybe_unused]] auto n = ::write(STDERR_FILENO, msg.data(), msg.size());
        }
    }
    if (fd_ < 0) return;
    std::string out = line.text;
    out.push_back('\n');
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::write(fd_, out.data() + done, out.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

NonBlockingWriter::NonBlockingWriter(Sink sink, std::size_t capacity)
    : sink_(std::move(sink)), capacity_(capacity) {
    thread_ = std::thread([this] { run(); });
}

NonBlockingWriter::~NonBlockingWriter() {
    shutdown();
}

bool NonBlockingWriter::try_send(QueuedLine line) {
    {
        std::lock_guard g(mutex_);
        // Lines already taken as a batch no longer count: with capacity 2, two more can wait while
        // a batch is written, and a third is dropped.
        if (stopping_ || queue_.size() >= capacity_) {
            ++dropped_;
            return false;
        }
        queue_.push_back(std::move(line));
    }
    wake_.notify_one();
    return true;
}

void NonBlockingWriter::shutdown() {
    {
        std::lock_guard g(mutex_);
        // Set under the mutex, so the change cannot fall between the thread's check of the
        // condition and its sleep, which would lose the wake-up.
        stopping_ = true;
    }
    wake_.notify_one();
    std::lock_guard j(join_mutex_);
    // A second call finds the thread no longer joinable and returns. The sink must not call this,
    // as a thread cannot join itself.
    if (thread_.joinable()) thread_.join();
}

std::uint64_t NonBlockingWriter::dropped() const {
    std::lock_guard g(mutex_);
    return dropped_;
}

void NonBlockingWriter::run() {
    std::deque<QueuedLine> batch;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping, and everything is written
            // Swapping keeps the lock short, so slow file writes do not hold up try_send.
            batch.swap(queue_);
        }
        for (const auto& line : batch) sink_(line);
        batch.clear();
    }
}

}  // namespace kv::log
