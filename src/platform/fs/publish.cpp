#include "platform/fs/publish.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/unique_fd.h"
#include "platform/fs/mount_identity.h"

namespace kv::fileops {

namespace {

class SystemPublishSyscalls : public PublishSyscalls {
  public:
    int rename_noreplace(const std::filesystem::path& from,
                         const std::filesystem::path& to) override {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
            return 0;
        return errno;
    }
    int link(const std::filesystem::path& from, const std::filesystem::path& to) override {
        if (::link(from.c_str(), to.c_str()) == 0) return 0;
        return errno;
    }
};

PublishError io_failure(int code) {
    return PublishError{PublishError::Kind::Io, io_error_from_errno(code)};
}
PublishError name_taken() {
    return PublishError{PublishError::Kind::NameTaken, io_error_from_errno(EEXIST)};
}

enum class Placed { Done, NameTaken, CrossDevice, Failed };
struct PlaceResult {
    Placed placed;
    int code = 0;
    // The filesystem offers no way of placing a file that never replaces
    // one, and no reservation could be recorded: said so, not as the bare
    // errno of the refused link.
    bool no_safe_way = false;
};

// Links refused because the filesystem has none.
bool links_refused(int code) {
    return code == EPERM || code == ENOSYS || code == EOPNOTSUPP;
}

PlaceResult no_safe_way(int code) {
    return {Placed::Failed, code, true};
}

PublishError failure_of(const PlaceResult& r) {
    if (!r.no_safe_way) return io_failure(r.code);
    return PublishError{
        PublishError::Kind::Io,
        IoError{r.code,
                "the destination's filesystem can neither rename a file without replacing "
                "another nor link it, and the run could keep no folder of its own there to "
                "reserve names in: no file can be placed there without risk of replacing one"}};
}

PlaceResult classify(int code) {
    if (code == EEXIST) return {Placed::NameTaken, code};
    if (code == EXDEV) return {Placed::CrossDevice, code};
    return {Placed::Failed, code};
}

// A record is never larger than a path.
constexpr std::size_t kMaxRecordBytes = 64 * 1024;

// Removes the reservation `to` when it is still the empty file this program
// made: a file that holds data, or is anything but a regular file, is not
// ours to remove.
void remove_if_empty(const std::filesystem::path& to) {
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
        ::unlink(to.c_str());
}

// A folder's path made absolute and lexically normal, without the empty
// last element a trailing "/" leaves.
std::filesystem::path folder_path(const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::path out = std::filesystem::absolute(p, ec).lexically_normal();
    if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
    return out;
}

// `p` named relative to `folder`, by their texts alone; nothing when it does
// not lie strictly below it.
std::optional<std::filesystem::path> lexically_below(const std::filesystem::path& folder,
                                                     const std::filesystem::path& p) {
    const std::filesystem::path rel = p.lexically_relative(folder);
    if (rel.empty()) return std::nullopt;
    for (const auto& part : rel)
        if (part == ".." || part == "." || part.empty()) return std::nullopt;
    return rel;
}

// What the record of a reservation of `to` says: the target relative to the
// destination that holds `records` (the private folder's parent), "/"
// between its names, so that the record still means that file when the
// destination is reached at another path next time. Computed from the texts
// of the paths first (a destination reached through a descriptor path stays
// so); failing that, from both paths with their links resolved (a root named
// through a link, the target through the folder it leads to). Nothing when
// the target does not lie in that destination: no reservation is then made.
std::optional<std::string> record_text(const std::filesystem::path& records,
                                       const std::filesystem::path& to) {
    const std::filesystem::path destination = folder_path(records).parent_path();
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::absolute(to, ec).lexically_normal();
    if (ec || !target.has_filename()) return std::nullopt;
    std::optional<std::filesystem::path> rel = lexically_below(destination, target);
    if (!rel) {
        const auto real_destination = std::filesystem::canonical(destination, ec);
        if (ec) return std::nullopt;
        const auto real_folder = std::filesystem::canonical(target.parent_path(), ec);
        if (ec) return std::nullopt;
        rel = lexically_below(real_destination, real_folder / target.filename());
    }
    if (!rel) return std::nullopt;
    std::string text = rel->generic_string();
    if (text.find('\0') != std::string::npos) return std::nullopt;
    return text + "\n";
}

// Removes the reservation named by `rel` below the destination `dest`
// (reached through the mount `dest_node` tells) while it is still an empty
// regular file. Every name is looked up from the folder before it without
// following a link, and never leaves the destination's mount: a record that
// names anything else (an absolute path, "..", a link, another filesystem or
// a bind mount of this one on the way) acts on nothing.
void remove_empty_below(int dest, const NodeAt& dest_node, const std::string& rel) {
    std::vector<std::string> names;
    for (std::size_t at = 0;;) {
        const std::size_t slash = rel.find('/', at);
        names.push_back(rel.substr(at, slash == std::string::npos ? slash : slash - at));
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    for (const auto& n : names)
        if (n.empty() || n == "." || n == "..") return;
    UniqueFd held;
    int folder = dest;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        const auto node = node_at(folder, names[i].c_str());
        if (!node || !S_ISDIR(node->mode) || !same_mount(*node, dest_node)) return;
        UniqueFd next(
            ::openat(folder, names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // Asked again through the descriptor: the name may have been
        // replaced between the two looks.
        const auto opened = next ? node_at(next.get(), "") : std::nullopt;
        if (!opened || !same_mount(*opened, dest_node)) return;
        held = std::move(next);
        folder = held.get();
    }
    const auto node = node_at(folder, names.back().c_str());
    if (node && S_ISREG(node->mode) && node->size == 0 && same_mount(*node, dest_node))
        ::unlinkat(folder, names.back().c_str(), 0);
}

// Places `from` at `to` by reserving `to` with an exclusive create and
// renaming over the reservation, the reservation recorded in `records` first.
PlaceResult place_by_reservation(PublishSyscalls& calls, const std::filesystem::path& from,
                                 const std::filesystem::path& to,
                                 const std::filesystem::path& records, int refused) {
    const std::optional<std::string> line = record_text(records, to);
    // A reservation no record could name would outlive a crash for good.
    if (!line) return no_safe_way(refused);
    const std::filesystem::path& target = to;
    std::string record = (records / (std::string(kReservationRecordPrefix) + "XXXXXX")).string();
    {
        UniqueFd fd(::mkostemp(record.data(), O_CLOEXEC));
        if (!fd) return {Placed::Failed, errno};
        // The newline ends a whole record: one cut short by a crash names
        // nothing.
        int code = write_all_fd(fd.get(), line->data(), line->size());
        // On disk before the reservation is, so that no power loss leaves a
        // reservation without its record.
        if (code == 0 && ::fsync(fd.get()) != 0 && errno != EINVAL) code = errno;
        if (code == 0) {
            if (auto e = fd.close()) code = e->code;
        }
        if (code != 0) {
            ::unlink(record.c_str());
            return {Placed::Failed, code};
        }
    }
    const int reserved =
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (reserved < 0) {
        const int code = errno;
        ::unlink(record.c_str());
        return classify(code);  // EEXIST: the name is taken
    }
    ::close(reserved);
    // Another program that wrote to the name since has made it its own:
    // the reservation is left to it and the caller picks another name.
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) {
        ::unlink(record.c_str());
        return {Placed::NameTaken, EEXIST};
    }
    const int code = calls.rename_over(from, target);
    if (code != 0) remove_if_empty(target);
    ::unlink(record.c_str());
    if (code != 0) return {code == EXDEV ? Placed::CrossDevice : Placed::Failed, code};
    return {Placed::Done};
}

// Gives `from` the name `to` unless `to` exists. Filesystems that cannot
// rename without replacing get a hard link instead, which is just as
// exclusive; where links are refused too, the name is reserved and renamed
// over when there is a folder for the records, else the file is not placed
// at all, because a plain rename would replace.
PlaceResult place_no_replace(PublishSyscalls& calls, const std::filesystem::path& from,
                             const std::filesystem::path& to,
                             const std::filesystem::path& records) {
    int code = calls.rename_noreplace(from, to);
    if (code == 0) return {Placed::Done};
    if (code != EINVAL && code != ENOSYS) return classify(code);
    code = calls.link(from, to);
    if (code != 0 && links_refused(code)) {
        if (records.empty()) return no_safe_way(code);
        return place_by_reservation(calls, from, to, records, code);
    }
    if (code != 0) return classify(code);
    // The target is complete; a source that cannot be unlinked only stays
    // behind as a second name of the same file.
    ::unlink(from.c_str());
    return {Placed::Done};
}

// The hidden sibling is removed unless it has been published.
class TempFile {
  public:
    explicit TempFile(std::string path) : path_(std::move(path)) {}
    ~TempFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }
    void release() { path_.clear(); }

  private:
    std::string path_;
};

// 0, or the errno of the failing read or write.
int copy_contents(int in, int out) {
    constexpr std::size_t kChunk = 8 * 1024 * 1024;
    bool kernel_copy = true;
    for (;;) {
        if (kernel_copy) {
            ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kChunk, 0);
            if (n > 0) continue;
            if (n == 0) return 0;
            if (errno == EINTR) continue;
            // Not offered between these two filesystems: copy by hand from
            // where the kernel stopped (both offsets have moved alike).
            if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
                kernel_copy = false;
                continue;
            }
            return errno;
        }
        constexpr std::size_t kBuffer = 1024 * 1024;
        auto buffer = std::make_unique_for_overwrite<char[]>(kBuffer);
        for (;;) {
            ssize_t n = ::read(in, buffer.get(), kBuffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            if (n == 0) return 0;
            if (int code = write_all_fd(out, buffer.get(), static_cast<std::size_t>(n)))
                return code;
        }
    }
}

Expected<void, PublishError> copy_across(PublishSyscalls& calls,
                                         const std::filesystem::path& source,
                                         const std::filesystem::path& target,
                                         const std::filesystem::path& records) {
    // Taken names are common (collisions) and the copy can be large.
    struct stat existing {};
    if (::lstat(target.c_str(), &existing) == 0) return fail(name_taken());

    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (in.get() < 0) return fail(io_failure(errno));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return fail(io_failure(errno));

    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    std::string pattern = (folder / ".kv-publish-XXXXXX").string();
    UniqueFd out(::mkostemp(pattern.data(), O_CLOEXEC));
    if (out.get() < 0) return fail(io_failure(errno));
    TempFile temp(pattern);
    // The same permissions a rename would have kept.
    ::fchmod(out.get(), st.st_mode & 0777);

    if (int code = copy_contents(in.get(), out.get())) return fail(io_failure(code));
    if (::fsync(out.get()) != 0) return fail(io_failure(errno));
    if (auto e = out.close()) return fail(io_failure(e->code));

    PlaceResult placed = place_no_replace(calls, temp.path(), target, records);
    switch (placed.placed) {
        case Placed::Done:
            temp.release();
            ::unlink(source.c_str());
            return {};
        case Placed::NameTaken:
            return fail(name_taken());
        case Placed::CrossDevice:
        case Placed::Failed:
            break;
    }
    return fail(failure_of(placed));
}

}  // namespace

