// A budget of memory for decoded pictures, shared by every conversion that
// holds a share of it: a conversion takes its share before it decodes and
// gives it back when it is done, waiting while the shares already out leave
// too little. A share larger than the whole budget waits until no other is
// out and then runs alone, so the memory that decoded pictures take at once
// never exceeds the larger of the budget and the largest single picture.
//
// Shares are handed out first come, first served: a large share waiting for
// room is not overtaken by smaller ones arriving after it.
//
// Threads: any number of threads may take and return shares at once. The
// budget must outlive every share taken from it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

namespace kv {

class DecodeBudget {
  public:
    explicit DecodeBudget(std::uint64_t capacity_bytes);
    DecodeBudget(const DecodeBudget&) = delete;
    DecodeBudget& operator=(const DecodeBudget&) = delete;

    // Returns its bytes to the budget when destroyed.
    class Share {
      public:
        Share() = default;
        Share(Share&& other) noexcept;
        Share& operator=(Share&& other) noexcept;
        ~Share();

      private:
        friend class DecodeBudget;
        Share(DecodeBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
        void release();
        DecodeBudget* budget_ = nullptr;
        std::uint64_t bytes_ = 0;
    };

    // Blocks until `bytes` can be held beside the shares already out (or,
    // for more than the capacity, until none is out).
    Share take(std::uint64_t bytes);

    std::uint64_t capacity() const { return capacity_; }
    // The bytes held by the shares out now.
    std::uint64_t in_use() const;
    // How many callers of `take` are waiting.
    std::size_t waiting() const;

  private:
    void give_back(std::uint64_t bytes);

    const std::uint64_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t in_use_ = 0;
    std::size_t shares_out_ = 0;
    std::uint64_t next_ticket_ = 0;  // the ticket the next caller draws
    std::uint64_t serving_ = 0;      // the ticket whose turn it is
};

// The budget follows the computer it runs on: half of the memory this
// process may use (the physical memory, or a lower limit of the cgroup it
// runs in, as a systemd user slice may set), never less than 3 GiB. Half,
// because a share is what a decoded picture may take at most, not what it
// takes (a converter uses well under its share), and the rest of the
// computer keeps room: on 16 GiB, eleven 48-megapixel photos decode at once;
// on 3 GiB or less the floor lets four of them, as before.
inline constexpr std::uint64_t kDecodeBudgetFloorBytes = std::uint64_t{3} << 30;

// The budget for a computer of `physical_bytes` whose cgroup allows
// `cgroup_limit_bytes` (0: no limit or none known).
std::uint64_t decode_budget_capacity(std::uint64_t physical_bytes,
                                     std::uint64_t cgroup_limit_bytes);

// The physical memory of this computer (0 when the system does not say).
std::uint64_t physical_memory_bytes();

// The lowest `memory.max` on the way from the cgroup named in
// `proc_self_cgroup` (the text of /proc/self/cgroup; its unified "0::" line)
// up to the root of the unified hierarchy mounted at `cgroup_root`; 0 when
// none is set ("max"), the hierarchy is not there or cannot be read.
std::uint64_t cgroup_memory_limit_bytes(const std::filesystem::path& cgroup_root,
                                        std::string_view proc_self_cgroup);

// The budget every conversion of this process shares, sized once, at the
// first conversion, from this computer (`decode_budget_capacity`).
DecodeBudget& process_decode_budget();

}  // namespace kv
