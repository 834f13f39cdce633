#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "codec/converter.h"
#include "codec/hasher.h"
#include "platform/fs/publish.h"
#include "transfer/finish_ops.h"

namespace kv {
namespace {

// Stand-in until the file-times layer lands.
Expected<void, AppError> set_times_now(const std::filesystem::path& p, std::int64_t created,
                                       std::optional<std::int64_t> modified) {
    const std::int64_t t = modified.value_or(created) < 0 ? 0 : modified.value_or(created);
    const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        const IoError e = last_io_error();
        return fail(AppError::config(fmt::format("CreateFileW({}): {}", p.string(), e.display())));
    }
    timespec ts[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
    ::futimens(fd, ts);
    ::close(fd);
    return {};
}

}  // namespace

FinishOps with_real_ops(FinishOps ops) {
    if (!ops.clock) ops.clock = system_clock();
    if (!ops.convert_heic)
        ops.convert_heic = [](const std::filesystem::path& src, const std::filesystem::path& dst,
                              float quality) -> Expected<std::uint64_t, std::string> {
            auto r = convert_heic_to_jpeg(src, dst, quality);
            if (!r) return fail(r.error().display());
            return *r;
        };
    if (!ops.hash) ops.hash = [](const std::filesystem::path& p) { return hash_file_blake3(p); };
    if (!ops.set_times) ops.set_times = set_times_now;
    if (!ops.publish)
        ops.publish = [](const std::filesystem::path& from, const std::filesystem::path& to) {
            return fileops::publish_no_replace(from, to);
        };
    return ops;
}

}  // namespace kv
