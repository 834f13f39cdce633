#include "transfer/group_clock.h"

#include <sched.h>

#include <algorithm>
#include <thread>
#include <utility>

namespace kv {

GroupClock::GroupClock(const PipelineLimits& limits, unsigned workers,
                       std::shared_ptr<const Clock> clock)
    : limits_(limits), workers_(std::max(workers, 1u)), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point GroupClock::now() const {
    return clock_->steady_now();
}

std::size_t GroupClock::file_limit(std::size_t closed_file_groups) const {
    const std::size_t shift = std::min<std::size_t>(closed_file_groups, 30);
    return std::max<std::size_t>(std::min(limits_.max_group_files, std::size_t{1} << shift), 1);
}

bool GroupClock::due(const GroupShape& g, std::size_t closed_file_groups) const {
    if (g.events == 0) return false;
    return g.files >= file_limit(closed_file_groups) || g.bytes >= limits_.max_group_bytes ||
           g.events >= limits_.max_group_events || age_left(g) <= std::chrono::nanoseconds::zero();
}

std::chrono::steady_clock::duration GroupClock::age_left(const GroupShape& g) const {
    const auto age = now() - g.opened;
    const std::chrono::steady_clock::duration limit = limits_.max_group_age;
    return age >= limit ? std::chrono::steady_clock::duration::zero() : limit - age;
}

bool GroupClock::walk_waits(const Backlog& b) const {
    // A photo handed to the workers while one of them is idle costs the
    // walk nothing and keeps that worker busy; any other file read ahead
    // only waits.
    const bool worker_idle = b.converting > 0 && b.converting < workers_;
    if (b.file_groups_answered < std::min(b.file_groups_closed, limits_.waited_groups)) {
        // Before the first answer no more files than workers are read, so a
        // destination that fails every file is found at once.
        if (b.file_groups_answered == 0) return !(b.converting > 0 && b.pending_files < workers_);
        return !worker_idle;
    }
    if (b.open_events > 0 || b.queued_groups < 2) return false;
    if (!worker_idle) return true;
    const std::size_t ready_files = b.pending_files - std::min(b.pending_files, b.converting);
    const std::uint64_t ready_bytes =
        b.pending_bytes - std::min(b.pending_bytes, b.converting_bytes);
    return ready_files >= 2 * limits_.max_group_files ||
           ready_bytes >= 2 * limits_.max_group_bytes;
}

unsigned usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores;
}

unsigned worker_count(unsigned wanted) {
    return wanted != 0 ? wanted : usable_cpus();
}

}  // namespace kv
