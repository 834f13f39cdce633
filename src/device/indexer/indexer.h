// Writes one device's listing into the catalogue: the device row and one
// asset row per listed camera file, inserting new files and refreshing known
// ones in place (row ids survive; nothing is ever deleted; a stored full
// content hash is kept).
//
// Runs on the caller's thread and holds the catalogue lock from the device
// upsert to the summary line; it calls no device and copies no file meanwhile.
// Statements run one by one without a transaction, so rows written before a
// failure stay. Log target "kestrovan_lib::device::indexer".
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "db/database.h"
#include "db/db_error.h"
#include "device/model/types.h"

namespace kv {

struct IndexResult {
    std::int64_t total = 0;     // written files: inserted + updated
    std::int64_t inserted = 0;  // written files that had no row before
    std::int64_t updated = 0;   // written files that already had one
    std::int64_t skipped = 0;   // listed files not written (no bytes, unknown type)
    std::int64_t inserted_photos = 0;
    std::int64_t inserted_videos = 0;
    std::int64_t updated_photos = 0;
    std::int64_t updated_videos = 0;

    bool operator==(const IndexResult&) const = default;
};

// {"total", "inserted", "updated", "skipped", "insertedPhotos",
//  "insertedVideos", "updatedPhotos", "updatedVideos"} in this order.
nlohmann::ordered_json index_result_json(const IndexResult& r);

// The file's identity on its device: the file name trimmed of white space
// ("untitled" when blank), preceded by "<folder>|" when the relative folder,
// trimmed, with "\" turned into "/", runs of "/" collapsed and A-Z folded to
// lower case, is not empty. The name keeps its letter case.
std::string asset_path_key(std::string_view filename,
                           std::optional<std::string_view> relative_path);

// "<device>|<bytes>-<modifiedAt>-<name>": the trimmed device id with "|" made
// "-" and A-Z folded ("unknown-device" when blank), and the trimmed file name
// with A-Z folded.
std::string asset_fast_hash(std::int64_t bytes, std::int64_t modified_at, std::string_view filename,
                            std::string_view device_id);

// Upserts the device (`id`, `name`, `last_seen_at`), then every file with
// bytes above 0 and a photo or video media type, in list order. Answers the
// counts, or the first catalogue error. A poisoned catalogue lock raises the
// fatal error "database mutex poisoned".
Expected<IndexResult, DbError> index_device_assets(Database& db, const DeviceInfo& device,
                                                   const std::vector<RemoteAsset>& assets,
                                                   std::int64_t last_seen_at);

}  // namespace kv
