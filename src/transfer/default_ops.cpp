#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "codec/converter_process.h"
#include "codec/hasher.h"
#include "core/unique_fd.h"
#include "platform/fs/publish.h"
#include "transfer/finish_ops.h"
#include "transfer/timestamps.h"

namespace kv {
namespace {

Expected<void, IoError> fsync_fd(int fd) {
    // EINVAL: a file system without fsync; nothing more can be done.
    if (::fsync(fd) != 0 && errno != EINVAL) return fail(last_io_error());
    return {};
}

Expected<void, IoError> sync_path(const std::filesystem::path& p) {
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return fail(last_io_error());
    return fsync_fd(fd.get());
}

// Flushes in parallel: ext4 answers each fsync of a file whose data is
// already written with a cache flush of the disk of its own, and only
// fsyncs that wait at the same time share one. Measured on ext4 (512 files
// of 8 KB): one after the other 1.4 s, on 8 threads 0.09 s, as fast as one
// syncfs.
constexpr std::size_t kFlushThreads = 8;
constexpr std::size_t kFilesPerFlushThread = 4;

// Each path flushed by fsync(2) on a descriptor of its own, so that each
// answer is that file's own: a writeback error is reported to the
// descriptors of the file it happened to, never to another file's flush.
// The writeback of all the files is started first, so that the disk gets
// them together rather than one fsync at a time. A descriptor opened after
// the error still gets it, as long as no one has been told of it (starting
// the writeback tells no one); only a few are open at once, so a large
// group never runs out of descriptors.
std::vector<Expected<void, IoError>> sync_paths(const std::vector<std::filesystem::path>& paths) {
    for (const auto& p : paths) {
        UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (fd) (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    std::vector<Expected<void, IoError>> out(paths.size());
    std::atomic<std::size_t> next{0};
    const auto flush_some = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < paths.size();) out[i] = sync_path(paths[i]);
    };
    std::vector<std::thread> helpers;
    const std::size_t wanted = std::min(kFlushThreads, paths.size() / kFilesPerFlushThread);
    for (std::size_t t = 1; t < wanted; ++t) {
        try {
            helpers.emplace_back(flush_some);
        } catch (const std::system_error&) {
            break;  // no thread to spare: the others, and this one, do it all
        }
    }
    flush_some();
    for (auto& h : helpers) h.join();
    return out;
}

}  // namespace

ConvertHeicFn heic_conversion(
    std::function<std::filesystem::path(const std::filesystem::path&)> shown_for) {
    return [shown_for = std::move(shown_for)](
               const std::filesystem::path& src, const std::filesystem::path& dst, float quality,
               const std::atomic<bool>& stop) -> Expected<std::uint64_t, std::string> {
        ConverterProcessOptions options;
        options.stop = &stop;
        if (shown_for) options.shown_destination = shown_for(dst);
        auto r = convert_heic_in_process(src, dst, quality, options);
        if (!r) return fail(r.error().display());
        return *r;
    };
}

FinishOps with_real_ops(FinishOps ops) {
    if (!ops.clock) ops.clock = system_clock();
    if (!ops.convert_heic) ops.convert_heic = heic_conversion({});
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
    if (!ops.sync_many && ops.sync) {
        ops.sync_many = [sync = ops.sync](const std::vector<std::filesystem::path>& paths) {
            std::vector<Expected<void, IoError>> out;
            out.reserve(paths.size());
            for (const auto& p : paths) out.push_back(sync(p));
            return out;
        };
    }
    if (!ops.sync) ops.sync = sync_path;
    if (!ops.sync_many) ops.sync_many = sync_paths;
    return ops;
}

}  // namespace kv
