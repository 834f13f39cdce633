/*
 * Hands out shares of a fixed number of bytes and works out that number from the machine's memory.
 * A caller of `take` blocks until its ticket is up and its bytes fit; the `Share` it gets calls
 * `give_back` when it is destroyed or assigned over, which wakes the waiters. The counters and
 * tickets are guarded by one mutex. `process_decode_budget` builds the shared budget on first use
 * from the physical memory and the lowest cgroup limit.
 */
#include "codec/decode_budget.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace kv {

DecodeBudget::DecodeBudget(std::uint64_t capacity_bytes) : capacity_(capacity_bytes) {}

// The moved-from share is left with a null budget, so its destructor gives nothing back and the
// bytes are returned once.
DecodeBudget::Share::Share(Share&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

DecodeBudget::Share& DecodeBudget::Share::operator=(Share&& other) noexcept {
    if (this != &other) {
        // The share held so far goes back first; overwriting it would leave its bytes counted as
        // in use for good.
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
        // Subtracting from the capacity avoids the overflow that `in_use_ + bytes` could have; the
        // test before it keeps the difference from wrapping. With a capacity of 10 and 6 in use, 4
        // fits and 5 waits.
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

std::uint64_t decode_budget_capacity(std::uint64_t physical_bytes,
                                     std::uint64_t cgroup_limit_bytes) {
    std::uint64_t usable = physical_bytes;
    // Zero means unknown on either side: 16 GiB physical under an 8 GiB cgroup limit gives 4 GiB,
    // and two zeros give the floor.
    if (cgroup_limit_bytes != 0 && (usable == 0 || cgroup_limit_bytes < usable))
        usable = cgroup_limit_bytes;
    return std::max(usable / 2, kDecodeBudgetFloorBytes);
}

std::uint64_t physical_memory_bytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return 0;
    const auto p = static_cast<std::uint64_t>(pages);
    const auto size = static_cast<std::uint64_t>(page_size);
    if (p > std::numeric_limits<std::uint64_t>::max() / size)
        return std::numeric_limits<std::uint64_t>::max();
    return p * size;
}

namespace {

// The cgroup's path in the unified hierarchy, from its "0::/path" line.
std::optional<std::string> unified_cgroup_path(std::string_view text) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // Dropping three characters keeps the leading slash: "0::/a/b" gives "/a/b".
        if (line.starts_with("0::/")) return std::string(line.substr(3));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return std::nullopt;
}

// A `memory.max` as bytes; 0 for "max", a file that is not there or not a
// number.
std::uint64_t read_memory_max(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string word;
    if (!(in >> word) || word == "max") return 0;
    std::uint64_t bytes = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), bytes);
    // Trailing characters or a number too large for 64 bits count as no limit.
    if (ec != std::errc{} || end != word.data() + word.size()) return 0;
    return bytes;
}

}  // namespace

std::uint64_t cgroup_memory_limit_bytes(const std::filesystem::path& cgroup_root,
                                        std::string_view proc_self_cgroup) {
    const auto path = unified_cgroup_path(proc_self_cgroup);
    if (!path) return 0;
    // A limit set on a slice above the process's own cgroup holds as well.
    std::uint64_t lowest = 0;
    // The leading slash has to go, since appending an absolute path with `/` would discard
    // `cgroup_root`. "/a/b" is then read at "a/b", "a" and the root itself.
    std::filesystem::path at = std::filesystem::path(*path).lexically_normal().relative_path();
    for (;;) {
        const std::uint64_t here = read_memory_max(cgroup_root / at / "memory.max");
        if (here != 0 && (lowest == 0 || here < lowest)) lowest = here;
        if (at.empty()) break;
        at = at.parent_path();
    }
    return lowest;
}

DecodeBudget& process_decode_budget() {
    // Never destroyed: a conversion still running on some thread while the
    // process exits keeps a budget to give its share back to.
    static DecodeBudget* const budget = [] {
        std::ifstream in("/proc/self/cgroup");
        std::string text;
        for (std::string line; std::getline(in, line);) text += line + '\n';
        return new DecodeBudget(decode_budget_capacity(
            physical_memory_bytes(), cgroup_memory_limit_bytes("/sys/fs/cgroup", text)));
    }();
    return *budget;
}

}  // namespace kv
