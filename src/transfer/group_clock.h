// When a run's group of finished files closes, and when the walk waits for
// the groups before it. Not for other modules.
//
// A group closes once it holds as many files as the ladder allows (1, 2, 4,
// … up to `max_group_files`), its bytes or events reach their limits, or it
// is `max_group_age` old: the age closes it whoever asks, the walk as it
// hands a file over or the finishing thread while the walk is still reading
// a long file, so a file read is placed and reported within about that age
// however long the next one takes.
//
// The walk waits so that the private folder stays bounded and a destination
// that fails every file is found at the first one, but never while a
// worker would be left idle for want of a photo to convert:
//   - until the first group with files is answered, it goes on only while
//     a conversion is under way and fewer than `workers` files wait for
//     their answer; until the first `waited_groups` are, only while a
//     worker is idle for want of a photo;
//   - after that, it waits as it closes a group while two are closed and
//     unfinished (so a fast device fills one group while one is finished
//     and one waits), unless conversions are under way on fewer than
//     `workers` workers and the files already converted or not converted
//     at all stay within two groups' limits.
//
// A value type with no locks of its own: the pipeline asks it under its own
// lock, from the walk's thread and the finishing thread. The clock is
// shared and must be safe to read from both.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/clock.h"
#include "transfer/finish_ops.h"

namespace kv {

// What a group holds so far.
struct GroupShape {
    std::size_t files = 0;
    std::uint64_t bytes = 0;
    std::size_t events = 0;  // files, skips, failures and ticks
    std::chrono::steady_clock::time_point opened;
};

// What the walk has handed over and what of it is still unanswered.
struct Backlog {
    // Groups closed and not yet finished, the one being finished included,
    // and the events of the open one.
    std::size_t queued_groups = 0;
    std::size_t open_events = 0;
    // Groups with files closed so far, and of them those answered (placed,
    // recorded and reported, or failed).
    std::size_t file_groups_closed = 0;
    std::size_t file_groups_answered = 0;
    // Files handed over and not yet answered, and their bytes as listed.
    std::size_t pending_files = 0;
    std::uint64_t pending_bytes = 0;
    // Of those, the files whose conversion has not yet ended.
    std::size_t converting = 0;
    std::uint64_t converting_bytes = 0;
};

class GroupClock {
  public:
    // `workers`: the threads that convert and hash (at least one).
    GroupClock(const PipelineLimits& limits, unsigned workers, std::shared_ptr<const Clock> clock);

    std::chrono::steady_clock::time_point now() const;
    unsigned workers() const { return workers_; }

    // The files a group closes at once `closed_file_groups` groups with files
    // have closed before it.
    std::size_t file_limit(std::size_t closed_file_groups) const;
    // Whether the group closes now, by what it holds or by its age.
    bool due(const GroupShape& g, std::size_t closed_file_groups) const;
    // How long until a group that is not yet due closes by its age (zero
    // once it is old enough).
    std::chrono::steady_clock::duration age_left(const GroupShape& g) const;

    // Whether the walk waits before it reads the next file.
    bool walk_waits(const Backlog& b) const;

  private:
    PipelineLimits limits_;
    unsigned workers_;
    std::shared_ptr<const Clock> clock_;
};

// The CPUs the calling thread may run on (its affinity mask, which a
// container's cpuset narrows too); the machine's count where the mask cannot
// be read, and at least one.
unsigned usable_cpus();

// `wanted` threads, or one per usable CPU when 0.
unsigned worker_count(unsigned wanted);

}  // namespace kv
