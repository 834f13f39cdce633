// The `devices` and `assets` tables: what the indexer learnt when it last
// scanned a device. Every function receives the connection from a caller that
// holds the catalogue lock (`Database::with_conn`) and never locks itself.
//
// Foreign keys are enforced: upsert the device before its assets; delete
// transfer records, then assets, then the device.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "db/db_error.h"
#include "db/media_type.h"
#include "db/sqlite.h"

namespace kv {

struct DeviceRow {
    std::string id;
    std::string name;
    std::int64_t last_seen_at = 0;

    bool operator==(const DeviceRow&) const = default;
};

struct AssetRecord {
    std::int64_t id = 0;
    std::string device_id;
    std::string asset_guid;
    std::string filename;
    std::int64_t bytes = 0;
    std::int64_t created_at = 0;  // seconds since 1970
    std::optional<std::string> hash_fast;
    std::optional<std::string> hash_full;
    MediaType media_type = MediaType::Unknown;
    std::optional<std::string> relative_path;
    std::optional<std::string> device_guid;
    std::string identifier_fallback;  // the stored column, or `asset_guid` when NULL

    bool operator==(const AssetRecord&) const = default;
};

struct NewAsset {
    std::string device_id;
    std::string asset_guid;
    std::string filename;
    std::int64_t bytes = 0;
    std::int64_t created_at = 0;
    std::optional<std::string> hash_fast;
    std::optional<std::string> hash_full;
    MediaType media_type = MediaType::Unknown;
    std::optional<std::string> relative_path;
    std::optional<std::string> device_guid;
    std::optional<std::string> identifier_fallback;  // absent: `asset_guid` is stored
};

struct MediaSummary {
    std::int64_t photos = 0;
    std::int64_t videos = 0;
    std::int64_t other = 0;  // neither photo nor video (NULL media type excluded)
    std::int64_t bytes = 0;
    std::int64_t count = 0;

    bool operator==(const MediaSummary&) const = default;
};

// The column's value: exactly "photo" and "video" map to their values,
// everything else (NULL included) to unknown.
MediaType media_type_from_column(const std::optional<std::string>& text);

// The asset record's JSON: snake_case keys in column order, absent optional
// values as null, the media type as its text.
nlohmann::ordered_json asset_record_json(const AssetRecord& a);

// Row readers (by position; a value of another type fails with
// `DbError::Sqlite`). `asset_from_row` expects the asset columns
// "id, device_id, asset_guid, filename, bytes, created_at, hash_fast,
// hash_full, media_type, relative_path, device_guid, identifier_fallback".
Expected<DeviceRow, DbError> device_from_row(const sqlite::Statement& row);
Expected<AssetRecord, DbError> asset_from_row(const sqlite::Statement& row);

// Devices.
Expected<std::optional<DeviceRow>, DbError> get_device(sqlite::Connection& conn,
                                                       std::string_view id);
// Most recently seen first.
Expected<std::vector<DeviceRow>, DbError> list_device_rows(sqlite::Connection& conn);
Expected<void, DbError> upsert_device(sqlite::Connection& conn, std::string_view id,
                                      std::string_view name, std::int64_t last_seen_at);
Expected<void, DbError> delete_device(sqlite::Connection& conn, std::string_view id);

// Assets. `upsert_asset` keeps the row id of an existing (device_id,
// asset_guid), replaces the nine other columns and answers the stored row
// (`MissingRowAfterWrite("asset")` when it cannot be read back).
Expected<AssetRecord, DbError> upsert_asset(sqlite::Connection& conn, const NewAsset& asset);
Expected<std::optional<AssetRecord>, DbError> find_asset_by_guid(sqlite::Connection& conn,
                                                                 std::string_view device_id,
                                                                 std::string_view asset_guid);
// Ordered by `created_at` ascending; at most `limit` rows when given.
Expected<std::vector<AssetRecord>, DbError> list_device_assets(
    sqlite::Connection& conn, std::string_view device_id,
    std::optional<std::uint32_t> limit = std::nullopt);
Expected<std::int64_t, DbError> count_device_assets(sqlite::Connection& conn,
                                                    std::string_view device_id);
// Rows with bytes > 0 whose media type is photo or video.
Expected<std::int64_t, DbError> count_device_media(sqlite::Connection& conn,
                                                   std::string_view device_id);
// Counts over every row of the device, 0-byte rows included.
Expected<MediaSummary, DbError> sum_device_media(sqlite::Connection& conn,
                                                 std::string_view device_id);
Expected<void, DbError> delete_device_assets(sqlite::Connection& conn, std::string_view device_id);

}  // namespace kv
