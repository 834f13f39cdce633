// The content scan of a portable device: the walk from "DEVICE" through the
// storages into the media folders, shared by the listing, the cold-cache
// build of a download and the streaming walk, which differ only in what they
// do with each file. Also the resolution of a remotePath back to an object id.
//
// Runs on the caller's thread with a device it opened itself.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "device/ffi/wpd/mod.h"

namespace kv {

enum class WpdScanStep { Continue, Stop };

// Receives each camera file (device, asset, object id).
using WpdOnFile =
    std::function<DeviceResult<WpdScanStep>(mtp::Device&, const RemoteAsset&, const std::string&)>;

// One entry of the scan's stack.
struct PendingFolder {
    std::string object_id;
    std::vector<std::string> path;  // object names from the storage down, the root excluded
    unsigned depth = 0;             // 0 for the root
};

// "dcim", "movies", "pictures", "download", "screenshots", ignoring ASCII case.
bool is_media_folder_name(std::string_view name);

// Told of each folder the scan could not list in full: its path as the page
// shows it (storage name and folders, joined with "/") and why.
using WpdOnListingFailed =
    std::function<void(const std::string& device_path, const std::string& error_text)>;

// The child ids of one object as far as the device gave them.
struct WpdChildList {
    std::vector<std::string> ids;
    // Set when no attempt listed every child: what the last attempt met. The
    // ids are then the longest partial list.
    std::optional<std::string> incomplete;
};

// The child ids of `parent` in the device's order: up to four attempts, the
// longest partial list kept, with pauses of 1, 2 and 3 × the retry step. The
// token is looked at before each attempt and wakes each pause: a cancel is
// answered as soon as the device call in flight returns. An attempt that
// finds the device gone ends it at once: retrying an unplugged phone only
// delays the answer.
// Errors: Cancelled, or DeviceGone "MTP access lost: …".
DeviceResult<WpdChildList> wpd_list_children(mtp::Device& device, const std::string& parent,
                                             const WpdTiming& timing, std::stop_token cancel = {});

// wpd_list_children's ids alone; an error gives an empty list.
std::vector<std::string> wpd_enum_children(mtp::Device& device, const std::string& parent,
                                           const WpdTiming& timing, std::stop_token cancel = {});

// A folder listed only in part, or holding objects whose properties cannot
// be read, goes to `on_listing_failed` (when given) and the scan goes on with
// what it has. A storage list that cannot be read at all ends the scan with
// DeviceStalled: there is nothing to go on with.
DeviceStatus wpd_scan_folder(mtp::Device& device, std::stop_token cancel,
                             const ScanProgressFn& progress, const WpdOnFile& on_file,
                             const WpdTiming& timing,
                             const WpdOnListingFailed& on_listing_failed = {});

// The object id of the file at `remote_path`, matched segment by segment from
// inside each storage; nullopt when no storage holds it or the token fires.
std::optional<std::string> wpd_resolve_path(mtp::Device& device, const std::string& remote_path,
                                            std::stop_token cancel, const WpdTiming& timing);

// The backend's enumerate_dcim: lists the camera files and fills the cache.
DeviceResult<std::vector<RemoteAsset>> wpd_enumerate_dcim(WpdBackend& backend,
                                                          const std::string& id,
                                                          std::stop_token cancel,
                                                          const ScanProgressFn& progress);

}  // namespace kv
