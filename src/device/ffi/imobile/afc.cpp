// The Apple File Conduit half of the protocol: connection, folder listing,
// file information, the camera-roll listing, single-file download and the
// streaming walk.
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "codec/hasher.h"
#include "core/io_error.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "device/ffi/imobile/protocol.h"
#include "device/model/walk.h"
#include "lib/log/log.h"
#include "paths/redact.h"

namespace kv::imobile {
namespace {

using log::f;
namespace fs = std::filesystem;

// The phone's times are counted in nanoseconds. A time given in seconds by mistake, such as
// 1'700'000'000, would read as 1.7 s after the epoch; it lies below this bound and is dropped.
constexpr std::int64_t kMinPlausibleMtimeNs = 1'000'000'000'000;  // 1000 s after the epoch

// Releases a NULL-terminated text list the AFC calls answer.
struct AfcList {
    const ImobileApi& api;
    char** list = nullptr;
    // Covers the early returns of the readers too. The test is needed because a failed call may
    // leave the list null.
    ~AfcList() {
        if (list) api.afc_dictionary_free(list);
    }
};

// An I/O error that keeps the system's code and names the file concerned.
IoError io_error_at(int code, const fs::path& path) {
    // The code comes in as an argument, so callers read `errno` before the formatting here can
    // overwrite it.
    IoError e = io_error_from_errno(code);
    e.message = fmt::format("{} ({})", e.message, path.string());
    return e;
}

// The ".part" file of one download. Unless published, it is closed and
// removed when the download ends, so a failure leaves nothing behind.
class PartFile {
  public:
    explicit PartFile(fs::path path) : path_(std::move(path)) {}
    // A copy would close the same descriptor and remove the same file a second time.
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile() {
        if (fd_ >= 0) ::close(fd_);
        // `created_` keeps the removal to a file this object made: when the exclusive open fails
        // because something else took the path, that file stays. After publishing, the path no
        // longer belongs to this object.
        if (!published_ && created_) ::unlink(path_.c_str());
    }

    // A stale part file of an earlier run is removed first (unlink removes a
    // link itself, never what it points to); the new one is created
    // exclusively, so nothing that appears at the path meanwhile is written.
    DeviceStatus create() {
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
            return fail(DeviceError::from_io(io_error_at(errno, path_)));
        // Mode 0600 gives access to the owner alone. A rename keeps the mode, so the published
        // file has it as well.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) return fail(DeviceError::from_io(io_error_at(errno, path_)));
        created_ = true;
        return {};
    }

    DeviceStatus write_all(const char* data, std::size_t size) {
        if (int code = write_all_fd(fd_, data, size))
            return fail(DeviceError::from_io(io_error_at(code, path_)));
        return {};
    }

    // Flushes and closes the file, then renames it over the target in one
    // step: an existing file there is replaced atomically and, should the
    // rename fail, stays as it was.
    DeviceStatus publish(const fs::path& target) {
        // The data must reach the disk before the name does; otherwise a crash after the rename
        // could leave the target name on a file with missing content.
        if (::fsync(fd_) != 0) return fail(DeviceError::from_io(io_error_at(errno, path_)));
        const int fd = fd_;
        // Cleared before the close, because a descriptor must not be closed twice even when close
        // reports an error: its number may already belong to a file opened by another thread.
        fd_ = -1;
        if (::close(fd) != 0) return fail(DeviceError::from_io(io_error_at(errno, path_)));
        // Replacing in one step works only within one file system, which holds here because
        // `part_path` puts the part file beside its target.
        if (::rename(path_.c_str(), target.c_str()) != 0)
            return fail(DeviceError::from_io(io_error_at(errno, target)));
        published_ = true;
        return {};
    }

