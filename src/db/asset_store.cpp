/*
 * Reads and writes the devices and assets tables through a connection the caller passes in. Each
 * query is prepared, bound and stepped in turn, and the first failure goes back as a DbError. Rows
 * become records in device_from_row and asset_from_row, which read columns by position and so
 * depend on the order of the SELECT lists. No transaction is opened here, so a caller that needs
 * several calls to succeed or fail together has to provide one.
 */
#include "db/asset_store.h"

#include <fmt/format.h>

#include <utility>

namespace kv {
namespace {

// The order is a contract with asset_from_row, which reads these as columns 0 to 11. A new column
// goes at the end, or the indexes there must be renumbered.
constexpr std::string_view kAssetColumns =
    "id, device_id, asset_guid, filename, bytes, created_at, hash_fast, hash_full, media_type, "
    "relative_path, device_guid, identifier_fallback";

// Binds each value in order, starting at parameter 1; stops at the first
// failure.
template <class... Values>
Expected<void, DbError> bind_all(sqlite::Statement& stmt, const Values&... values) {
    Expected<void, DbError> result;
    int index = 1;
    // The comma fold below calls this from left to right, so the parameter number follows the
    // argument order. After a failure the remaining calls return at once, which keeps the first
    // error.
    auto one = [&](const auto& v) {
        if (!result) return;
        result = stmt.bind(index++, v);
    };
    (one(values), ...);
    return result;
}

// Meant for COUNT queries with one parameter: they give a row even when nothing matches, so an
// unknown id yields 0 and not a missing row.
Expected<std::int64_t, DbError> single_count(sqlite::Connection& conn, std::string_view sql,
                                             std::string_view id) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return fail(stmt.error());
    if (auto b = stmt->bind(1, id); !b) return fail(b.error());
    if (auto r = sqlite::step_one_row(*stmt); !r) return fail(r.error());
    return stmt->column_int64(0);
}

// The SQL must have exactly one parameter and return no rows that matter, as only success or
// failure is passed on.
Expected<void, DbError> run_with_id(sqlite::Connection& conn, std::string_view sql,
                                    std::string_view id) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return fail(stmt.error());
    if (auto b = stmt->bind(1, id); !b) return fail(b.error());
    return stmt->run();
}

}  // namespace

// The match is exact and case-sensitive: "photo" gives Photo, while "Photo", null or other text
// gives Unknown, so an unfamiliar value does not make the row unreadable.
MediaType media_type_from_column(const std::optional<std::string>& text) {
    if (text && *text == "photo") return MediaType::Photo;
    if (text && *text == "video") return MediaType::Video;
    return MediaType::Unknown;
}

// Keys keep the order of insertion, and an absent optional is written as null, so a reader finds
// the same twelve keys for each record.
nlohmann::ordered_json asset_record_json(const AssetRecord& a) {
    auto opt = [](const std::optional<std::string>& v) -> nlohmann::ordered_json {
        if (v) return *v;
        return nullptr;
    };
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = a.id;
    j["device_id"] = a.device_id;
    j["asset_guid"] = a.asset_guid;
    j["filename"] = a.filename;
    j["bytes"] = a.bytes;
    j["created_at"] = a.created_at;
    j["hash_fast"] = opt(a.hash_fast);
    j["hash_full"] = opt(a.hash_full);
    j["media_type"] = std::string(media_type_text(a.media_type));
    j["relative_path"] = opt(a.relative_path);
    j["device_guid"] = opt(a.device_guid);
    j["identifier_fallback"] = a.identifier_fallback;
    return j;
}

// The statement must stand on a row whose first columns are id, name and last_seen_at. The reads
// are chained and checked once, before the record is handed out.
Expected<DeviceRow, DbError> device_from_row(const sqlite::Statement& row) {
    DeviceRow d;
    sqlite::RowReader read(row);
    read(0, d.id)(1, d.name)(2, d.last_seen_at);
    if (auto r = read.result(); !r) return fail(r.error());
    return d;
}

Expected<AssetRecord, DbError> asset_from_row(const sqlite::Statement& row) {
    AssetRecord a;
    // These two go through optionals because the record's own fields cannot be empty; both get a
    // substitute below.
    std::optional<std::string> media;
    std::optional<std::string> fallback;
    sqlite::RowReader read(row);
    read(0, a.id)(1, a.device_id)(2, a.asset_guid)(3, a.filename)(4, a.bytes)(5, a.created_at);
    read(6, a.hash_fast)(7, a.hash_full)(8, media)(9, a.relative_path)(10, a.device_guid);
    read(11, fallback);
    if (auto r = read.result(); !r) return fail(r.error());
    a.media_type = media_type_from_column(media);
    // A null column falls back to the asset's own guid, the same rule upsert_asset applies when
    // writing.
    a.identifier_fallback = fallback ? std::move(*fallback) : a.asset_guid;
    return a;
}

