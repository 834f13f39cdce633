#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "codec/converter.h"
#include "codec/hasher.h"
#include "core/unique_fd.h"
#include "platform/fs/publish.h"
#include "transfer/timestamps.h"
#include "transfer/finish_ops.h"

namespace kv {
namespace {

Expected<void, IoError> sync_path(const std::filesystem::path& p) {
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return fail(last_io_error());
    // EINVAL: a file system without fsync; nothing more can be done.
    if (::fsync(fd.get()) != 0 && errno != EINVAL) return fail(last_io_error());
    return {};
}

// One syncfs(2) per filesystem the paths lie on: it writes out and commits
// every file, folder entry and inode of that filesystem, ours among them.
std::vector<Expected<void, IoError>> sync_paths(const std::vector<std::filesystem::path>& paths) {
    if (paths.size() <= 2) {
        std::vector<Expected<void, IoError>> out;
        for (const auto& p : paths) out.push_back(sync_path(p));
        return out;
    }
    std::vector<Expected<void, IoError>> out(paths.size());
    // A look at each path tells its filesystem; one of them per filesystem
    // is opened for the flush.
    std::map<dev_t, std::vector<std::size_t>> by_device;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        struct stat st {};
        if (::lstat(paths[i].c_str(), &st) != 0) {
            out[i] = fail(last_io_error());
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            out[i] = fail(io_error_from_errno(ELOOP));  // as the open of one path refuses it
            continue;
        }
        by_device[st.st_dev].push_back(i);
    }
    for (auto& [dev, members] : by_device) {
        Expected<void, IoError> synced;
        UniqueFd fd;
        for (std::size_t i : members) {
            fd = UniqueFd(::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
            if (fd) break;
        }
        if (!fd || ::syncfs(fd.get()) != 0) synced = fail(last_io_error());
        for (std::size_t i : members) out[i] = synced;
    }
    return out;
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