  private:
    fs::path path_;
    int fd_ = -1;
    bool created_ = false;
    bool published_ = false;
};

// Closes an open device file when the download ends.
struct DeviceFile {
    const ImobileApi& api;
    afc_client_t afc;
    std::uint64_t handle = 0;
    // This flag, not the handle's value, says whether there is something to close, since the
    // handle starts as 0 before the open.
    bool open = false;
    ~DeviceFile() {
        if (open) api.afc_file_close(afc, handle);
    }
};

struct Counts {
    ScanProgress progress;
    void add(const RemoteAsset& asset) {
        switch (asset.media_type) {
            case MediaType::Photo:
                ++progress.photos;
                break;
            case MediaType::Video:
                ++progress.videos;
                break;
            default:
                ++progress.other;
                break;
        }
        progress.bytes += asset.bytes;
        // Derived from the three counters, so the total equals the number of files added: 3
        // photos, 1 video and 1 other give 5. The listing relies on it rising by one per file when
        // it spaces its reports.
        progress.total = progress.photos + progress.videos + progress.other;
    }
};

}  // namespace

// ---- connection ----

DeviceResult<AfcConnection> AfcConnection::open(const ImobileApi& api, const std::string& udid) {
    auto c_udid = c_text(udid);
    if (!c_udid) return fail(DeviceError::ffi(fmt::format("udid CString: {}", c_udid.error())));
    // The handles are filled in the order in which each depends on the one before. A return
    // halfway destroys `conn`, whose destructor releases just the handles obtained so far.
    AfcConnection conn(api);
    if (int rc = api.idevice_new(&conn.device_, c_udid->c_str()); rc != 0)
        return fail(DeviceError::ffi(fmt::format("idevice_new returned {}", rc)));
    if (int rc =
            api.lockdownd_client_new_with_handshake(conn.device_, &conn.lockdown_, kClientLabel);
        rc != 0)
        return fail(DeviceError::ffi(lockdown_error_message(rc)));
    if (int rc = api.lockdownd_start_service(conn.lockdown_, kAfcService, &conn.service_); rc != 0)
        return fail(DeviceError::ffi(
            fmt::format("lockdownd_start_service({}) returned {}", kAfcService, rc)));
    if (int rc = api.afc_client_new(conn.device_, conn.service_, &conn.afc_); rc != 0)
        return fail(DeviceError::ffi(fmt::format("afc_client_new returned {}", rc)));
    return conn;
}

// The source is left with null handles, so its destructor releases nothing. `open` depends on this
// when it moves the finished connection into its result.
AfcConnection::AfcConnection(AfcConnection&& other) noexcept
    : api_(other.api_),
      device_(std::exchange(other.device_, nullptr)),
      lockdown_(std::exchange(other.lockdown_, nullptr)),
      service_(std::exchange(other.service_, nullptr)),
      afc_(std::exchange(other.afc_, nullptr)) {}

// Releases in the reverse order of opening, so the device handle goes last, after the clients
// built on it. The null tests serve half-opened and moved-from connections.
AfcConnection::~AfcConnection() {
    if (afc_) api_->afc_client_free(afc_);
    if (service_) api_->lockdownd_service_descriptor_free(service_);
    if (lockdown_) api_->lockdownd_client_free(lockdown_);
    if (device_) api_->idevice_free(device_);
}

// ---- readers ----

Expected<std::vector<std::string>, int> afc_list_directory(const ImobileApi& api, afc_client_t afc,
                                                           std::string_view path) {
    auto c_path = c_text(path);
    // A path that cannot be passed as C text is answered with the code for a missing object, so
    // callers have only AFC codes to handle.
    if (!c_path) return fail(kAfcObjectNotFound);
    AfcList list{api};
    const int rc = api.afc_read_directory(afc, c_path->c_str(), &list.list);
    if (rc != 0) return fail(rc);
    std::vector<std::string> names;
    // Success without a list counts as an empty folder.
    if (!list.list) return names;
    for (char** p = list.list; *p; ++p) {
        std::string_view name(*p);
        // The folder's links to itself and its parent are not content, and callers would otherwise
        // treat them as entries.
        if (name == "." || name == "..") continue;
        names.push_back(lossy_utf8(name));
    }
    return names;
}

// Accepts a whole decimal number in the 64-bit range and answers 0 for the rest: "+5" gives 5,
// "-5" gives -5, while "", "12x" and a number too large give 0. The plus sign is removed by hand
// because `from_chars` does not take one. Callers cannot tell a real 0 from bad text, so they
// treat 0 as not known.
std::int64_t parse_afc_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return 0;  // "+-5" is no number
    }
    if (text.empty()) return 0;
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc{} || ptr != end) return 0;
    return value;
}

