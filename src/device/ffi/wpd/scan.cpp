/*
 * Walks a device's object tree to find photos and videos under media folders, and turns a remote
 * path back into an object id. Both jobs list a folder with retries, then take the children's
 * properties from one bulk fetch, reading singly what it lacks. The scan works through a stack of
 * folders and passes each file it finds to a callback while the device is open. The full listing
 * collects those files and fills the transfer cache only once the walk has succeeded. Resolving a
 * path descends one segment at a time and leaves the cache alone.
 */
#include "device/ffi/wpd/scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "device/ffi/wpd/bulk.h"
#include "device/ffi/wpd/text.h"
#include "lib/log/log.h"

namespace kv {
namespace {

constexpr std::uint32_t kIdsPerNext = 32;
// Counts the first try, so there are at most three pauses between attempts.
constexpr int kEnumAttempts = 4;
constexpr std::size_t kFilesPerProgress = 32;

std::string hr_text(std::uint32_t code) {
    return fmt::format("0x{:08X}", code);
}

// The debug form of a folder path: ["Internal storage", "DCIM"].
std::string path_text(const std::vector<std::string>& path) {
    std::string out = "[";
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i) out += ", ";
        out += log::quoted(path[i]);
    }
    out += "]";
    return out;
}

// A folder as the page shows it: "SD card/DCIM/Camera".
std::string device_path(const std::vector<std::string>& path) {
    std::string out;
    for (const auto& name : path) {
        if (!out.empty()) out.push_back('/');
        out += name;
    }
    return out;
}

// The scan builds the last part of a remote path from this name and wpd_resolve_path compares
// against it, so both must choose the same way.
const std::string& file_name_of(const WpdObjectEntry& e) {
    return e.device_file_name.empty() ? e.object_name : e.device_file_name;
}

// The entries of `children`: the bulk answer, and one by one for what it lacks
// (lazily, through `entry_of`).
class ChildEntries {
  public:
    // The bulk fetch runs here, for all children at once. If it gives no answer the map stays
    // empty and entry_of reads each object singly. The device must outlive this object.
    ChildEntries(mtp::Device& device, const std::vector<std::string>& children,
                 std::stop_token cancel, const WpdTiming& timing)
        : device_(device),
          bulk_(wpd_bulk_fetch_properties(device, children, std::move(cancel), timing)
                    .value_or(WpdEntryMap{})) {}
    // Nullopt means that the bulk answer lacked the object and the single read failed as well.
    std::optional<WpdObjectEntry> entry_of(const std::string& id) {
        if (auto it = bulk_.find(id); it != bulk_.end()) return it->second;
        return wpd_read_object_properties(device_, id);
    }

  private:
    mtp::Device& device_;
    WpdEntryMap bulk_;
};

// Photos, videos and bytes are raised before the callback runs, `kept` only after it asks to
// continue. A file on which the callback stops is therefore in the totals but not in `kept`.
struct ScanCounters {
    std::uint32_t kept = 0, photos = 0, videos = 0, other = 0;
    std::int64_t bytes = 0;
    std::uint32_t meta_read_failures = 0, unknown_media_skipped = 0;
    std::size_t since_report = 0;

    ScanProgress progress() const {
        return ScanProgress{photos, videos, other, bytes, photos + videos};
    }
};

}  // namespace

// The whole name must match, whatever its ASCII case: "Download" does, "Downloads" does not.
bool is_media_folder_name(std::string_view name) {
    for (std::string_view m : {"dcim", "movies", "pictures", "download", "screenshots"})
        if (wpd_text::equals_ascii_ci(name, m)) return true;
    return false;
}

