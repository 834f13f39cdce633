// The catalogue's error. Display texts are fixed; the page only ever sees them.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/io_error.h"

namespace kv {

struct DbError {
    enum class Kind { Sqlite, Io, UnsupportedDowngrade, MissingRowAfterWrite };

    Kind kind = Kind::Sqlite;
    // Sqlite: the extended result code (or -1 for a type mismatch detected by
    // our own column reads, -2 for a query that answered no row where one
    // was required) and SQLite's message.
    int sqlite_code = 0;
    std::string message;        // Sqlite: message; MissingRowAfterWrite: what was written
    IoError io;                 // Io
    std::int64_t found = 0;     // UnsupportedDowngrade
    std::int64_t expected = 0;  // UnsupportedDowngrade

    static DbError sqlite(int code, std::string message);
    static DbError from_io(IoError e);
    static DbError unsupported_downgrade(std::int64_t found, std::int64_t expected);
    static DbError missing_row_after_write(std::string what);

    // "sqlite: …", "io: …",
    // "schema downgrade not supported: db at version {found}, code expects <= {expected}",
    // "missing row after write: …".
    std::string display() const;
    // "Sqlite(SqliteFailure { code: 787 }, \"…\")" (or "Sqlite(InvalidColumnType(\"…\"))",
    // "Sqlite(QueryReturnedNoRows)"), "Io(…)", "UnsupportedDowngrade { found: 7, expected: 6 }",
    // "MissingRowAfterWrite(\"asset\")".
    std::string debug() const;
};

}  // namespace kv
