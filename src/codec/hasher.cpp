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

}  // namespace

Expected<std::string, IoError> hash_file_blake3(const std::filesystem::path& path) {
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