// Each attempt lists the folder from the start, and the first complete one is returned. If all
// four break off, the longest partial list is kept with the last attempt's reason: 40, 64, 10 and
// 64 ids give the 64 of the second attempt and the error of the fourth. Only cancellation and lost
// access come back as errors.
DeviceResult<WpdChildList> wpd_list_children(mtp::Device& device, const std::string& parent,
                                             const WpdTiming& timing, std::stop_token cancel) {
    WpdChildList best;
    auto access_lost = [](const mtp::PlatformError& e) {
        return fail(DeviceError::device_gone("MTP access lost: " + wpd_error_text(e)));
    };
    for (int attempt = 1; attempt <= kEnumAttempts; ++attempt) {
        if (cancel.stop_requested()) return fail(DeviceError::cancelled());
        std::vector<std::string> ids;
        std::optional<std::string> truncated;
        auto cursor = device.enum_children(parent);
        // A null cursor counts as a failure with code 0 and is retried like the others.
        if (!cursor || !*cursor) {
            const mtp::PlatformError e = cursor ? mtp::PlatformError{0, {}} : cursor.error();
            log::warn(kWpdLogTarget, "wpd: EnumObjects failed",
                      {log::f("parent", parent), log::f("error", wpd_error_text(e))});
            // Lost access is not retried: it ends the listing at once, along with any ids gathered
            // so far.
            if (e.code == mtp::kAccessLost) return access_lost(e);
            truncated = wpd_error_text(e);
        } else {
            for (;;) {
                auto batch = (*cursor)->next(kIdsPerNext);
                if (!batch) {
                    log::warn(kWpdLogTarget, "wpd: EnumObjects Next() failed mid-enumeration",
                              {log::f("parent", parent), log::f("enumerated", ids.size()),
                               log::f("hr", hr_text(batch.error().code))});
                    if (batch.error().code == mtp::kAccessLost) return access_lost(batch.error());
                    truncated = fmt::format("{} after {} children", wpd_error_text(batch.error()),
                                            ids.size());
                    break;
                }
                // An empty batch marks the regular end of the enumeration, so the list counts as
                // complete.
                if (batch->empty()) break;
                std::size_t taken = 0;
                for (auto& raw : *batch) {
                    // Takes no more than the 32 ids asked for, even if the batch is longer: the
                    // test stops at the 33rd.
                    if (taken++ == kIdsPerNext) break;
                    if (!raw || !wpd_text::is_valid_text(*raw) || raw->empty()) continue;
                    ids.push_back(std::move(*raw));
                }
            }
        }
        // A complete list wins even when it is shorter than an earlier partial one.
        if (!truncated) return WpdChildList{std::move(ids), std::nullopt};
        if (ids.size() > best.ids.size()) best.ids = std::move(ids);
        best.incomplete = std::move(truncated);
        if (attempt < kEnumAttempts) {
            log::warn(kWpdLogTarget, "wpd: child enumeration truncated; backing off and retrying",
                      {log::f("parent", parent), log::f("attempt", attempt),
                       log::f("best", best.ids.size())});
            // The pause grows with the attempt: one, two, then three times the step. A sleep that
            // reports false is treated as cancelled.
            if (!timing.sleeper->sleep_for(timing.enum_retry_step * attempt, cancel) ||
                cancel.stop_requested())
                return fail(DeviceError::cancelled());
        }
    }
    log::warn(kWpdLogTarget,
              "wpd: child enumeration still truncated after retries — count may be low",
              {log::f("parent", parent), log::f("kept", best.ids.size())});
    return best;
}

std::vector<std::string> wpd_enum_children(mtp::Device& device, const std::string& parent,
                                           const WpdTiming& timing, std::stop_token cancel) {
    // Errors become an empty list and a partial list loses its mark, so this suits only callers
    // for whom "not found" is answer enough.
    auto listed = wpd_list_children(device, parent, timing, std::move(cancel));
    if (!listed) return {};
    return std::move(listed->ids);
}

