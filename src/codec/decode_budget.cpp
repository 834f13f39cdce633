#include "codec/decode_budget.h"

#include <utility>

namespace kv {

DecodeBudget::DecodeBudget(std::uint64_t capacity_bytes) : capacity_(capacity_bytes) {}

DecodeBudget::Share::Share(Share&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

DecodeBudget::Share& DecodeBudget::Share::operator=(Share&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

DecodeBudget::Share::~Share() {
    release();
}

void DecodeBudget::Share::release() {
    if (budget_) budget_->give_back(bytes_);
    budget_ = nullptr;
    bytes_ = 0;
}

DecodeBudget::Share DecodeBudget::take(std::uint64_t bytes) {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    changed_.wait(lock, [&] {
        if (ticket != serving_) return false;
        if (shares_out_ == 0) return true;  // alone it always fits, however large
        return bytes <= capacity_ && in_use_ <= capacity_ - bytes;
    });
    ++serving_;
    in_use_ += bytes;
    ++shares_out_;
    lock.unlock();
    // The next in line may fit beside this one.
    changed_.notify_all();
    return Share(this, bytes);
}

void DecodeBudget::give_back(std::uint64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        in_use_ -= bytes;
        --shares_out_;
    }
    changed_.notify_all();
}

std::uint64_t DecodeBudget::in_use() const {
    std::lock_guard lock(mutex_);
    return in_use_;
}

std::size_t DecodeBudget::waiting() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(next_ticket_ - serving_);
}

DecodeBudget& process_decode_budget() {
    // Never destroyed: a conversion still running on some thread while the
    // process exits keeps a budget to give its share back to.
    static DecodeBudget* const budget = new DecodeBudget(std::uint64_t{3} << 30);
    return *budget;
}

}  // namespace kv
