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

// The child ids of `parent` in the device's order: up to four attempts, the
// longest partial list kept, with pauses of 1, 2 and 3 × the retry step.
// Never fails.
std::vector<std::string> wpd_enum_children(mtp::Device& device, const std::string& parent,
                                           const WpdTiming& timing, std::stop_token cancel = {});

DeviceStatus wpd_scan_folder(mtp::Device& device, std::stop_token cancel,
                             const ScanProgressFn& progress, const WpdOnFile& on_file,
                             const WpdTiming& timing);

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