Expected<AfcFileInfo, int> read_afc_file_info(const ImobileApi& api, afc_client_t afc,
                                              std::string_view path) {
    auto c_path = c_text(path);
    if (!c_path) return fail(kAfcObjectNotFound);
    AfcList list{api};
    const int rc = api.afc_get_file_info(afc, c_path->c_str(), &list.list);
    if (rc != 0) return fail(rc);
    // Success without a list is answered as a missing object, so callers do not mistake default
    // values for facts about the file.
    if (!list.list) return fail(kAfcObjectNotFound);

    std::map<std::string, std::string, std::less<>> values;
    // The list alternates key and value. The loop stops when either is null, so a last key without
    // a value is ignored; for a repeated key the later value wins.
    for (char** p = list.list; p[0] && p[1]; p += 2) values[p[0]] = p[1];

    // The views point into `values` and hold only as long as that map. A key the phone did not
    // send leaves its field at the default.
    auto value_of = [&](std::string_view key) -> std::optional<std::string_view> {
        auto it = values.find(key);
        if (it == values.end()) return std::nullopt;
        return std::string_view(it->second);
    };
    AfcFileInfo info;
    if (auto size = value_of("st_size")) info.size = parse_afc_number(*size);
    if (auto mtime = value_of("st_mtime")) {
        const std::int64_t ns = parse_afc_number(*mtime);
        // Whole seconds are kept: 1'700'000'000'123'456'789 ns becomes 1'700'000'000. A value of
        // 0, which also stands for unreadable text, and a negative one leave the time missing
        // without a log line.
        if (ns >= kMinPlausibleMtimeNs) {
            info.modified_at = ns / 1'000'000'000;
        } else if (ns > 0) {
            log::debug(kLogTarget,
                       "afc_get_file_info: st_mtime suspiciously small; treating as missing",
                       {f("path", std::string(path)), f("mtime_ns", ns)});
        }
    }
    if (auto kind = value_of("st_ifmt")) info.is_regular_file = *kind == "S_IFREG";
    return info;
}

// Three digits followed by at least one ASCII letter or digit: "100APPLE" passes, while "100" is
// too short, "MISC" starts with letters and "100 OLD" has a space. The listing skips folders that
// fail this test.
bool is_bucket_folder_name(std::string_view name) {
    if (name.size() < 4) return false;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    auto alnum = [&](char c) {
        return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (i < 3 ? !digit(name[i]) : !alnum(name[i])) return false;
    }
    return true;
}

// ---- camera-roll listing ----

namespace {

// Whether usbmuxd still lists the phone: a refusal from a phone that has gone
// meanwhile is its absence, not a folder it keeps back.
bool phone_still_plugged(const ImobileApi& api, const std::string& udid) {
    auto c_udid = c_text(udid);
    if (!c_udid) return false;
    idevice_t device = nullptr;
    // Only the return code matters: opening a handle asks for the device by its id, and the handle
    // is given back at once.
    const int rc = api.idevice_new(&device, c_udid->c_str());
    if (device) api.idevice_free(device);
    return rc == 0;
}

// The file changed between its listing or opening and its last read, or the
// phone gave it with a length other than its size: either way what was read
// is no state the file ever had.
DeviceError changed_on_device(const std::string& remote_path) {
    return DeviceError::from_io(io_error_custom(
        fmt::format("{} changed on the device while it was copied; it is copied again next time",
                    remote_path)));
}

}  // namespace

