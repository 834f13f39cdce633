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
#include <mutex>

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

// The budget every conversion of this process shares: 3 GiB, room for four
// 48-megapixel photos or sixteen 12-megapixel ones decoding at once.
DecodeBudget& process_decode_budget();

}  // namespace kv
