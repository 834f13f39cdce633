// The `transfers` table (per-asset transfer records) and the catalogue
// statistics. The program reads, counts and deletes transfer records but
// never writes one; the copy ledger, not this table, decides what a transfer
// skips.
//
// Every function receives the connection from a caller that holds the
// catalogue lock, except `database_stats`, which takes the lock itself.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/expected.h"
#include "db/database.h"
#include "db/db_error.h"
#include "db/sqlite.h"

namespace kv {

enum class TransferStatus { Pending, Transferring, Verified, Failed, Skipped };

// "pending", "transferring", "verified", "failed", "skipped".
std::string_view transfer_status_text(TransferStatus s);
// Any text other than the five reads as pending.
TransferStatus transfer_status_from_text(std::string_view text);

struct TransferRow {
    std::int64_t id = 0;
    std::int64_t asset_id = 0;
    std::optional<std::int64_t> started_at;
    std::optional<std::int64_t> completed_at;
    TransferStatus status = TransferStatus::Pending;
    std::int64_t attempts = 0;
    std::optional<std::string> error;
    std::optional<std::string> dest_path;  // "/"-separated, relative to the destination root
    bool verified = false;                 // the column is not 0

    bool operator==(const TransferRow&) const = default;
};

struct TransferStats {
    std::int64_t verified = 0;
    std::int64_t failed = 0;
    std::int64_t skipped = 0;

    bool operator==(const TransferStats&) const = default;
};

struct DatabaseStats {
    std::int64_t user_version = 0;
    std::int64_t devices = 0;
    std::int64_t assets = 0;
    std::int64_t transfers = 0;
    std::int64_t transferred = 0;

    bool operator==(const DatabaseStats&) const = default;
};

// {"user_version","devices","assets","transfers","transferred"} in this order.
nlohmann::ordered_json database_stats_json(const DatabaseStats& s);

// The four tables whose rows can be counted; the statement text is fixed per
// value, never built from caller text.
enum class CatalogueTable { Devices, Assets, Transfers, Transferred };

// Reads a row of "id, asset_id, started_at, completed_at, status, attempts,
// error, dest_path, verified".
Expected<TransferRow, DbError> transfer_from_row(const sqlite::Statement& row);

// The records of the given assets (ids sorted and de-duplicated, asked 900 at
// a time); a later row for the same asset replaces an earlier one. An empty
// list runs no statement.
Expected<std::unordered_map<std::int64_t, TransferRow>, DbError> transfers_for_assets(
    sqlite::Connection& conn, const std::vector<std::int64_t>& asset_ids);
// Over the device's records, or the whole table without a device id.
Expected<TransferStats, DbError> transfer_stats(sqlite::Connection& conn,
                                                std::optional<std::string_view> device_id);
Expected<void, DbError> delete_device_transfers(sqlite::Connection& conn,
                                                std::string_view device_id);
Expected<std::int64_t, DbError> count_table_rows(sqlite::Connection& conn, CatalogueTable table);
// Takes the catalogue lock for its whole length (a poisoned lock throws
// `Panic("database mutex poisoned")`).
Expected<DatabaseStats, DbError> database_stats(Database& db);

}  // namespace kv
