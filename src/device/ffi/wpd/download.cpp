/*
 * Copies objects from a portable device to local files, singly or in one walk over the device.
 * Both ways end in wpd_download_object, which opens the object's stream, fills a part file, checks
 * that the object did not change meanwhile and renames the part file over the target.
 * wpd_download_file opens the device on a separate thread with a time limit and looks for the
 * object in the transfer cache before resolving its path. wpd_stream_transfer opens the device
 * once and lets the folder scan drive the copies through walk_one_file, reporting to the sink.
 */
#include "device/ffi/wpd/download.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "codec/hasher.h"
#include "core/unique_fd.h"
#include "device/ffi/wpd/scan.h"
#include "device/ffi/wpd/text.h"
#include "device/model/walk.h"
#include "lib/log/log.h"

namespace kv {
namespace {

// Tries at opening the stream: a single download retries transient failures, while the walk asks
// once and so never sleeps between tries.
constexpr int kDownloadAttempts = 4;
constexpr int kWalkAttempts = 1;

void remove_quietly(const std::filesystem::path& p) {
    ::unlink(p.c_str());
}

}  // namespace

std::size_t wpd_copy_buffer_size(std::uint32_t optimal) {
    // A device that names 0 gets the minimum and one that names a huge size the maximum, which
    // bounds the memory a copy takes.
    return std::clamp<std::size_t>(optimal, kWpdMinCopyBuffer, kWpdMaxCopyBuffer);
}

std::filesystem::path wpd_part_path(const std::filesystem::path& target) {
    std::filesystem::path part = target;
    // Appended to the whole name, not put in place of the extension: "IMG_1.JPG" gives
    // "IMG_1.JPG.part". It stays in the target's folder, because rename(2) cannot cross file
    // systems.
    part += ".part";
    return part;
}

// Answers the number of bytes written. `content_hash` is set only on success, and with
// `in_existing_folder` the caller must have made the target's folder, as it is not created here.
DeviceResult<std::uint64_t> wpd_download_object(mtp::Device& device, const std::string& object_id,
                                                const std::filesystem::path& target,
                                                const DownloadProgressFn& progress,
                                                std::stop_token cancel, int max_attempts,
                                                const WpdTiming& timing,
                                                std::string* content_hash,
                                                bool in_existing_folder) {
    if (cancel.stop_requested()) return fail(DeviceError::cancelled());
    // The object's size and modification time, noted before the stream is
    // opened and asked again after the last read: a file the phone rewrote
    // meanwhile gives a copy that matches no state it ever had.
    const std::optional<mtp::ObjectValues> at_open = device.get_values(object_id);
    mtp::OpenedStream opened;
    for (int attempt = 1;; ++attempt) {
        if (cancel.stop_requested()) return fail(DeviceError::cancelled());
        auto r = device.open_stream(object_id);
        if (r) {
            opened = std::move(*r);
            break;
        }
        const mtp::PlatformError& e = r.error();
        // Lost access and an invalid handle end the loop at once, whatever tries remain; other
        // errors count as transient.
        if (e.code == mtp::kAccessLost)
            return fail(DeviceError::device_gone("MTP access lost: " + wpd_error_text(e)));
        if (e.code == mtp::kInvalidObject)
            return fail(DeviceError::device_stalled("wpd GetStream invalid object handle: " +
                                                    wpd_error_text(e)));
        if (attempt >= max_attempts)
            return fail(DeviceError::device_stalled(
                fmt::format("wpd GetStream: {} (after {} attempts)", wpd_error_text(e), attempt)));
        log::warn(kWpdLogTarget, "wpd GetStream transient failure; retrying with a fresh handle",
                  {log::f("object_id", object_id), log::f("attempt", attempt),
                   log::f("error", wpd_error_text(e))});
        // The wait doubles: with four attempts it is 1, 2 and 4 times the base, and the fourth
        // failure is answered above without a wait.
        timing.sleeper->sleep_for(timing.stream_retry_base * (1LL << (attempt - 1)), cancel);
    }
    if (!opened.stream) return fail(DeviceError::ffi("wpd: null resource stream"));

    const std::filesystem::path part = wpd_part_path(target);
    if (!in_existing_folder && part.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(part.parent_path(), ec);
        if (ec) return fail(DeviceError::from_io(io_error_from(ec)));
    }
    std::vector<std::byte> buffer(wpd_copy_buffer_size(opened.optimal_buffer));
    // The second number is 0 here and in the loop below, so a listener learns the bytes copied but
    // no total.
    if (progress) progress(0, 0);
    // A stale part file (or a link planted in its place) is removed, never
    // written through.
    remove_quietly(part);
    // O_EXCL makes the open fail if something takes the name again after the removal, so the bytes
    // go only into a file created here.
    UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail(DeviceError::from_io(last_io_error()));

    std::uint64_t written = 0;
    std::optional<Blake3Stream> hasher;
    if (content_hash) hasher.emplace();
    // For failures while `fd` is still open. Once fd.close() has run below, the part file is
    // removed directly instead.
    auto abandon = [&](DeviceError e) -> DeviceResult<std::uint64_t> {
        fd.close();
        remove_quietly(part);
        return fail(std::move(e));
    };
    for (;;) {
        if (cancel.stop_requested()) return abandon(DeviceError::cancelled());
        auto got = opened.stream->read(std::span<std::byte>(buffer));
        if (!got)
            return abandon(DeviceError::device_stalled(fmt::format(
                "wpd stream read: HRESULT(0x{:08X}) after {} bytes", got.error().code, written)));
        // Capping the stream's count keeps the write and the hash inside the buffer; 0 means the
        // end of the object.
        const std::size_t n = std::min(*got, buffer.size());
        if (n == 0) break;
        if (int code = write_all_fd(fd.get(), buffer.data(), n))
            return abandon(DeviceError::from_io(io_error_from_errno(code)));
        if (hasher) hasher->update(buffer.data(), n);
        written += n;
        if (progress) progress(written, 0);
        // More than the listing gave: not the file it saw, and the rest
        // (perhaps a long video) need not be read to know it.
        if (at_open && at_open->size && *at_open->size > 0 && written > *at_open->size) break;
    }
    // Dereferences `at_open`, so it may be called only inside the test below. The message uses the
    // original file name, else the name, else the object id.
    auto changed = [&] {
        const mtp::RawText& name =
            at_open->original_file_name ? at_open->original_file_name : at_open->name;
        return abandon(DeviceError::from_io(io_error_custom(fmt::format(
            "{} changed on the device while it was copied; it is copied again next time",
            name ? wpd_text::to_text_lossy(*name) : object_id))));
    };
    // Without values from the start there is nothing to compare with, and the copy is accepted as
    // it came.
    if (at_open) {
        // A byte count other than the listed size is not the file the
        // listing saw: cut short, or grown since. A size of 0 says nothing
        // (empty, or a device that does not know), so only a known size is
        // held against the copy.
        if (at_open->size && *at_open->size > 0 && written != *at_open->size) {
            // With 5000000 listed, a stream that ends at 4000000 fails here, and so does one the
            // loop left early at 5000001 or more.
            log::warn(kWpdLogTarget, "wpd: object delivered a size other than listed",
                      {log::f("object_id", object_id), log::f("listed", *at_open->size),
                       log::f("delivered", written)});
            return changed();
        }
        const std::optional<mtp::ObjectValues> at_end = device.get_values(object_id);
        // A second query without an answer does not fail the copy. Otherwise a size that was known
        // and is now missing counts as a change too.
        if (at_end && (at_end->size != at_open->size || at_end->modified != at_open->modified)) {
            log::warn(kWpdLogTarget, "wpd: object changed while it was copied",
                      {log::f("object_id", object_id)});
            return changed();
        }
    }
    // The file must be whole on disk before it replaces anything.
    if (::fsync(fd.get()) != 0) return abandon(DeviceError::from_io(last_io_error()));
    // close(2) can still report a write error, so its answer is checked before the rename.
    if (auto e = fd.close()) {
        remove_quietly(part);
        return fail(DeviceError::from_io(*e));
    }
    // rename(2) replaces an existing target atomically: the old file stays
    // until the new one is complete.
    if (::rename(part.c_str(), target.c_str()) != 0)
        return fail(DeviceError::from_io(last_io_error()));
    // Set after the rename, so a caller never gets a hash for a file that is not in place.
    if (hasher) *content_hash = hasher->finish();
    return written;
}

DeviceResult<std::uint64_t> wpd_download_file(WpdBackend& backend, const std::string& id,
                                              const std::string& remote_path,
                                              const std::filesystem::path& target,
                                              const DownloadProgressFn& progress,
                                              std::stop_token cancel) {
    const WpdTiming& timing = backend.timing();
    log::info(kWpdLogTarget, "wpd dbg: download_file -> open_device",
              {log::f("remote", remote_path)});

    auto [sender, receiver] = WpdOpenChannel::make();
    try {
        // The open may take longer than the limit, and joining the thread would make the caller
        // wait along. Detached, it can outlive this call, so it works on its own copies of the
        // arguments.
        std::thread(wpd_open_thread, backend.platform(), id, std::move(sender)).detach();
    } catch (const std::system_error& e) {
        return fail(DeviceError::ffi(fmt::format("wpd open thread: {}", e.what())));
    }
    auto message = receiver.receive_for(timing.open_limit, timing);
    if (!message)
        return fail(DeviceError::device_stalled(fmt::format(
            "MTP open timed out after {}s — device dropped or not in File Transfer mode",
            timing.open_limit.count() / 1000)));
    if (!*message) return fail(std::move(message->error()));
    std::unique_ptr<mtp::Device> device = std::move(**message);

    log::info(kWpdLogTarget, "wpd dbg: open ok -> Content()", {log::f("remote", remote_path)});
    log::info(kWpdLogTarget, "wpd dbg: Content ok -> resolve object id",
              {log::f("remote", remote_path)});
    WpdTransferCache& cache = backend.cache();
    std::optional<std::string> object_id = cache.object_id(id, remote_path);
    // The scan runs only when the path is unknown and no scan is recorded; later misses go
    // straight to resolving the path.
    if (!object_id && !cache.scanned(id)) {
        log::info(kWpdLogTarget, "wpd: cold transfer cache — building object map once",
                  {log::f("udid", id)});
        std::vector<std::pair<std::string, std::string>> pairs;
        auto on_file = [&](mtp::Device&, const RemoteAsset& asset,
                           const std::string& oid) -> DeviceResult<WpdScanStep> {
            pairs.emplace_back(asset.remote_path, oid);
            return WpdScanStep::Continue;
        };
        auto scanned = wpd_scan_folder(*device, cancel, ScanProgressFn{}, on_file, timing);
        // The pairs are stored only after the scan succeeds, so a failed one neither fills the
        // cache nor marks the device as scanned.
        if (!scanned) return fail(std::move(scanned.error()));
        cache.insert(id, pairs);
        cache.mark_scanned(id);
        log::info(kWpdLogTarget, "wpd: object map built",
                  {log::f("udid", id), log::f("files", pairs.size())});
        object_id = cache.object_id(id, remote_path);
    }
    // Covers a path the object map lacks, such as a file added after the scan.
    if (!object_id) object_id = wpd_resolve_path(*device, remote_path, cancel, timing);
    if (!object_id) return fail(DeviceError::ffi("wpd: object not found for " + remote_path));

    log::info(kWpdLogTarget, "wpd dbg: resolved -> download_object",
              {log::f("remote", remote_path)});
    return wpd_download_object(*device, *object_id, target, progress, cancel, kDownloadAttempts,
                               timing);
}

DeviceStatus wpd_stream_transfer(WpdBackend& backend, const std::string& id, std::stop_token cancel,
                                 TransferSink& sink) {
    const WpdTiming& timing = backend.timing();
    auto device = wpd_open_device(*backend.platform(), id);
    if (!device) return fail(wpd_open_error(id, device.error()));

    auto on_file = [&](mtp::Device& dev, const RemoteAsset& asset,
                       const std::string& object_id) -> DeviceResult<WpdScanStep> {
        auto download = [&](const RemoteAsset&, const std::filesystem::path& temp,
                            std::stop_token token) {
            std::string hash;
            auto copied = wpd_download_object(dev, object_id, temp, DownloadProgressFn{}, token,
                                              kWalkAttempts, timing, &hash,
                                              /*in_existing_folder=*/true);
            // The sink gets the hash before walk_one_file learns the result, and only for a copy
            // that succeeded.
            if (copied) sink.content_hashed(temp, hash);
            return copied;
        };
        auto step = walk_one_file(asset, cancel, sink, download);
        if (!step) return fail(std::move(step.error()));
        // Finish stops the scan without an error; any other step goes on to the next file.
        return *step == WalkStep::Finish ? WpdScanStep::Stop : WpdScanStep::Continue;
    };
    // A folder the device would not list in full is named among the failed
    // items, so the run never reads as complete while files were never seen.
    auto on_listing_failed = [&](const std::string& device_path, const std::string& error) {
        sink.listing_failed(device_path, error);
    };
    // The scan's counts are dropped here; the sink hears only a tick.
    return wpd_scan_folder(
        **device, cancel, [&](const ScanProgress&) { sink.progress_tick(); }, on_file, timing,
        on_listing_failed);
}

}  // namespace kv