DeviceResult<std::vector<RemoteAsset>> imobile_enumerate_dcim(
    const ImobileApi& api, const std::string& udid, std::stop_token cancel,
    const ScanProgressFn& progress, const ListingFailedFn& listing_failed) {
    if (cancel.stop_requested()) return fail(DeviceError::cancelled());
    auto conn = AfcConnection::open(api, udid);
    if (!conn) return fail(std::move(conn.error()));
    // Borrowed from `conn`, which must live until the listing ends. The whole listing runs over
    // this one connection.
    const afc_client_t afc = conn->client();

    auto root = afc_list_directory(api, afc, "DCIM");
    if (!root) {
        const std::string text = fmt::format("afc_read_directory(DCIM) returned {}", root.error());
        // A phone that has gone holds no empty camera roll.
        if (root.error() == kAfcConnectionLost || !phone_still_plugged(api, udid))
            return fail(DeviceError::device_gone(text));
        // Reached only with the phone still there, so a missing DCIM folder is a real answer of no
        // files; other codes are errors.
        if (root.error() == kAfcObjectNotFound) return std::vector<RemoteAsset>{};
        return fail(DeviceError::ffi(text));
    }

    auto report = [&](const Counts& c) {
        if (progress) progress(c.progress);
    };
    std::vector<RemoteAsset> assets;
    Counts counts;
    for (const std::string& bucket : *root) {
        if (cancel.stop_requested()) return fail(DeviceError::cancelled());
        if (!is_bucket_folder_name(bucket)) {
            log::debug(kLogTarget, "skipping non-bucket DCIM entry", {f("name", bucket)});
            continue;
        }
        const std::string bucket_path = fmt::format("DCIM/{}", bucket);
        auto files = afc_list_directory(api, afc, bucket_path);
        if (!files) {
            const std::string text =
                fmt::format("afc_read_directory({}) returned {}", bucket_path, files.error());
            // The code for a lost connection is tested first, which spares the lookup. The same
            // pair of tests decides for a folder and for a file: a phone that has gone ends the
            // listing, a refusal by a present phone costs only that entry.
            if (files.error() == kAfcConnectionLost || !phone_still_plugged(api, udid))
                return fail(DeviceError::device_gone(text));
            log::warn(kLogTarget, "afc_read_directory failed for bucket; skipping",
                      {f("bucket", bucket), f("rc", files.error())});
            // Tells the caller that the listing has a gap, since the result itself will be a
            // success without this folder's files.
            if (listing_failed) listing_failed(bucket_path, DeviceError::ffi(text).display());
            continue;
        }
        for (std::size_t i = 0; i < files->size(); ++i) {
            // Looks at the token at entries 0, 64, 128 and so on, so a large folder can be left
            // midway.
            if (i % 64 == 0 && cancel.stop_requested()) return fail(DeviceError::cancelled());
            const std::string& name = (*files)[i];
            const std::string path = fmt::format("{}/{}", bucket_path, name);
            auto info = read_afc_file_info(api, afc, path);
            if (!info) {
                const std::string text =
                    fmt::format("afc_get_file_info({}) returned {}", path, info.error());
                if (info.error() == kAfcConnectionLost || !phone_still_plugged(api, udid))
                    return fail(DeviceError::device_gone(text));
                log::debug(kLogTarget, "afc_get_file_info failed; skipping",
                           {f("path", path), f("rc", info.error())});
                if (listing_failed) listing_failed(path, DeviceError::ffi(text).display());
                continue;
            }
            // Drops folders, empty files and files whose size could not be read, without reporting
            // a gap. Each listed asset therefore has a size above 0, which the streaming walk
            // relies on when it makes the size unsigned.
            if (info->size <= 0 || !info->is_regular_file) continue;
            RemoteAsset asset;
            asset.remote_path = path;
            asset.filename = name;
            asset.bytes = info->size;
            asset.modified_at = info->modified_at;
            asset.media_type = media_type_from_extension(name);
            // Holds the folder below DCIM alone: "DCIM/100APPLE/IMG_0001.JPG" gives "100APPLE",
            // with the file name kept apart.
            asset.relative_path = bucket;
            counts.add(asset);
            assets.push_back(std::move(asset));
            // The total has just risen by one, so each multiple of 32 is met once. A single folder
            // of 70 files reports at 32 and 64, then 70 after the folder and 70 again at the end.
            if (counts.progress.total % 32 == 0) report(counts);
        }
        report(counts);
    }
    // Gives at least one report even when no folder was walked.
    report(counts);
    return assets;
}

