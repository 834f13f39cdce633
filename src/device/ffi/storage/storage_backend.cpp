#include "device/ffi/storage/storage_backend.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "codec/hasher.h"
#include "device/ffi/storage/folder_read_ahead.h"
#include "device/ffi/storage/remote_path.h"
#include "device/ffi/storage/volume_files.h"
#include "device/model/walk.h"
#include "lib/log/log.h"
#include "platform/volumes/linux_volume_source.h"
#include "platform/volumes/volume_text.h"
#include "text/unicode.h"

namespace kv {

namespace fs = std::filesystem;
using storage::FolderEntries;
using storage::FolderReadAhead;
using storage::OpenFailure;
using storage::UniqueFd;

namespace {

constexpr std::size_t kChunk = 1u << 20;
constexpr std::uint32_t kProgressEvery = 64;
// Up to this size a walk's copy passes through the program and is hashed on
// the way.
constexpr std::uint64_t kHashOnTheWayBytes = 256u << 10;
// A listing reads the next folders on this many threads of its own, at most
// this many folders ahead of it.
constexpr unsigned kReadAheadThreads = 3;
constexpr std::size_t kReadAheadFolders = 16;

DeviceError not_present(const std::string& id) {
    return DeviceError::device_gone(fmt::format("removable volume {} not present", id));
}

DeviceError removed_during_scan() {
    return DeviceError::device_gone("removable volume removed during scan");
}

IoError to_io(const OpenFailure& f) {
    return f.code != 0 ? io_error_from_errno(f.code) : io_error_custom(f.description);
}

bool lower_ascii_equals(std::string_view s, std::string_view lower) {
    if (s.size() != lower.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

std::string join(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

std::string encode_relative(const std::string& rel) {
    std::string out;
    for (const auto& n : storage::split_relative(rel)) out = join(out, encode_path_segment(n));
    return out;
}

std::string display_relative(const std::string& rel) {
    std::string out;
    for (const auto& n : storage::split_relative(rel)) out = join(out, lossy_utf8(n));
    return out;
}

// Where the listing starts: "DCIM" when it is a folder of the volume, the
// folder a DCIM link resolves to when that lies inside the volume, else the
// root ("").
std::string start_folder(int root, dev_t root_dev, const MountedVolume& vol) {
    struct stat st {};
    if (::fstatat(root, "DCIM", &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    if (S_ISDIR(st.st_mode)) return st.st_dev == root_dev ? "DCIM" : "";
    if (!S_ISLNK(st.st_mode)) return {};

    std::error_code ec;
    const fs::path canon_root = fs::canonical(vol.root, ec);
    if (ec) return {};
    const fs::path target = fs::canonical(vol.root / "DCIM", ec);
    const std::string& r = canon_root.native();
    const std::string& t = target.native();
    const bool inside = !ec && (t == r || (t.size() > r.size() && t.compare(0, r.size(), r) == 0 &&
                                           (r.back() == '/' || t[r.size()] == '/')));
    if (inside && fs::is_directory(target, ec)) {
        std::string rel = t.substr(std::min(t.size(), r.size()));
        while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
        auto probe = storage::open_beneath(root, storage::split_relative(rel),
                                           O_RDONLY | O_DIRECTORY, root_dev);
        if (probe) return rel;
    }
    log::warn(kStorageLogTarget, "storage: DCIM link leaves the volume; not followed",
              {log::f("dir", (vol.root / "DCIM").string())});
    return {};
}

enum class Side { Source, Local };

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::string join_names(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out = join(out, n);
    return out;
}

}  // namespace

std::string volume_display_name(const MountedVolume& volume) {
    const std::string_view label = text::trim_white_space(volume.label);
    if (label.empty()) return fmt::format("SD Card ({})", volume.device_name);
    return fmt::format("{} ({})", label, volume.device_name);
}

DeviceInfo volume_device_info(const MountedVolume& volume) {
    DeviceInfo info;
    info.id = volume.id;
    info.name = volume_display_name(volume);
    info.kind = DeviceKind::Storage;
    info.source = DeviceSource::Storage;
    info.transport = Transport::Usb;
    info.connection_status = ConnectionStatus::Connected;
    info.is_locked = false;
    info.requires_user_trust = false;
    return info;
}

StorageBackend::StorageBackend(std::shared_ptr<VolumeSource> source, unsigned copies_at_once)
    : source_(std::move(source)), copies_at_once_(copies_at_once == 0 ? 1 : copies_at_once) {}

std::vector<MountedVolume> StorageBackend::enumerate_removable_volumes() const {
    auto volumes = source_->enumerate();
    log::debug(kStorageLogTarget, "storage: enumerated removable volumes",
               {log::f("count", volumes.size())});
    return volumes;
}

std::optional<MountedVolume> StorageBackend::find_volume(const std::string& id) const {
    for (auto& v : enumerate_removable_volumes())
        if (v.id == id) return v;
    return std::nullopt;
}

bool StorageBackend::volume_present(const MountedVolume& volume) const {
    const auto now = find_volume(volume.id);
    if (!now || now->root != volume.root) return false;
    struct stat st {};
    return ::stat(volume.root.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

DeviceResult<std::vector<DeviceInfo>> StorageBackend::list_devices() {
    std::vector<DeviceInfo> out;
    for (const auto& v : enumerate_removable_volumes()) out.push_back(volume_device_info(v));
    return out;
}

DeviceResult<std::vector<RemoteAsset>> StorageBackend::enumerate_dcim(
    const std::string& id, std::stop_token cancel, const ScanProgressFn& progress) {
    return list_camera_files(id, std::move(cancel), progress, nullptr);
}

DeviceResult<std::vector<RemoteAsset>> StorageBackend::list_camera_files(
    const std::string& id, std::stop_token cancel, const ScanProgressFn& progress,
    std::vector<Unread>* unread) {
    const auto vol = find_volume(id);
    if (!vol) return fail(not_present(id));

    UniqueFd root(::open(vol->root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat root_st {};
    if (!root || ::fstat(root.get(), &root_st) != 0) return fail(removed_during_scan());
    const dev_t root_dev = root_st.st_dev;

    // A failure while reading means the card went away when the errno says
    // so or when the source no longer lists it.
    const auto gone = [&](int code) {
        return storage::errno_means_gone(code) || !volume_present(*vol);
    };

    // Each folder is reached from the mount point afresh: once the card is
    // unmounted (or another one mounted there) nothing of it is read any more.
    const auto open_folder = [&](const std::string& rel) -> Expected<UniqueFd, OpenFailure> {
        UniqueFd now(::open(vol->root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (!now || ::fstat(now.get(), &st) != 0) return fail(OpenFailure{errno, {}});
        if (st.st_dev != root_dev) return fail(OpenFailure{ENODEV, {}});
        return storage::open_beneath(now.get(), storage::split_relative(rel),
                                     O_RDONLY | O_DIRECTORY, root_dev);
    };

    FolderReadAhead ahead(open_folder, kReadAheadThreads, kReadAheadFolders, cancel);
    struct Wanted {
        std::string rel;
        std::shared_ptr<FolderReadAhead::Job> job;
    };
    const auto want = [&](std::string rel) {
        auto job = ahead.want(rel);
        return Wanted{std::move(rel), std::move(job)};
    };
    std::vector<Wanted> stack;
    stack.push_back(want(start_folder(root.get(), root_dev, *vol)));
    root.reset();
    std::vector<RemoteAsset> result;
    ScanProgress counts;
    std::uint32_t since_report = 0;
    const auto report = [&] {
        if (!progress) return;
        ScanProgress p = counts;
        p.other = 0;
        p.total = p.photos + p.videos;
        progress(p);
    };

    while (!stack.empty()) {
        const Wanted next = std::move(stack.back());
        stack.pop_back();
        const std::string& rel = next.rel;
        if (cancel.stop_requested()) return fail(DeviceError::cancelled());

        // Opened afresh here even when a helper has read it: what it read is
        // taken only if this is still the folder it read.
        auto dir = open_folder(rel);
        struct stat now {};
        std::optional<FolderEntries> read_before;
        if (!dir)
            ahead.drop(*next.job);
        else if (::fstat(dir->get(), &now) == 0)
            read_before = ahead.take(*next.job, now);
        else
            ahead.drop(*next.job);
        Expected<FolderEntries, int> entries =
            read_before ? Expected<FolderEntries, int>(std::move(*read_before))
            : dir       ? storage::read_folder_entries(dir->get(), cancel)
                        : Expected<FolderEntries, int>(fail(dir.error().code));
        if (!entries && entries.error() == ECANCELED && cancel.stop_requested())
            return fail(DeviceError::cancelled());
        if (!entries) {
            const IoError err = dir ? io_error_from_errno(entries.error()) : to_io(dir.error());
            if (gone(err.code)) return fail(removed_during_scan());
            log::warn(kStorageLogTarget, "storage: read_dir failed; skipping",
                      {log::f("dir", (rel.empty() ? vol->root : vol->root / rel).string()),
                       log::f("error", err.display())});
            if (unread) {
                const std::string shown = display_relative(rel);
                unread->push_back(
                    Unread{shown.empty() ? "/" : shown, DeviceError::from_io(err).display()});
            }
            continue;
        }

        const std::string rel_display = display_relative(rel);
        const std::string rel_remote = encode_relative(rel);
        for (std::size_t i = 0; i < entries->names.size(); ++i) {
            const std::string& name = entries->names[i];
            if (cancel.stop_requested()) return fail(DeviceError::cancelled());
            const std::string filename = lossy_utf8(name);
            if (filename.front() == '.' || filename.front() == '$') continue;

            const storage::EntryStat& entry = entries->stats[i];
            if (entry.error != 0) {
                if (gone(entry.error)) return fail(removed_during_scan());
                // Its kind is unknown: one named like a camera file, or
                // without an extension like a folder, may hold photos the
                // transfer would otherwise never mention. Other names are
                // left out, as they would be once read.
                const MediaType named = media_type_from_extension(filename);
                const bool may_hold_photos =
                    named == MediaType::Photo || named == MediaType::Video ||
                    (filename.find('.') == std::string::npos &&
                     !lower_ascii_equals(name, "system volume information"));
                if (unread && may_hold_photos)
                    unread->push_back(
                        Unread{join(rel_display, filename),
                               DeviceError::from_io(io_error_from_errno(entry.error)).display()});
                continue;
            }
            const struct stat& st = entry.st;
            if (S_ISLNK(st.st_mode)) continue;
            if (S_ISDIR(st.st_mode)) {
                if (st.st_dev != root_dev) continue;  // a mount point inside the volume
                if (lower_ascii_equals(name, "found.000") ||
                    lower_ascii_equals(name, "system volume information"))
                    continue;
                stack.push_back(want(join(rel, name)));
                continue;
            }
            if (!S_ISREG(st.st_mode)) continue;
            const MediaType kind = media_type_from_extension(filename);
            if (kind != MediaType::Photo && kind != MediaType::Video) continue;
            const std::int64_t size = static_cast<std::int64_t>(st.st_size);
            if (size <= 0) continue;

            RemoteAsset a;
            a.filename = filename;
            a.relative_path = rel_display;
            a.remote_path = join(rel_remote, encode_path_segment(name));
            a.bytes = size;
            a.modified_at =
                st.st_mtim.tv_sec > 0 ? static_cast<std::int64_t>(st.st_mtim.tv_sec) : 0;
            a.media_type = kind;
            result.push_back(std::move(a));

            counts.bytes += size;
            if (kind == MediaType::Photo)
                ++counts.photos;
            else
                ++counts.videos;
            if (++since_report == kProgressEvery) {
                report();
                since_report = 0;
            }
        }
    }
    report();
    return result;
}

DeviceResult<std::uint64_t> StorageBackend::download_file(const std::string& id,
                                                          const std::string& remote_path,
                                                          const fs::path& target,
                                                          const DownloadProgressFn& progress,
                                                          std::stop_token cancel) {
    const auto vol = find_volume(id);
    if (!vol) return fail(not_present(id));
    return download_from(*vol, remote_path, target, progress, std::move(cancel), nullptr);
}

DeviceResult<std::uint64_t> StorageBackend::download_from(const MountedVolume& volume,
                                                          const std::string& remote_path,
                                                          const fs::path& target,
                                                          const DownloadProgressFn& progress,
                                                          std::stop_token cancel, WalkState* walk,
                                                          std::optional<std::uint64_t> listed) {
    const MountedVolume* vol = &volume;

    // Every failure of the copy is read against the state of the card.
    const auto failure = [&](Side side, const IoError& err) -> DeviceError {
        const bool gone =
            (side == Side::Source && storage::errno_means_gone(err.code)) || !volume_present(*vol);
        if (gone)
            return DeviceError::device_gone(
                fmt::format("removable volume {} removed mid-transfer", vol->id));
        // What the computer's side refused (a full disk, a share gone, a
        // folder in the way) is the destination's error, as it is: never a
        // read of the card.
        if (side == Side::Local) return DeviceError::from_io(err);
        return DeviceError::ffi(fmt::format("read failed for {}: {}", remote_path,
                                            DeviceError::from_io(err).display()));
    };

    const auto names = decode_remote_path(remote_path);
    if (!names) return fail(failure(Side::Source, io_error_custom(names.error())));
    if (cancel.stop_requested()) return fail(DeviceError::cancelled());

    if (target.filename().empty())
        return fail(failure(Side::Local, io_error_custom("the target names no file")));
    // A walk's target is a fresh name in the run's own private folder: it is
    // written in place. Anywhere else the copy goes through a part file, so
    // that the target is either absent, as it was, or complete.
    const bool in_place = walk != nullptr;
    fs::path part = target;
    if (!in_place) part += ".part";
    std::error_code ec;
    // A walk's private folder exists for the whole walk and is never made
    // again here: below a destination whose disk went away that would be a
    // folder on the computer's own disk. A single download makes its
    // target's folders.
    if (!walk && target.has_parent_path()) {
        fs::create_directories(target.parent_path(), ec);
        if (ec) return fail(failure(Side::Local, io_error_from(ec)));
    }

    struct stat st {};
    bool stat_taken = false;  // `st` already describes the opened file
    Expected<UniqueFd, OpenFailure> src = fail(OpenFailure{ENOENT, {}});
    const std::vector<std::string> folder_names(names->begin(),
                                                names->empty() ? names->end() : names->end() - 1);
    if (walk && walk->dir && walk->names == folder_names && !names->empty()) {
        // The folder of the previous file: only the file's own name is
        // opened, under the same rules.
        const std::string& name = names->back();
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
            src = fail(OpenFailure{0, "invalid name in path"});
        } else {
            UniqueFd fd(::openat(walk->dir.get(), name.c_str(),
                                 O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
            if (!fd)
                src = fail(OpenFailure{errno, {}});
            else if (::fstat(fd.get(), &st) != 0)
                src = fail(OpenFailure{errno, {}});
            else if (st.st_dev != walk->dev)
                src = fail(OpenFailure{EXDEV, {}});
            else {
                src = std::move(fd);
                stat_taken = true;
            }
        }
    } else {
        UniqueFd root(::open(vol->root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root || ::fstat(root.get(), &st) != 0)
            return fail(failure(Side::Source, last_io_error()));
        const dev_t root_dev = st.st_dev;
        if (walk && !names->empty()) {
            auto dir = storage::open_beneath(root.get(), folder_names, O_RDONLY | O_DIRECTORY,
                                             root_dev);
            if (dir) {
                walk->names = folder_names;
                walk->dir = std::move(*dir);
                walk->dev = root_dev;
                src = storage::open_beneath(walk->dir.get(), {names->back()},
                                            O_RDONLY | O_NONBLOCK | O_NOCTTY, root_dev);
            } else {
                src = fail(dir.error());
            }
        } else {
            src = storage::open_beneath(root.get(), *names, O_RDONLY | O_NONBLOCK | O_NOCTTY,
                                        root_dev);
        }
    }
    if (!src) return fail(failure(Side::Source, to_io(src.error())));
    if (!stat_taken && ::fstat(src->get(), &st) != 0)
        return fail(failure(Side::Source, last_io_error()));
    if (!S_ISREG(st.st_mode))
        return fail(failure(Side::Source, io_error_custom("not a regular file")));
    ::fcntl(src->get(), F_SETFL, 0);  // plain blocking reads from here
    const auto size = static_cast<std::uint64_t>(st.st_size > 0 ? st.st_size : 0);
    const auto changed_on_card = [&] {
        log::warn(kStorageLogTarget, "storage: file changed while it was copied",
                  {log::f("file", remote_path)});
        return DeviceError::from_io(io_error_custom(
            fmt::format("{} changed on the card while it was copied; it is copied again next time",
                        display_relative(join_names(*names)))));
    };
    // The run records the file, and finds it again next time, by the size the
    // listing gave: a file of another size now is not the one listed, and
    // its copy would be recorded under a size it does not have.
    if (listed && size != *listed) return fail(changed_on_card());
    // Noted at the open and checked after the copy: a camera or another
    // program writing into the file meanwhile leaves a copy that matches no
    // state the file ever had.
    const struct stat at_open = st;
    if (progress) progress(0, size);

    // A part file left by an earlier attempt is removed, never written
    // through: it may be a link planted in its place. (A walk's fresh name is
    // created exclusively, which refuses anything found there.)
    if (!in_place && ::unlink(part.c_str()) != 0 && errno != ENOENT)
        return fail(failure(Side::Local, last_io_error()));
    UniqueFd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return fail(failure(Side::Local, last_io_error()));
    const auto drop_part = [&] {
        out.reset();
        ::unlink(part.c_str());
    };

    // The kernel copies page to page (sendfile works between any two
    // filesystems); the 1 MiB buffer is the way when it cannot, and after any
    // error of it, so that the failing side (card or local disk) is known.
    // A walk's small files go through the buffer too and are hashed on the
    // way: for them a second read costs more than the copy.
    std::vector<char> own_buffer;
    std::vector<char>& buffer = walk ? walk->buffer : own_buffer;
    std::optional<Blake3Stream> hasher;
    if (walk) {
        walk->hash.clear();
        if (size <= kHashOnTheWayBytes) hasher.emplace();
    }
    bool kernel_copy = !hasher;
    std::uint64_t copied = 0;
    for (;;) {
        if (cancel.stop_requested()) {
            drop_part();
            return fail(DeviceError::cancelled());
        }
        std::size_t len = 0;
        if (kernel_copy) {
            const ssize_t n = ::sendfile(out.get(), src->get(), nullptr, kChunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                kernel_copy = false;
                continue;
            }
            if (n == 0) break;
            len = static_cast<std::size_t>(n);
        } else {
            // A file hashed on the way fits its buffer whole; the others are
            // read a chunk at a time.
            const std::size_t wanted =
                hasher ? static_cast<std::size_t>(kHashOnTheWayBytes) : kChunk;
            if (buffer.size() < wanted) buffer.resize(wanted);
            const ssize_t n = ::read(src->get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                const IoError err = last_io_error();
                drop_part();
                return fail(failure(Side::Source, err));
            }
            if (n == 0) break;
            len = static_cast<std::size_t>(n);
            if (hasher) hasher->update(buffer.data(), len);
            for (std::size_t done = 0; done < len;) {
                const ssize_t w = ::write(out.get(), buffer.data() + done, len - done);
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) {
                    const IoError err = last_io_error();
                    drop_part();
                    return fail(failure(Side::Local, err));
                }
                done += static_cast<std::size_t>(w);
            }
        }
        copied += len;
        if (progress) progress(copied, size);
        if (copy_observer_) copy_observer_(remote_path, copied);
        // The size noted at the open is reached: a file that grew since is
        // found by the check below, without one more call to see the end.
        if (size > 0 && copied >= size) break;
    }
    // A file that ends before the size it had when opened was cut off (a card
    // pulled mid-read can look like this); publishing it would record a
    // truncated photo as copied.
    if (copied < size) {
        drop_part();
        return fail(failure(Side::Source, io_error_custom(fmt::format(
                                              "file ended after {} of {} bytes", copied, size))));
    }
    struct stat at_end {};
    if (::fstat(src->get(), &at_end) != 0) {
        const IoError err = last_io_error();
        drop_part();
        return fail(failure(Side::Source, err));
    }
    if (at_end.st_size != at_open.st_size || !same_time(at_end.st_mtim, at_open.st_mtim) ||
        !same_time(at_end.st_ctim, at_open.st_ctim) || (listed && copied != *listed)) {
        drop_part();
        return fail(changed_on_card());
    }
    if (const int e = out.close_checked(); e != 0) {
        ::unlink(part.c_str());
        return fail(failure(Side::Local, io_error_from_errno(e)));
    }
    if (hasher) walk->hash = hasher->finish();
    if (in_place) return copied;
    // rename(2) replaces the target in one step: there is never a moment
    // without either the old file or the complete new one.
    if (::rename(part.c_str(), target.c_str()) != 0)
        return fail(failure(Side::Local, last_io_error()));
    return copied;
}

DeviceResult<StorageInfo> StorageBackend::get_storage_info(const std::string& id) {
    const auto vol = find_volume(id);
    if (!vol) return fail(not_present(id));
    StorageInfo info;
    if (const auto space = source_->free_space(vol->root)) {
        info.total_data_capacity = space->total;
        info.total_disk_capacity = space->total;
        info.total_data_available = space->available;
    }
    return info;
}

bool StorageBackend::find_again_after_mount_change(const std::string& id,
                                                   std::optional<std::uint64_t>& seen,
                                                   std::optional<MountedVolume>& vol) const {
    const std::optional<std::uint64_t> now = source_->generation();
    if (now && now == seen) return false;
    vol = find_volume(id);
    seen = now;
    return true;
}

namespace {

// The size a listed file must still have when it is copied; a listing gives
// every file's.
std::optional<std::uint64_t> listed_size(const RemoteAsset& asset) {
    if (asset.bytes <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(asset.bytes);
}

}  // namespace

DeviceStatus StorageBackend::stream_transfer(const std::string& id, std::stop_token cancel,
                                             TransferSink& sink) {
    std::vector<Unread> unread;
    auto listing = list_camera_files(
        id, cancel, [&](const ScanProgress&) { sink.progress_tick(); }, &unread);
    if (!listing) return fail(std::move(listing.error()));
    // Told first: what could not be read is among the failed items even
    // when the walk of the files ends early, and is asked for again next
    // time, as nothing of it is recorded.
    for (const auto& u : unread) sink.listing_failed(u.path, u.error);
    // The volume is found for the walk and again only after a mount change;
    // each copy still opens it from its mount point afresh, and a failing
    // read asks the source whether the card is still there.
    std::optional<std::uint64_t> seen = source_->generation();
    auto vol = find_volume(id);
    if (!vol) return fail(not_present(id));
    if (copies_at_once_ > 1) return walk_ahead(id, *listing, seen, std::move(vol), cancel, sink);
    WalkState walk;
    return walk_listing(*listing, cancel, sink,
                        [&](const RemoteAsset& asset, const fs::path& temp,
                            std::stop_token tok) -> DeviceResult<std::uint64_t> {
                            if (find_again_after_mount_change(id, seen, vol)) {
                                if (!vol) return fail(not_present(id));
                                walk = WalkState{};  // reached from the mount point again
                            }
                            auto copied = download_from(*vol, asset.remote_path, temp, {}, tok,
                                                        &walk, listed_size(asset));
                            if (!copied) {
                                walk = WalkState{};
                                return copied;
                            }
                            if (!walk.hash.empty()) sink.content_hashed(temp, walk.hash);
                            return copied;
                        });
}

namespace {

// What a copy handed to the copying threads ends with.
struct CopyDone {
    DeviceResult<std::uint64_t> copied = std::uint64_t{0};
    std::string hash;  // when the bytes were hashed on the way
};

struct CopyJob {
    const RemoteAsset* asset = nullptr;
    fs::path temp;
    MountedVolume volume;
    std::uint64_t mounts_seen = 0;  // which state of the mounts `volume` is from
    std::promise<CopyDone> done;
};

// A file of the listing the sink has been asked about and not yet told of.
struct Ahead {
    const RemoteAsset* asset = nullptr;
    bool skipped = false;
    fs::path temp;
    std::future<CopyDone> done;
    std::optional<DeviceError> failed_before_copy;
    std::uint64_t bytes = 0;
};

// Beyond this, the walk waits for the oldest copy before it starts another:
// a large file is copied alone.
constexpr std::uint64_t kAheadBytes = 8u << 20;

}  // namespace

DeviceStatus StorageBackend::walk_ahead(const std::string& id,
                                        const std::vector<RemoteAsset>& listing,
                                        std::optional<std::uint64_t> seen,
                                        std::optional<MountedVolume> vol, std::stop_token cancel,
                                        TransferSink& sink) {
    // Ends the copies at the walk's end as well as at the caller's cancel.
    std::stop_source stop;
    const std::stop_callback relay(cancel, [&] { stop.request_stop(); });
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::shared_ptr<CopyJob>> queue;
    bool closing = false;
    const auto copy_files = [&] {
        WalkState state;
        std::uint64_t mounts_seen = 0;
        for (;;) {
            std::shared_ptr<CopyJob> job;
            {
                std::unique_lock lock(mutex);
                ready.wait(lock, [&] { return closing || !queue.empty(); });
                if (queue.empty()) return;
                job = std::move(queue.front());
                queue.pop_front();
            }
            if (job->mounts_seen != mounts_seen) {
                state = WalkState{};  // reached from the mount point again
                mounts_seen = job->mounts_seen;
            }
            try {
                CopyDone done;
                done.copied = download_from(job->volume, job->asset->remote_path, job->temp, {},
                                            stop.get_token(), &state, listed_size(*job->asset));
                if (done.copied)
                    done.hash = std::move(state.hash);
                else
                    state = WalkState{};
                job->done.set_value(std::move(done));
            } catch (...) {
                job->done.set_exception(std::current_exception());
            }
        }
    };
    std::vector<std::jthread> copiers;
    // Declared after the copiers, so that it ends them before they are joined.
    struct Closer {
        std::mutex& mutex;
        std::condition_variable& ready;
        bool& closing;
        ~Closer() {
            {
                std::lock_guard lock(mutex);
                closing = true;
            }
            ready.notify_all();
        }
    };
    const Closer closer{mutex, ready, closing};
    // A copier is started with the first files to copy: a walk over known
    // files starts none.
    copiers.reserve(copies_at_once_);

    std::deque<Ahead> ahead;
    std::uint64_t bytes_ahead = 0;
    const std::size_t most_ahead = std::size_t{4} * copies_at_once_;
    // At the walk's end, copies not yet told to the sink stop and leave
    // nothing behind: their files were never handed over.
    struct Abandon {
        std::stop_source& stop;
        std::deque<Ahead>& ahead;
        ~Abandon() {
            stop.request_stop();
            for (auto& a : ahead) {
                if (a.done.valid()) a.done.wait();
                std::error_code ec;
                if (!a.temp.empty()) fs::remove(a.temp, ec);
            }
        }
    } abandon{stop, ahead};

    // Tells the sink how the oldest file ended, as the one-at-a-time walk
    // would have; an answer when that ends the walk.
    const auto tell_oldest = [&]() -> std::optional<DeviceStatus> {
        Ahead a = std::move(ahead.front());
        ahead.pop_front();
        bytes_ahead -= a.bytes;
        if (a.skipped) {
            sink.file_skipped(*a.asset);
            return std::nullopt;
        }
        DeviceResult<std::uint64_t> copied = std::uint64_t{0};
        if (a.failed_before_copy) {
            copied = fail(std::move(*a.failed_before_copy));
        } else {
            CopyDone done = a.done.get();
            if (done.copied && !done.hash.empty()) sink.content_hashed(a.temp, done.hash);
            copied = std::move(done.copied);
        }
        auto step = walk_outcome(*a.asset, a.temp, copied, sink);
        if (!step) return DeviceStatus(fail(std::move(step.error())));
        if (*step == WalkStep::Finish) return DeviceStatus{};
        return std::nullopt;
    };
    const auto oldest_done = [&] {
        const Ahead& a = ahead.front();
        return a.skipped || a.failed_before_copy ||
               a.done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };

    std::uint64_t mounts_seen = 0;
    for (const auto& asset : listing) {
        if (cancel.stop_requested()) {
            // What was copied before the cancel is handed over, as one at a
            // time it would have been.
            while (!ahead.empty())
                if (auto end = tell_oldest()) return *end;
            return fail(DeviceError::cancelled());
        }
        Ahead a;
        a.asset = &asset;
        if (!sink.should_copy(asset)) {
            a.skipped = true;
        } else {
            if (find_again_after_mount_change(id, seen, vol)) ++mounts_seen;
            a.temp = sink.temp_path();
            a.bytes = asset.bytes > 0 ? static_cast<std::uint64_t>(asset.bytes) : 0;
            if (!vol) {
                a.failed_before_copy = not_present(id);
            } else {
                auto job = std::make_shared<CopyJob>();
                job->asset = &asset;
                job->temp = a.temp;
                job->volume = *vol;
                job->mounts_seen = mounts_seen;
                a.done = job->done.get_future();
                {
                    std::lock_guard lock(mutex);
                    queue.push_back(std::move(job));
                }
                if (copiers.size() < copies_at_once_) copiers.emplace_back(copy_files);
                ready.notify_one();
            }
        }
        bytes_ahead += a.bytes;
        ahead.push_back(std::move(a));
        while (!ahead.empty() &&
               (oldest_done() || ahead.size() > most_ahead || bytes_ahead > kAheadBytes))
            if (auto end = tell_oldest()) return *end;
    }
    while (!ahead.empty())
        if (auto end = tell_oldest()) return *end;
    return {};
}

std::shared_ptr<StorageBackend> new_storage_backend() {
    return std::make_shared<StorageBackend>(std::make_shared<LinuxVolumeSource>(),
                                            kStreamCopiesAtOnce);
}

}  // namespace kv
