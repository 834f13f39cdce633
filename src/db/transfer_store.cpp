/*
 * Reads, counts and deletes rows of the transfer ledger and maps its status texts to an enum and
 * back. Each query prepares a statement, binds its values, steps it and passes on the first error;
 * apart from `database_stats`, which goes through `with_conn`, the queries use the connection they
 * are given. Ledger rows carry an asset id but no device, so device-wide work goes through a
 * subquery on `assets`.
 */
#include "db/transfer_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "db/migration.h"

namespace kv {
namespace {

// SQLite caps the number of parameters in one statement, so longer id lists are split into chunks
// of this size.
constexpr std::size_t kAssetIdChunk = 900;

// The order is a contract with `transfer_from_row`, which reads by position: `status` is column 4
// and `verified` column 8. Change both together.
constexpr std::string_view kTransferColumns =
    "id, asset_id, started_at, completed_at, status, attempts, error, dest_path, verified";

// A table name cannot be a bound parameter, so each table has its own fixed text.
std::string_view count_statement(CatalogueTable table) {
    switch (table) {
        case CatalogueTable::Devices:
            return "SELECT COUNT(*) FROM devices";
        case CatalogueTable::Assets:
            return "SELECT COUNT(*) FROM assets";
        case CatalogueTable::Transfers:
            return "SELECT COUNT(*) FROM transfers";
        case CatalogueTable::Transferred:
            return "SELECT COUNT(*) FROM transferred";
    }
    return "SELECT COUNT(*) FROM transferred";
}

}  // namespace

std::string_view transfer_status_text(TransferStatus s) {
    switch (s) {
        case TransferStatus::Pending:
            return "pending";
        case TransferStatus::Transferring:
            return "transferring";
        case TransferStatus::Verified:
            return "verified";
        case TransferStatus::Failed:
            return "failed";
        case TransferStatus::Skipped:
            return "skipped";
    }
    return "pending";
}

// The comparison is exact and case-sensitive. "pending" has no test of its own: it takes the final
// return, as does any unknown text, so an unfamiliar status does not fail the read.
TransferStatus transfer_status_from_text(std::string_view text) {
    if (text == "transferring") return TransferStatus::Transferring;
    if (text == "verified") return TransferStatus::Verified;
    if (text == "failed") return TransferStatus::Failed;
    if (text == "skipped") return TransferStatus::Skipped;
    return TransferStatus::Pending;
}

nlohmann::ordered_json database_stats_json(const DatabaseStats& s) {
    // The ordered variant keeps insertion order, so the keys appear in the output as they are
    // added here.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["user_version"] = s.user_version;
    j["devices"] = s.devices;
    j["assets"] = s.assets;
    j["transfers"] = s.transfers;
    j["transferred"] = s.transferred;
    return j;
}

Expected<TransferRow, DbError> transfer_from_row(const sqlite::Statement& row) {
    TransferRow t;
    std::string status;
    std::int64_t verified = 0;
    sqlite::RowReader read(row);
    // Status and flag go into locals because they need converting. Calls in the chain run left to
    // right, so if several columns have the wrong type, the error reported is that of the first
    // one read here, not the lowest index.
    read(4, status)(8, verified)(0, t.id)(1, t.asset_id)(2, t.started_at)(3, t.completed_at);
    read(5, t.attempts)(6, t.error)(7, t.dest_path);
    if (auto r = read.result(); !r) return fail(r.error());
    t.status = transfer_status_from_text(status);
    t.verified = verified != 0;
    return t;
}

// Answers a map from asset id to its ledger row; assets without a row are simply missing from it.
Expected<std::unordered_map<std::int64_t, TransferRow>, DbError> transfers_for_assets(
    sqlite::Connection& conn, const std::vector<std::int64_t>& asset_ids) {
    std::vector<std::int64_t> ids = asset_ids;
    std::sort(ids.begin(), ids.end());
    // `std::unique` drops only neighbouring duplicates, hence the sort: 7, 3, 7 becomes 3, 7. Each
    // id is therefore asked for in one chunk only.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::unordered_map<std::int64_t, TransferRow> out;
    if (ids.empty()) return out;
    out.reserve(ids.size());

    // With 2000 distinct ids the chunks hold 900, 900 and 200, and each statement gets just as
    // many placeholders as it has ids.
    for (std::size_t start = 0; start < ids.size(); start += kAssetIdChunk) {
        const std::size_t n = std::min(kAssetIdChunk, ids.size() - start);
        auto stmt = conn.prepare(fmt::format("SELECT {} FROM transfers WHERE asset_id IN ({})",
                                             kTransferColumns, sqlite::placeholders(n)));
        if (!stmt) return fail(stmt.error());
        for (std::size_t i = 0; i < n; ++i) {
            // Parameters count from 1 in each statement while the list runs on: in the second
            // chunk parameter 1 receives `ids[900]`.
            if (auto b = stmt->bind(static_cast<int>(i + 1), ids[start + i]); !b)
                return fail(b.error());
        }
        std::vector<TransferRow> rows;
        for (;;) {
            auto row = stmt->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            auto t = transfer_from_row(*stmt);
            if (!t) return fail(t.error());
            rows.push_back(std::move(*t));
        }
        // The map holds one row per asset; a row read later replaces an earlier one with the same
        // asset id.
        for (auto& t : rows) out.insert_or_assign(t.asset_id, std::move(t));
    }
    return out;
}

// Needs both the status and the flag for a verified copy: rows verified/1, verified/0 and failed
// give the counts 1, 1 and 0.
Expected<TransferStats, DbError> transfer_stats(sqlite::Connection& conn,
                                                std::optional<std::string_view> device_id) {
    std::string sql =
        "SELECT SUM(CASE WHEN status = 'verified' AND verified = 1 THEN 1 ELSE 0 END), "
        "SUM(CASE WHEN status = 'failed' THEN 1 ELSE 0 END), "
        "SUM(CASE WHEN status = 'skipped' THEN 1 ELSE 0 END) FROM transfers";
    // The placeholder exists only with a device given, so the bind below is under the same
    // condition.
    if (device_id) sql += " WHERE asset_id IN (SELECT id FROM assets WHERE device_id = ?)";
    auto stmt = conn.prepare(sql);
    if (!stmt) return fail(stmt.error());
    if (device_id) {
        if (auto b = stmt->bind(1, *device_id); !b) return fail(b.error());
    }
    if (auto r = sqlite::step_one_row(*stmt); !r) return fail(r.error());
    // SUM over no rows is NULL, not 0, so the sums are read as optionals and an empty ledger
    // yields zeros.
    std::optional<std::int64_t> verified, failed, skipped;
    sqlite::RowReader read(*stmt);
    read(0, verified)(1, failed)(2, skipped);
    if (auto r = read.result(); !r) return fail(r.error());
    return TransferStats{verified.value_or(0), failed.value_or(0), skipped.value_or(0)};
}

// Finds the rows through `assets`, so it must run before the device's assets are deleted;
// afterwards the subquery would match nothing and the ledger rows would stay. A device without
// assets deletes nothing and succeeds.
Expected<void, DbError> delete_device_transfers(sqlite::Connection& conn,
                                                std::string_view device_id) {
    auto stmt = conn.prepare(
        "DELETE FROM transfers WHERE asset_id IN (SELECT id FROM assets WHERE device_id = ?)");
    if (!stmt) return fail(stmt.error());
    if (auto b = stmt->bind(1, device_id); !b) return fail(b.error());
    return stmt->run();
}

Expected<std::int64_t, DbError> count_table_rows(sqlite::Connection& conn, CatalogueTable table) {
    auto stmt = conn.prepare(count_statement(table));
    if (!stmt) return fail(stmt.error());
    if (auto r = sqlite::step_one_row(*stmt); !r) return fail(r.error());
    return stmt->column_int64(0);
}

// All figures are taken within one `with_conn` call, and the first failure discards those already
// gathered.
Expected<DatabaseStats, DbError> database_stats(Database& db) {
    return db.with_conn([](sqlite::Connection& conn) -> Expected<DatabaseStats, DbError> {
        DatabaseStats s;
        auto version = get_user_version(conn);
        if (!version) return fail(version.error());
        s.user_version = *version;
        // Pairs each table with the field its count goes to; the pointers refer to the local `s`,
        // which outlives the loop.
        const std::pair<CatalogueTable, std::int64_t*> counts[] = {
            {CatalogueTable::Devices, &s.devices},
            {CatalogueTable::Assets, &s.assets},
            {CatalogueTable::Transfers, &s.transfers},
            {CatalogueTable::Transferred, &s.transferred},
        };
        for (const auto& [table, field] : counts) {
            auto n = count_table_rows(conn, table);
            if (!n) return fail(n.error());
            *field = *n;
        }
        return s;
    });
}

}  // namespace kv