std::vector<std::string> names_in_folder(int folder) {
    std::vector<std::string> names;
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return names;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return names;
    }
    while (const struct dirent* e = ::readdir(dir)) {
        const std::string_view name(e->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

int PublishSyscalls::rename_over(const std::filesystem::path& from,
                                 const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return 0;
    return errno;
}

PublishSyscalls& system_publish_syscalls() {
    static SystemPublishSyscalls calls;
    return calls;
}

Expected<void, PublishError> publish_no_replace(const std::filesystem::path& source,
                                                const std::filesystem::path& target,
                                                PublishSyscalls& calls,
                                                const std::filesystem::path& records) {
    PlaceResult placed = place_no_replace(calls, source, target, records);
    switch (placed.placed) {
        case Placed::Done:
            return {};
        case Placed::NameTaken:
            return fail(name_taken());
        case Placed::CrossDevice:
            return copy_across(calls, source, target, records);
        case Placed::Failed:
            break;
    }
    return fail(failure_of(placed));
}

void release_reservations(const std::filesystem::path& folder) {
    UniqueFd records(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (records) release_reservations(records.get(), folder);
}

void release_reservations(int records, const std::filesystem::path& folder) {
    // The destination is the folder that holds the records' folder, however
    // it is reached now; none when the records' folder is a mount point of
    // its own (its ".." is then another mount's folder).
    UniqueFd destination(::openat(records, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::optional<NodeAt> dest_node = destination ? node_at(destination.get(), "") : std::nullopt;
    const std::optional<NodeAt> records_node = node_at(records, "");
    if (!dest_node || !records_node || !same_mount(*dest_node, *records_node))
        destination = UniqueFd();
    // The paths an older record's absolute target may begin with: the
    // destination's as given, and with its links resolved (found once
    // needed).
    const std::filesystem::path given = folder_path(folder).parent_path();
    std::optional<std::filesystem::path> real;

    std::vector<std::string> found;
    for (const auto& name : names_in_folder(records))
        if (name.starts_with(kReservationRecordPrefix)) found.push_back(name);
    for (const auto& name : found) {
        struct stat st {};
        if (::fstatat(records, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        std::string text;
        if (st.st_size > 0 && static_cast<std::size_t>(st.st_size) <= kMaxRecordBytes) {
            UniqueFd fd(::openat(records, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            text.resize(static_cast<std::size_t>(st.st_size));
            const ssize_t n = fd ? ::pread(fd.get(), text.data(), text.size(), 0) : -1;
            text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        }
        // A record cut short names no reservation (its create never came).
        if (destination && text.size() > 1 && text.back() == '\n' &&
            text.find('\0') == std::string::npos) {
            text.pop_back();
            std::optional<std::string> rel;
            if (text.front() != '/') {
                rel = std::move(text);
            } else {
                // Written by an older version, naming the target by the path
                // the destination had then: acted on only when that path
                // still names a place in this destination as it is reached
                // now. Any other path is never looked at: it may be another
                // disk's now, or a share that no longer answers.
                const std::filesystem::path old = std::filesystem::path(text).lexically_normal();
                auto below = lexically_below(given, old);
                if (!below && !real) {
                    std::error_code failed;
                    real = std::filesystem::canonical(given, failed);
                }
                if (!below && !real->empty()) below = lexically_below(*real, old);
                if (below) rel = below->generic_string();
            }
            if (rel) remove_empty_below(destination.get(), *dest_node, *rel);
        }
        ::unlinkat(records, name.c_str(), 0);
    }
}

Expected<void, IoError> replace_with_part(const std::filesystem::path& part,
                                          const std::filesystem::path& target) {
    if (::rename(part.c_str(), target.c_str()) != 0) return fail(last_io_error());
    return {};
}

}  // namespace kv::fileops
