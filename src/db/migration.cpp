/*
 * Brings a catalogue file to the schema version this code expects, with SQLite's user_version as
 * the only record of what the file holds. `run_migrations` reads it and takes one of four ways:
 * leave an equal version alone, create the tables for 0, refuse a higher one, and for the rest
 * drop the tables and create them again. No rows are carried over from an older version.
 */
#include "db/migration.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include "lib/log/log.h"

namespace kv {
namespace {

constexpr std::string_view kTarget = "kestrovan_lib::db::migration";

// Tables that refer to others go first: transfers before assets, assets before devices. With
// foreign keys on, dropping a parent that still has child rows fails. The copy ledger is dropped
// too.
constexpr std::string_view kDropAll =
    "DROP TABLE IF EXISTS transferred;\n"
    "DROP TABLE IF EXISTS transfers;\n"
    "DROP TABLE IF EXISTS assets;\n"
    "DROP TABLE IF EXISTS devices;\n";

// The version is written last. If the script fails, the old number stays and the next run tries
// again; IF NOT EXISTS lets it pass over tables already made.
Expected<void, DbError> create_schema(sqlite::Connection& conn) {
    if (auto r = conn.exec(kSchemaSql); !r) return r;
    return set_user_version(conn, SCHEMA_VERSION);
}

}  // namespace

// IF NOT EXISTS leaves an existing table as it is, so a changed column reaches old files only
// through a higher SCHEMA_VERSION and the reset.
const std::string_view kSchemaSql =
    "CREATE TABLE IF NOT EXISTS devices (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    name TEXT NOT NULL,\n"
    "    last_seen_at INTEGER NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS assets (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    device_id TEXT NOT NULL,\n"
    "    asset_guid TEXT NOT NULL,\n"
    "    filename TEXT NOT NULL,\n"
    "    bytes INTEGER NOT NULL,\n"
    "    created_at INTEGER NOT NULL,\n"
    "    hash_fast TEXT,\n"
    "    hash_full TEXT,\n"
    "    media_type TEXT,\n"
    "    relative_path TEXT,\n"
    "    device_guid TEXT,\n"
    "    identifier_fallback TEXT,\n"
    "    FOREIGN KEY (device_id) REFERENCES devices (id),\n"
    "    UNIQUE (device_id, asset_guid)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS transfers (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    asset_id INTEGER NOT NULL,\n"
    "    started_at INTEGER,\n"
    "    completed_at INTEGER,\n"
    "    status TEXT NOT NULL DEFAULT 'pending',\n"
    "    attempts INTEGER NOT NULL DEFAULT 0,\n"
    "    error TEXT,\n"
    "    dest_path TEXT,\n"
    "    verified INTEGER NOT NULL DEFAULT 0,\n"
    "    FOREIGN KEY (asset_id) REFERENCES assets (id)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS transferred (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    dest_root TEXT NOT NULL,\n"
    "    device_key TEXT NOT NULL,\n"
    "    fingerprint TEXT NOT NULL,\n"
    "    filename TEXT NOT NULL,\n"
    "    bytes INTEGER NOT NULL,\n"
    "    relative_path TEXT,\n"
    "    hash_full TEXT,\n"
    "    device_id TEXT,\n"
    "    device_name TEXT,\n"
    "    transferred_at INTEGER NOT NULL,\n"
    "    UNIQUE (dest_root, device_key, fingerprint)\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_assets_device_guid ON assets (device_id, asset_guid);\n"
    "CREATE INDEX IF NOT EXISTS idx_assets_device_uuid ON assets (device_id, device_guid);\n"
    "CREATE INDEX IF NOT EXISTS idx_transfers_status ON transfers (status);\n"
    "CREATE INDEX IF NOT EXISTS idx_assets_device_id ON assets (device_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_transferred_lookup ON transferred (dest_root, device_key);\n";

Expected<std::int64_t, DbError> get_user_version(sqlite::Connection& conn) {
    auto stmt = conn.prepare("PRAGMA user_version");
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(DbError::sqlite(SQLITE_MISUSE, "PRAGMA user_version returned no row"));
    return stmt->column_int64(0);
}

Expected<void, DbError> set_user_version(sqlite::Connection& conn, std::int64_t version) {
    // The pragma takes no parameter; the text is written from a typed integer.
    return conn.exec(fmt::format("PRAGMA user_version = {}", version));
}

Expected<void, DbError> run_migrations(sqlite::Connection& conn) {
    auto version = get_user_version(conn);
    if (!version) return fail(version.error());
    const std::int64_t v = *version;

    if (v == SCHEMA_VERSION) return {};

    if (v == 0) {
        log::info(kTarget, "bootstrapping fresh database",
                  {log::f("target_version", SCHEMA_VERSION)});
        return create_schema(conn);
    }

    if (v > SCHEMA_VERSION) return fail(DbError::unsupported_downgrade(v, SCHEMA_VERSION));

    // Any version below SCHEMA_VERSION except 0 gets here, negative ones included.
    log::warn(kTarget, "destructive reset: dropping all tables",
              {log::f("previous_version", v), log::f("target_version", SCHEMA_VERSION)});
    if (auto r = conn.exec("BEGIN DEFERRED"); !r) return r;
    // The drops share one transaction, so a failure part-way brings every table back. The
    // rollback's own result is ignored so that the caller sees the first error.
    if (auto r = conn.exec(kDropAll); !r) {
        (void)conn.exec("ROLLBACK");
        return r;
    }
    // A COMMIT refused as busy leaves the transaction open, so it has to be rolled back before the
    // connection can begin another.
    if (auto r = conn.exec("COMMIT"); !r) {
        (void)conn.exec("ROLLBACK");
        return r;
    }
    // The file still carries the old version here, so if this fails the next run resets again.
    return create_schema(conn);
}

}  // namespace kv