// ---- single-file download ----

fs::path part_path(const fs::path& local) {
    fs::path p = local;
    // Appended to the whole name, not put in place of the extension: "a.jpg" becomes "a.jpg.part",
    // so "a.jpg" and "a.png" do not share a part file.
    p += ".part";
    return p;
}

// Copies into a part file and gives it the final name only after three checks: the listed size
// against the size at opening, the bytes received against the expected length, and size and time
// after the copy against those at opening. A return before that leaves an existing target as it
// was, because `PartFile` removes its own file.
DeviceResult<std::uint64_t> imobile_download_file(const ImobileApi& api, const std::string& udid,
                                                  const std::string& remote_path,
                                                  const fs::path& local,
                                                  const DownloadProgressFn& progress,
                                                  std::stop_token cancel, std::string* content_hash,
                                                  std::optional<std::uint64_t> listed_bytes,
                                                  bool in_existing_folder) {
    if (cancel.stop_requested()) return fail(DeviceError::cancelled());
    auto conn = AfcConnection::open(api, udid);
    if (!conn) return fail(std::move(conn.error()));
    // Asked again because opening the connection talks to the phone and can take a while.
    if (cancel.stop_requested()) return fail(DeviceError::cancelled());
    const afc_client_t afc = conn->client();

    std::uint64_t total = 0;
    // Noted before the open and asked again after the last read: a file the
    // phone rewrote meanwhile gives a copy that matches no state it ever had.
    const auto at_open = read_afc_file_info(api, afc, remote_path);
    // When the phone gives no usable size the total stays 0; the copy goes on and progress is
    // reported against 0.
    if (at_open && at_open->size > 0) total = static_cast<std::uint64_t>(at_open->size);
    // The length the copy must have: a read of 0 bytes only ends the file
    // where the phone said the file ends. A size of 0 at the opening may be
    // a size the phone did not give, so it holds the copy to nothing.
    std::optional<std::uint64_t> expected = listed_bytes;
    // With 5000 bytes listed and 6000 now, the copy stops before the file is opened. Without a
    // listed size, the size at opening alone sets the length.
    if (total > 0) {
        if (expected && *expected != total) {
            log::warn(kLogTarget, "afc: file changed between its listing and its copy",
                      {f("path", remote_path), f("listed", *expected), f("size", total)});
            return fail(changed_on_device(remote_path));
        }
        expected = total;
    }

    auto c_path = c_text(remote_path);
    if (!c_path)
        return fail(DeviceError::ffi(fmt::format("remote path CString: {}", c_path.error())));
    // Declared after the connection and before the part file, so on each way out the part file
    // goes first, then this handle is closed, and the connection it needs is released last.
    DeviceFile file{api, afc};
    if (int rc = api.afc_file_open(afc, c_path->c_str(), AFC_FOPEN_RDONLY, &file.handle); rc != 0)
        return fail(
            DeviceError::ffi(fmt::format("afc_file_open({}) returned {}", remote_path, rc)));
    file.open = true;

    const fs::path part = part_path(local);
    std::error_code ec;
    // With `in_existing_folder` no folder is made, so a missing one shows up as an error when the
    // part file is created.
    if (!in_existing_folder && part.has_parent_path()) {
        fs::create_directories(part.parent_path(), ec);
        if (ec) return fail(DeviceError::from_io(io_error_from(ec)));
    }
    PartFile out(part);
    if (auto created = out.create(); !created) return fail(std::move(created.error()));
    auto report = [&](std::uint64_t done) {
        if (progress) progress(done, total);
    };
    report(0);

    std::vector<char> buffer(kDownloadChunk, '\0');
    std::uint64_t written = 0;
    // Fed with the same bytes that are written, so the file need not be read a second time;
    // skipped when the caller wants no hash.
    std::optional<Blake3Stream> hasher;
    if (content_hash) hasher.emplace();
    for (;;) {
        if (cancel.stop_requested()) return fail(DeviceError::cancelled());
        std::uint32_t got = 0;
        const int rc = api.afc_file_read(afc, file.handle, buffer.data(), kDownloadChunk, &got);
        if (rc != 0)
            return fail(DeviceError::device_gone(
                fmt::format("afc_file_read returned {} after {} bytes", rc, written)));
        if (got == 0) break;
        if (got > kDownloadChunk) got = kDownloadChunk;  // never trust a count beyond the buffer
        if (auto w = out.write_all(buffer.data(), got); !w) return fail(std::move(w.error()));
        if (hasher) hasher->update(buffer.data(), got);
        written += got;
        // Reaching the expected length exactly is no reason to stop, as the next read has to show
        // that the file ends there. With 1000 expected, 1500 received ends the loop and the test
        // below rejects the copy.
        if (expected && written > *expected) break;  // more than the file holds: no need to read on
        report(written);
    }
    // Catches a copy that is too short as well as one too long. With no known length, whatever the
    // phone gave until its end is accepted.
    if (expected && written != *expected) {
        log::warn(kLogTarget, "afc: the phone gave the file with another length than its size",
                  {f("path", remote_path), f("size", *expected), f("bytes", written)});
        return fail(changed_on_device(remote_path));
    }
    if (at_open) {
        const auto at_end = read_afc_file_info(api, afc, remote_path);
        // Finds a rewrite that kept the size but changed the time, which the length test cannot
        // see. The comparison needs both answers from the phone.
        if (at_end &&
            (at_end->size != at_open->size || at_end->modified_at != at_open->modified_at)) {
            log::warn(kLogTarget, "afc: file changed while it was copied",
                      {f("path", remote_path)});
            return fail(changed_on_device(remote_path));
        }
    }
    if (auto published = out.publish(local); !published) return fail(std::move(published.error()));
    // Set only after the file has its final name, so on failure the caller's string is unchanged.
    if (hasher) *content_hash = hasher->finish();
    return written;
}

