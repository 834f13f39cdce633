// The catalogue's schema (its file format) and the migration that brings a
// file to it. The schema version lives in SQLite's `user_version` header
// field. Only one schema exists: a file without schema (version 0) gets it,
// versions 1 to 5 and negative versions are dropped and rebuilt (the copy
// ledger included), version 6 is left alone, and a higher version is refused
// without writing anything.
//
// Every function takes a connection whose caller holds the catalogue lock
// (or, at start-up, owns the connection alone).
#pragma once

#include <cstdint>
#include <string_view>

#include "core/expected.h"
#include "db/db_error.h"
#include "db/sqlite.h"

namespace kv {

inline constexpr std::int64_t SCHEMA_VERSION = 6;

// The schema batch: the four tables, then the five indexes, all IF NOT EXISTS.
extern const std::string_view kSchemaSql;

// "PRAGMA user_version", column 0 as a signed 64-bit integer.
Expected<std::int64_t, DbError> get_user_version(sqlite::Connection& conn);
// "PRAGMA user_version = {version}" run as a batch.
Expected<void, DbError> set_user_version(sqlite::Connection& conn, std::int64_t version);

// Brings the file to `SCHEMA_VERSION`. Logs "bootstrapping fresh database"
// (INFO) or "destructive reset: dropping all tables" (WARN) under the target
// "kestrovan_lib::db::migration". A higher version fails with
// `UnsupportedDowngrade { found, expected: 6 }` and writes nothing.
Expected<void, DbError> run_migrations(sqlite::Connection& conn);

}  // namespace kv