Expected<std::optional<DeviceRow>, DbError> get_device(sqlite::Connection& conn,
                                                       std::string_view id) {
    auto stmt = conn.prepare("SELECT id, name, last_seen_at FROM devices WHERE id = ?");
    if (!stmt) return fail(stmt.error());
    if (auto b = stmt->bind(1, id); !b) return fail(b.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    // No such device is a success holding an empty optional; callers must test for it separately
    // from an error.
    if (!*row) return std::optional<DeviceRow>{};
    auto d = device_from_row(*stmt);
    if (!d) return fail(d.error());
    return std::optional<DeviceRow>(std::move(*d));
}

// Most recently seen first; devices with equal times come in no fixed order. An error part way
// through drops the rows already read.
Expected<std::vector<DeviceRow>, DbError> list_device_rows(sqlite::Connection& conn) {
    auto stmt =
        conn.prepare("SELECT id, name, last_seen_at FROM devices ORDER BY last_seen_at DESC");
    if (!stmt) return fail(stmt.error());
    std::vector<DeviceRow> out;
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        auto d = device_from_row(*stmt);
        if (!d) return fail(d.error());
        out.push_back(std::move(*d));
    }
    return out;
}

// ON CONFLICT needs a unique constraint on id. An existing row is updated in place, and
// last_seen_at is taken as given, without comparing it to the stored time.
Expected<void, DbError> upsert_device(sqlite::Connection& conn, std::string_view id,
                                      std::string_view name, std::int64_t last_seen_at) {
    auto stmt = conn.prepare(
        "INSERT INTO devices (id, name, last_seen_at) VALUES (?, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET name = excluded.name, "
        "last_seen_at = excluded.last_seen_at");
    if (!stmt) return fail(stmt.error());
    if (auto b = bind_all(*stmt, id, name, last_seen_at); !b) return b;
    return stmt->run();
}

// The statement names only the devices table; delete_device_assets is the one for asset rows.
Expected<void, DbError> delete_device(sqlite::Connection& conn, std::string_view id) {
    return run_with_id(conn, "DELETE FROM devices WHERE id = ?", id);
}

// The pair (device_id, asset_guid) identifies an asset, so a second call with the same pair
// updates the row and keeps its id. The other columns all take the new values, absent optionals
// included: a stored hash_fast does not survive an upsert that brings none.
Expected<AssetRecord, DbError> upsert_asset(sqlite::Connection& conn, const NewAsset& asset) {
    const std::string fallback = asset.identifier_fallback.value_or(asset.asset_guid);
    auto stmt = conn.prepare(
        "INSERT INTO assets (device_id, asset_guid, filename, bytes, created_at, hash_fast, "
        "hash_full, media_type, relative_path, device_guid, identifier_fallback) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(device_id, asset_guid) DO UPDATE SET "
        "filename = excluded.filename, bytes = excluded.bytes, "
        "created_at = excluded.created_at, hash_fast = excluded.hash_fast, "
        "hash_full = excluded.hash_full, media_type = excluded.media_type, "
        "relative_path = excluded.relative_path, device_guid = excluded.device_guid, "
        "identifier_fallback = excluded.identifier_fallback");
    if (!stmt) return fail(stmt.error());
    // Eleven values in the order of the INSERT column list. Several share a type, so the compiler
    // will not notice two that are swapped.
    if (auto b = bind_all(*stmt, asset.device_id, asset.asset_guid, asset.filename, asset.bytes,
                          asset.created_at, asset.hash_fast, asset.hash_full,
                          media_type_text(asset.media_type), asset.relative_path, asset.device_guid,
                          fallback);
        !b)
        return fail(b.error());
    if (auto r = stmt->run(); !r) return fail(r.error());
    // The INSERT leaves out id, so the row is read back by its unique pair to return the complete
    // record.
    auto stored = find_asset_by_guid(conn, asset.device_id, asset.asset_guid);
    if (!stored) return fail(stored.error());
    // Finding nothing right after a successful write is an error here, unlike in
    // find_asset_by_guid, where it is an ordinary answer.
    if (!*stored) return fail(DbError::missing_row_after_write("asset"));
    return std::move(**stored);
}

