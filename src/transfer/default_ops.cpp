#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "codec/converter.h"
#include "codec/hasher.h"
#include "core/unique_fd.h"
#include "platform/fs/publish.h"
#include "transfer/timestamps.h"
#include "transfer/finish_ops.h"

namespace kv {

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
    if (!ops.set_times)
        ops.set_times = [](const std::filesystem::path& p, std::int64_t created,
                           std::optional<std::int64_t> modified) {
            return set_file_times(p, created, modified);
        };
    if (!ops.publish)
        ops.publish = [](const std::filesystem::path& from, const std::filesystem::path& to) {
            return fileops::publish_no_replace(from, to);
        };
    if (!ops.sync)
        ops.sync = [](const std::filesystem::path& p) -> Expected<void, IoError> {
            UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
            if (!fd) return fail(last_io_error());
            // EINVAL: a file system without fsync; nothing more can be done.
            if (::fsync(fd.get()) != 0 && errno != EINVAL) return fail(last_io_error());
            return {};
        };
    return ops;
}

}  // namespace kv