// ---- streaming walk ----

DeviceStatus imobile_stream_transfer(const ImobileApi& api, const std::string& udid,
                                     std::stop_token cancel, TransferSink& sink) {
    // The list is complete before the first file is copied, and its connection is closed by then;
    // each download opens one of its own. A folder or file the phone refuses goes to the sink
    // while the listing continues.
    auto assets = imobile_enumerate_dcim(
        api, udid, cancel, [&](const ScanProgress&) { sink.progress_tick(); },
        [&](const std::string& device_path, const std::string& error_text) {
            sink.listing_failed(device_path, error_text);
        });
    if (!assets) return fail(std::move(assets.error()));
    const WalkDownloadFn download = [&](const RemoteAsset& asset, const fs::path& temp,
                                        std::stop_token token) {
        std::string hash;
        // The listed size goes along, so a file that changed since the listing is refused. The
        // download makes its own part file beside `temp` and renames it to `temp`.
        auto copied =
            imobile_download_file(api, udid, asset.remote_path, temp, DownloadProgressFn{}, token,
                                  &hash, static_cast<std::uint64_t>(asset.bytes),
                                  /*in_existing_folder=*/true);
        // The sink gets the hash only for a finished copy, and before the walk learns that the
        // copy succeeded.
        if (copied) sink.content_hashed(temp, hash);
        return copied;
    };
    return walk_listing(*assets, cancel, sink, download);
}

}  // namespace kv::imobile