DeviceStatus wpd_scan_folder(mtp::Device& device, std::stop_token cancel,
                             const ScanProgressFn& progress, const WpdOnFile& on_file,
                             const WpdTiming& timing, const WpdOnListingFailed& on_listing_failed) {
    ScanCounters c;
    auto report = [&] {
        if (progress) progress(c.progress());
    };
    // Last in, first out: a folder's own files are reported before its subfolders are entered, and
    // of two subfolders the one listed later is walked first.
    std::vector<PendingFolder> stack;
    // The root object; its children are the storages. It has depth 0 and an empty path, so storage
    // names come first in the paths below it.
    stack.push_back(PendingFolder{"DEVICE", {}, 0});
    while (!stack.empty()) {
        // Moved out before the pop, which destroys the stack's element.
        PendingFolder folder = std::move(stack.back());
        stack.pop_back();
        if (cancel.stop_requested()) return fail(DeviceError::cancelled());

        auto listed = wpd_list_children(device, folder.object_id, timing, cancel);
        // Cancelled or access lost: the whole walk ends. A partial list below the root is only
        // reported, and the walk goes on with what it has.
        if (!listed) return fail(std::move(listed.error()));
        const std::vector<std::string>& children = listed->ids;
        if (listed->incomplete) {
            // Without the storage list there is no storage to go on with: the
            // walk cannot claim to have seen the device.
            if (folder.depth == 0)
                return fail(DeviceError::device_stalled(fmt::format(
                    "wpd: the device's storages could not be listed: {}", *listed->incomplete)));
            if (on_listing_failed)
                on_listing_failed(
                    device_path(folder.path),
                    fmt::format("the folder could not be listed in full: {}", *listed->incomplete));
        }
        log::info(kWpdLogTarget, "wpd scan: folder",
                  {log::f("folder", path_text(folder.path)), log::f("depth", folder.depth),
                   log::f("children", children.size())});
        ChildEntries entries(device, children, cancel, timing);

        // Marks where the relative path begins as well as whether files count here. The iterator
        // points into folder.path, which must stay unchanged while the children are handled.
        const auto first_media =
            std::find_if(folder.path.begin(), folder.path.end(),
                         [](const std::string& n) { return is_media_folder_name(n); });
        const bool in_media = first_media != folder.path.end();

        std::uint32_t unreadable = 0;
        // One message per folder instead of one per object. It is called at the folder's end and
        // on an early stop, and setting the count to zero keeps it from being repeated.
        auto report_unreadable = [&] {
            if (unreadable == 0 || !on_listing_failed) return;
            on_listing_failed(
                device_path(folder.path),
                fmt::format("{} of its {} objects could not be read", unreadable, children.size()));
            unreadable = 0;
        };
        for (const auto& child : children) {
            if (cancel.stop_requested()) return fail(DeviceError::cancelled());
            auto entry = entries.entry_of(child);
            if (!entry) {
                ++c.meta_read_failures;
                ++unreadable;
                continue;
            }
            if (entry->is_container) {
                // A copy, because the siblings still need the folder's own path.
                std::vector<std::string> path = folder.path;
                path.push_back(entry->object_name);
                const bool media_path =
                    std::any_of(path.begin(), path.end(),
                                [](const std::string& n) { return is_media_folder_name(n); });
                // Storages are always entered, deeper folders only with a media folder on their
                // path. "Internal storage/DCIM/Camera" is walked, while "Internal storage/Android"
                // is not entered, so a "Pictures" inside it is not reached.
                if (folder.depth == 0 || media_path)
                    stack.push_back(PendingFolder{child, std::move(path), folder.depth + 1});
                continue;
            }
            if (!in_media) continue;
            const std::string& name = file_name_of(*entry);
            const MediaType kind = media_type_from_extension(name);
            if (kind == MediaType::Unknown) {
                ++c.unknown_media_skipped;
                continue;
            }
            RemoteAsset asset;
            std::string relative;
            // Starts at the first media folder and so leaves out the storage: ["Internal storage",
            // "DCIM", "Camera"] gives "DCIM/Camera". This is why wpd_resolve_path has to try the
            // storages in turn.
            for (auto it = first_media; it != folder.path.end(); ++it) {
                if (!relative.empty()) relative.push_back('/');
                relative += *it;
            }
            asset.remote_path = fmt::format("{}/{}", relative, name);
            asset.filename = name;
            asset.relative_path = std::move(relative);
            constexpr auto kMax =
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
            // A reported size of 0 is stored as 1, and a size above the signed 64-bit maximum is
            // capped before the cast, which could otherwise turn negative. The result is at least
            // 1.
            asset.bytes =
                entry->size == 0 ? 1 : static_cast<std::int64_t>(std::min(entry->size, kMax));
            asset.modified_at = entry->modified_at;
            asset.media_type = kind;
            c.bytes += asset.bytes;
            if (kind == MediaType::Photo)
                ++c.photos;
            else
                ++c.videos;

            // The callback may use the open device, and the walk waits for it. An error from it
            // ends the walk without a last progress report.
            auto step = on_file(device, asset, child);
            if (!step) return fail(std::move(step.error()));
            // Stopping early counts as success, so the pending folder message and the totals are
            // still delivered.
            if (*step == WpdScanStep::Stop) {
                report_unreadable();
                report();
                log::info(kWpdLogTarget, "wpd scan: stopped early (sink requested stop)",
                          {log::f("kept", c.kept)});
                return {};
            }
            ++c.kept;
            // Counts across folders, so small folders do not each cause a report.
            if (++c.since_report == kFilesPerProgress) {
                report();
                c.since_report = 0;
            }
        }
        report_unreadable();
    }
    // Sent even if no file was found, and brings in the files since the last report.
    report();
    log::info(kWpdLogTarget, "wpd scan: complete",
              {log::f("kept", c.kept), log::f("photos", c.photos), log::f("videos", c.videos),
               log::f("other", c.other), log::f("meta_read_failures", c.meta_read_failures),
               log::f("unknown_media_skipped", c.unknown_media_skipped)});
    return {};
}

