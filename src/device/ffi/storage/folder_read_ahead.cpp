#include "device/ffi/storage/folder_read_ahead.h"

#include <errno.h>
#include <fcntl.h>

#include <atomic>
#include <system_error>

namespace kv::storage {

struct FolderReadAhead::Job {
    enum class State { Queued, Reading, Read, Taken };
    std::string rel;
    State state = State::Queued;
    std::optional<FolderEntries> entries;  // when the read succeeded
    struct stat folder {};                 // the folder the helper read
    bool dropped = false;                  // the listing no longer wants it
};

namespace {

// From this many entries a folder's lstats are spread over a few threads of
// their own besides the caller's: a camera folder of thousands of files is
// common, and the read-ahead works per folder.
constexpr std::size_t kSplitFrom = 1024;
constexpr unsigned kSplitThreads = 3;

}  // namespace

Expected<FolderEntries, int> read_folder_entries(int dir, const std::stop_token& stop) {
    auto names = read_folder_names(dir);
    if (!names) return fail(names.error());
    FolderEntries out;
    out.names = std::move(*names);
    out.stats.resize(out.names.size());
    std::atomic<bool> stopped{false};
    const auto look_at = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            if (stop.stop_requested()) {
                stopped.store(true);
                return;
            }
            const std::string& name = out.names[i];
            if (name.front() == '.' || name.front() == '$') continue;
            EntryStat& e = out.stats[i];
            if (::fstatat(dir, name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) e.error = errno;
        }
    };
    const std::size_t n = out.names.size();
    if (n < kSplitFrom) {
        look_at(0, n);
    } else {
        const std::size_t parts = kSplitThreads + 1;
        const auto part = [&](std::size_t p) { look_at(p * n / parts, (p + 1) * n / parts); };
        std::vector<std::jthread> others;
        try {
            for (std::size_t p = 1; p < parts; ++p) others.emplace_back(part, p);
        } catch (const std::system_error&) {
            // No thread to spare: the caller looks at the rest.
        }
        part(0);
        for (std::size_t p = others.size() + 1; p < parts; ++p) part(p);
    }  // the others are joined here
    if (stopped.load()) return fail(ECANCELED);
    return out;
}

bool same_folder_state(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

FolderReadAhead::FolderReadAhead(OpenFolderFn open, unsigned threads, std::size_t most_ahead,
                                 std::stop_token cancel)
    : open_(std::move(open)),
      most_threads_(threads),
      most_ahead_(most_ahead == 0 ? 1 : most_ahead) {
    threads_.reserve(most_threads_);
    // A cancelled listing must not wait in `take` for a helper that reads a
    // folder of thousands of entries to its end.
    on_cancel_.emplace(std::move(cancel), std::function<void()>([this] {
                           stop_.request_stop();
                           std::lock_guard lock(mutex_);
                           changed_.notify_all();
                       }));
}

FolderReadAhead::~FolderReadAhead() {
    stop_.request_stop();
    {
        std::lock_guard lock(mutex_);
        waiting_.clear();
        queued_ = 0;
    }
    changed_.notify_all();
}

std::shared_ptr<FolderReadAhead::Job> FolderReadAhead::want(std::string rel) {
    auto job = std::make_shared<Job>();
    job->rel = std::move(rel);
    {
        std::lock_guard lock(mutex_);
        waiting_.push_back(job);
        ++queued_;
        // One folder at a time is read by the listing itself as fast as a
        // helper would: helpers pay off only with more waiting.
        if (queued_ >= 2 && threads_.size() < most_threads_) {
            try {
                threads_.emplace_back([this] { help(); });
            } catch (const std::system_error&) {
                // No thread to spare: the listing reads the folder itself.
            }
        }
    }
    changed_.notify_one();
    return job;
}

void FolderReadAhead::unqueue_locked(Job& job) {
    job.state = Job::State::Taken;
    --queued_;
    // The listing takes the folder it wanted last: usually the newest job.
    if (!waiting_.empty() && waiting_.back().get() == &job) waiting_.pop_back();
}

void FolderReadAhead::drop(Job& job) {
    std::lock_guard lock(mutex_);
    switch (job.state) {
        case Job::State::Queued:
            unqueue_locked(job);
            break;
        case Job::State::Reading:
            job.dropped = true;  // the helper lets it go when done
            break;
        case Job::State::Read:
            job.state = Job::State::Taken;
            job.entries.reset();
            --ahead_;
            changed_.notify_all();
            break;
        case Job::State::Taken:
            break;
    }
}

std::optional<FolderEntries> FolderReadAhead::take(Job& job, const struct stat& now) {
    std::unique_lock lock(mutex_);
    if (job.state == Job::State::Queued) {
        unqueue_locked(job);
        return std::nullopt;
    }
    changed_.wait(lock, [&] { return job.state != Job::State::Reading; });
    if (job.state != Job::State::Read) return std::nullopt;
    job.state = Job::State::Taken;
    --ahead_;
    changed_.notify_all();
    std::optional<FolderEntries> entries = std::move(job.entries);
    job.entries.reset();
    if (entries && !same_folder_state(job.folder, now)) entries.reset();
    return entries;
}

void FolderReadAhead::help() {
    const std::stop_token stop = stop_.get_token();
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(
            lock, [&] { return stop.stop_requested() || (queued_ > 0 && ahead_ < most_ahead_); });
        if (stop.stop_requested()) return;
        std::shared_ptr<Job> job;
        while (!waiting_.empty() && !job) {
            std::shared_ptr<Job> next = std::move(waiting_.back());
            waiting_.pop_back();
            if (next->state == Job::State::Queued) job = std::move(next);
        }
        if (!job) continue;
        job->state = Job::State::Reading;
        --queued_;
        ++ahead_;
        lock.unlock();

        std::optional<FolderEntries> entries;
        struct stat folder {};
        try {
            if (auto dir = open_(job->rel); dir && ::fstat(dir->get(), &folder) == 0) {
                auto read = read_folder_entries(dir->get(), stop);
                if (read) entries = std::move(*read);
            }
        } catch (...) {
            entries.reset();  // the listing reads the folder itself
        }

        lock.lock();
        if (job->dropped) {
            job->state = Job::State::Taken;
            --ahead_;
        } else {
            job->entries = std::move(entries);
            job->folder = folder;
            job->state = Job::State::Read;
        }
        changed_.notify_all();
    }
}

}  // namespace kv::storage