Expected<std::optional<AssetRecord>, DbError> find_asset_by_guid(sqlite::Connection& conn,
                                                                 std::string_view device_id,
                                                                 std::string_view asset_guid) {
    auto stmt = conn.prepare(
        fmt::format("SELECT {} FROM assets WHERE device_id = ? AND asset_guid = ?", kAssetColumns));
    if (!stmt) return fail(stmt.error());
    if (auto b = bind_all(*stmt, device_id, asset_guid); !b) return fail(b.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<AssetRecord>{};
    auto a = asset_from_row(*stmt);
    if (!a) return fail(a.error());
    return std::optional<AssetRecord>(std::move(*a));
}

Expected<std::vector<AssetRecord>, DbError> list_device_assets(sqlite::Connection& conn,
                                                               std::string_view device_id,
                                                               std::optional<std::uint32_t> limit) {
    // The limit is a typed unsigned integer, so its decimal text cannot carry
    // anything but digits.
    std::string sql = fmt::format(
        "SELECT {} FROM assets WHERE device_id = ? ORDER BY created_at ASC", kAssetColumns);
    // Appended after ORDER BY, so a limit of 100 keeps the 100 oldest assets. A limit of 0 returns
    // none, and no limit returns them all.
    if (limit) sql += fmt::format(" LIMIT {}", *limit);
    auto stmt = conn.prepare(sql);
    if (!stmt) return fail(stmt.error());
    if (auto b = stmt->bind(1, device_id); !b) return fail(b.error());
    std::vector<AssetRecord> out;
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        auto a = asset_from_row(*stmt);
        if (!a) return fail(a.error());
        out.push_back(std::move(*a));
    }
    return out;
}

Expected<std::int64_t, DbError> count_device_assets(sqlite::Connection& conn,
                                                    std::string_view device_id) {
    return single_count(conn, "SELECT COUNT(*) FROM assets WHERE device_id = ?", device_id);
}

// Narrower than count_device_assets: empty files and rows that are neither photo nor video are
// left out. With a 10-byte photo, a 0-byte video and a 5-byte file of another type, this gives 1
// and count_device_assets gives 3.
Expected<std::int64_t, DbError> count_device_media(sqlite::Connection& conn,
                                                   std::string_view device_id) {
    auto stmt = conn.prepare(
        "SELECT COUNT(*) FROM assets WHERE device_id = ? AND bytes > 0 "
        "AND media_type IN (?, ?)");
    if (!stmt) return fail(stmt.error());
    if (auto b = bind_all(*stmt, device_id, media_type_text(MediaType::Photo),
                          media_type_text(MediaType::Video));
        !b)
        return fail(b.error());
    if (auto r = sqlite::step_one_row(*stmt); !r) return fail(r.error());
    return stmt->column_int64(0);
}

Expected<MediaSummary, DbError> sum_device_media(sqlite::Connection& conn,
                                                 std::string_view device_id) {
    // SUM over no rows is null in SQL, so COALESCE turns the totals of a device without assets
    // into 0. Zero-byte rows do count here, unlike in count_device_media.
    auto stmt = conn.prepare(
        "SELECT COALESCE(SUM(CASE WHEN media_type = ? THEN 1 ELSE 0 END), 0), "
        "COALESCE(SUM(CASE WHEN media_type = ? THEN 1 ELSE 0 END), 0), "
        "COALESCE(SUM(CASE WHEN media_type NOT IN (?, ?) THEN 1 ELSE 0 END), 0), "
        "COALESCE(SUM(bytes), 0), COUNT(*) FROM assets WHERE device_id = ?");
    if (!stmt) return fail(stmt.error());
    const auto photo = media_type_text(MediaType::Photo);
    const auto video = media_type_text(MediaType::Video);
    // Photo and video are bound twice, once for their own sums and once for the NOT IN list;
    // device_id comes last because WHERE follows the sums.
    if (auto b = bind_all(*stmt, photo, video, photo, video, device_id); !b) return fail(b.error());
    if (auto r = sqlite::step_one_row(*stmt); !r) return fail(r.error());
    MediaSummary s;
    // The pointers follow the SELECT's column order. Another column needs an entry here and a
    // higher loop bound.
    std::int64_t* fields[] = {&s.photos, &s.videos, &s.other, &s.bytes, &s.count};
    for (int i = 0; i < 5; ++i) {
        auto v = stmt->column_int64(i);
        if (!v) return fail(v.error());
        *fields[i] = *v;
    }
    return s;
}

Expected<void, DbError> delete_device_assets(sqlite::Connection& conn, std::string_view device_id) {
    return run_with_id(conn, "DELETE FROM assets WHERE device_id = ?", device_id);
}

}  // namespace kv