// The path names no storage, so the segments are tried below each storage in turn and the first
// full match wins. Nullopt stands for not found, cancelled and a failed listing alike.
std::optional<std::string> wpd_resolve_path(mtp::Device& device, const std::string& remote_path,
                                            std::stop_token cancel, const WpdTiming& timing) {
    std::vector<std::string> segments;
    // Empty segments are dropped: "/DCIM//Camera/" gives "DCIM" and "Camera". The step past the
    // final end makes `start` exceed the size, which ends the loop.
    for (std::size_t start = 0; start <= remote_path.size();) {
        std::size_t end = remote_path.find('/', start);
        if (end == std::string::npos) end = remote_path.size();
        if (end > start) segments.push_back(remote_path.substr(start, end - start));
        start = end + 1;
    }
    // Without this an empty path would match every segment it has, none, and answer with the first
    // storage.
    if (segments.empty()) return std::nullopt;

    const auto storages = wpd_enum_children(device, "DEVICE", timing, cancel);
    for (const auto& storage : storages) {
        std::string current = storage;
        bool matched_all = true;
        for (const auto& segment : segments) {
            if (cancel.stop_requested()) return std::nullopt;
            const auto children = wpd_enum_children(device, current, timing, cancel);
            ChildEntries entries(device, children, cancel, timing);
            std::optional<std::string> found;
            for (const auto& child : children) {
                auto entry = entries.entry_of(child);
                if (!entry) continue;
                // Compared without regard to ASCII case; if two children match, the first in the
                // device's order is taken.
                if (wpd_text::equals_ascii_ci(file_name_of(*entry), segment)) {
                    found = child;
                    break;
                }
            }
            if (!found) {
                log::warn(kWpdLogTarget, "wpd resolve: segment not found among parent's children",
                          {log::f("segment", segment), log::f("parent", current),
                           log::f("children_scanned", children.size())});
                // Gives up on this storage only; the outer loop goes on with the next.
                matched_all = false;
                break;
            }
            current = std::move(*found);
        }
        if (matched_all) return current;
    }
    return std::nullopt;
}

DeviceResult<std::vector<RemoteAsset>> wpd_enumerate_dcim(WpdBackend& backend,
                                                          const std::string& id,
                                                          std::stop_token cancel,
                                                          const ScanProgressFn& progress) {
    auto device = wpd_open_device(*backend.platform(), id);
    if (!device) return fail(wpd_open_error(id, device.error()));

    std::vector<RemoteAsset> assets;
    // Gathered locally during the walk, so a cancelled or failed scan leaves the cache as it was
    // and no cache lock is held during device calls.
    std::vector<std::pair<std::string, std::string>> pairs;
    auto on_file = [&](mtp::Device&, const RemoteAsset& asset,
                       const std::string& object_id) -> DeviceResult<WpdScanStep> {
        assets.push_back(asset);
        pairs.emplace_back(asset.remote_path, object_id);
        return WpdScanStep::Continue;
    };
    auto scanned = wpd_scan_folder(**device, cancel, progress, on_file, backend.timing());
    if (!scanned) return fail(std::move(scanned.error()));
    // Inserted before the device is marked, so a thread that sees the mark can already find the
    // ids.
    backend.cache().insert(id, pairs);
    backend.cache().mark_scanned(id);
    return assets;
}

}  // namespace kv
