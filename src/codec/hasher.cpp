#include "codec/hasher.h"

#include <blake3.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <memory>

#include "core/unique_fd.h"

namespace kv {

namespace {

std::string to_hex(const std::array<std::uint8_t, BLAKE3_OUT_LEN>& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    for (std::uint8_t b : digest) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

// BLAKE3 finds out which instructions the processor has at its first
// compression and keeps the answer in a plain variable of its own: two
// threads hashing first at once would both write it. One small hash before
// any other, once per process, settles it while no one else can be hashing.
void detect_cpu_features_once() {
    static const bool detected = [] {
        blake3_hasher hasher;
        blake3_hasher_init(&hasher);
        const std::uint8_t byte = 0;
        blake3_hasher_update(&hasher, &byte, 1);
        std::array<std::uint8_t, BLAKE3_OUT_LEN> digest{};
        blake3_hasher_finalize(&hasher, digest.data(), digest.size());
        return true;
    }();
    (void)detected;
}

}  // namespace

Expected<std::string, IoError> hash_file_blake3(const std::filesystem::path& path) {
    detect_cpu_features_once();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return fail(last_io_error());
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kHashBlockSize);
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer.get(), kHashBlockSize);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_io_error());
        }
        if (n == 0) break;
        blake3_hasher_update(&hasher, buffer.get(), static_cast<std::size_t>(n));
    }
    std::array<std::uint8_t, BLAKE3_OUT_LEN> digest{};
    blake3_hasher_finalize(&hasher, digest.data(), digest.size());
    return to_hex(digest);
}

struct Blake3Stream::State {
    blake3_hasher hasher;
};

Blake3Stream::Blake3Stream() : state_(std::make_unique<State>()) {
    detect_cpu_features_once();
    blake3_hasher_init(&state_->hasher);
}

Blake3Stream::~Blake3Stream() = default;

void Blake3Stream::update(const void* data, std::size_t size) {
    blake3_hasher_update(&state_->hasher, data, size);
}

std::string Blake3Stream::finish() const {
    std::array<std::uint8_t, BLAKE3_OUT_LEN> digest{};
    blake3_hasher_finalize(&state_->hasher, digest.data(), digest.size());
    return to_hex(digest);
}

}  // namespace kv
