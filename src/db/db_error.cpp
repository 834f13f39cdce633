/*
 * Builds and prints the catalogue's error value. Each factory sets the kind and the fields that
 * belong to it and leaves the others at their defaults, so `display` and `debug` switch on the
 * kind first and read only the fields that kind fills. `display` gives the fixed text for the
 * page, `debug` a structured form that includes the code.
 */
#include "db/db_error.h"

#include <fmt/format.h>

#include "lib/log/log.h"

namespace kv {

DbError DbError::sqlite(int code, std::string msg) {
    DbError e;
    e.kind = Kind::Sqlite;
    e.sqlite_code = code;
    e.message = std::move(msg);
    return e;
}

DbError DbError::from_io(IoError io) {
    DbError e;
    e.kind = Kind::Io;
    e.io = std::move(io);
    return e;
}

DbError DbError::unsupported_downgrade(std::int64_t found, std::int64_t expected) {
    DbError e;
    e.kind = Kind::UnsupportedDowngrade;
    e.found = found;
    e.expected = expected;
    return e;
}

// Here `message` holds the name of what was written, not SQLite's text; the printers tell the two
// apart by kind.
DbError DbError::missing_row_after_write(std::string what) {
    DbError e;
    e.kind = Kind::MissingRowAfterWrite;
    e.message = std::move(what);
    return e;
}

std::string DbError::display() const {
    switch (kind) {
        case Kind::Sqlite:
            return fmt::format("sqlite: {}", message);
        case Kind::Io:
            return fmt::format("io: {}", io.display());
        case Kind::UnsupportedDowngrade:
            return fmt::format(
                "schema downgrade not supported: db at version {}, code expects <= {}", found,
                expected);
        case Kind::MissingRowAfterWrite:
            return fmt::format("missing row after write: {}", message);
    }
    // Reached only by a kind outside the four values, since each case returns.
    return {};
}

std::string DbError::debug() const {
    switch (kind) {
        case Kind::Sqlite:
            // Our own strict column reads and single-row queries carry
            // negative codes that SQLite never uses.
            if (sqlite_code == -1)
                return fmt::format("Sqlite(InvalidColumnType({}))", log::quoted(message));
            if (sqlite_code == -2) return "Sqlite(QueryReturnedNoRows)";
            // The doubled braces are fmt's escape for single ones: code 787 prints as
            // `SqliteFailure { code: 787 }`.
            return fmt::format("Sqlite(SqliteFailure {{ code: {} }}, {})", sqlite_code,
                               log::quoted(message));
        case Kind::Io:
            return fmt::format("Io({})", io.debug());
        case Kind::UnsupportedDowngrade:
            return fmt::format("UnsupportedDowngrade {{ found: {}, expected: {} }}", found,
                               expected);
        case Kind::MissingRowAfterWrite:
            return fmt::format("MissingRowAfterWrite({})", log::quoted(message));
    }
    return {};
}

}  // namespace kv
