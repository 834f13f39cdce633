// A thin RAII layer over the SQLite C interface: one `Connection` owns one
// `sqlite3*`, one `Statement` owns one `sqlite3_stmt*`. Every failure comes
// back as `DbError::Sqlite` carrying SQLite's extended result code and
// message.
//
// Column reads are strict: an integer read of a TEXT value, a text read of an
// INTEGER value, or a NULL where a non-null value is read fails with
// `DbError::Sqlite` (code `kConversionErrorCode`) instead of converting
// silently. Nullable columns are read with the `_opt` variants.
//
// SQL text handed to `prepare` and `exec` is always a fixed text of the
// program (or one built from fixed pieces and "?" placeholders); values reach
// SQLite only through the typed binds.
//
// Threads: a `Connection` and its statements are used by one thread at a
// time (the catalogue's lock in `Database` guarantees that); a `Statement`
// must not outlive the `Connection` that prepared it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.h"
#include "db/db_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kv::sqlite {

// The `sqlite_code` of a `DbError::Sqlite` raised by our own strict column
// reads (a value of another type than the one read).
inline constexpr int kConversionErrorCode = -1;
// The `sqlite_code` when a query that must answer one row answered none.
inline constexpr int kNoRowsCode = -2;

class Statement;

class Connection {
  public:
    // Opens `path` with `sqlite3_open_v2` and the given SQLITE_OPEN_* flags,
    // switches on extended result codes and sets the busy time-out.
    static Expected<Connection, DbError> open(const std::string& path, int flags,
                                              int busy_timeout_ms);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Prepares one statement (trailing text after it is ignored).
    Expected<Statement, DbError> prepare(std::string_view sql);

    // Runs every statement of `batch` in order, each on its own (in
    // autocommit mode each is committed by itself); stops at the first
    // failing statement and returns its error.
    Expected<void, DbError> exec(std::string_view batch);

    // Rows changed by the most recent INSERT/UPDATE/DELETE.
    std::int64_t changes() const;
    std::int64_t last_insert_rowid() const;

    // Number of statements this connection has prepared so far (both through
    // `prepare` and inside `exec`). Tests use it to count round trips.
    std::uint64_t statements_prepared() const { return prepared_; }

    // Calls `observer` with the text of every statement as it starts to run,
    // bound values expanded (SQLite's statement trace). For tests and
    // diagnostics; an empty function removes the observer.
    void set_statement_observer(std::function<void(const std::string&)> observer);

    // The `DbError::Sqlite` for result code `rc` with the connection's
    // current error message.
    DbError error(int rc) const;

    sqlite3* handle() const { return db_; }

  private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
    std::uint64_t prepared_ = 0;
    // Heap-held so its address, given to SQLite, survives moves.
    std::unique_ptr<std::function<void(const std::string&)>> observer_;
};

class Statement {
  public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameter indexes start at 1, as in SQLite.
    Expected<void, DbError> bind(int index, std::int64_t value);
    Expected<void, DbError> bind(int index, std::string_view value);
    Expected<void, DbError> bind(int index, const char* value) {
        return bind(index, std::string_view(value));
    }
    Expected<void, DbError> bind(int index, const std::string& value) {
        return bind(index, std::string_view(value));
    }
    // Binds the text without copying it: `value` must stay unchanged until
    // the statement is reset, re-bound or destroyed.
    Expected<void, DbError> bind_static(int index, std::string_view value);
    // An absent value binds NULL.
    Expected<void, DbError> bind(int index, const std::optional<std::string>& value);
    Expected<void, DbError> bind(int index, const std::optional<std::int64_t>& value);
    Expected<void, DbError> bind_null(int index);

    // Advances to the next row: true when a row is available, false when the
    // statement has finished.
    Expected<bool, DbError> step();
    // Steps until the statement finishes, ignoring any rows.
    Expected<void, DbError> run();
    // Resets the statement so it can run again (bindings are kept).
    Expected<void, DbError> reset();

    // Strict column reads of the current row (index starts at 0).
    Expected<std::int64_t, DbError> column_int64(int index) const;
    Expected<std::string, DbError> column_text(int index) const;
    Expected<std::optional<std::int64_t>, DbError> column_opt_int64(int index) const;
    Expected<std::optional<std::string>, DbError> column_opt_text(int index) const;
    bool column_is_null(int index) const;

    int parameter_count() const;

  private:
    friend class Connection;
    Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
    DbError error(int rc) const;
    DbError type_error(int index, const char* wanted) const;

    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
};

// Reads columns of the current row into fields, remembering the first
// failure; later reads after a failure do nothing.
class RowReader {
  public:
    explicit RowReader(const Statement& row) : row_(row) {}
    RowReader& operator()(int index, std::int64_t& out);
    RowReader& operator()(int index, std::string& out);
    RowReader& operator()(int index, std::optional<std::int64_t>& out);
    RowReader& operator()(int index, std::optional<std::string>& out);
    // Success, or the first failed read.
    Expected<void, DbError> result() const;

  private:
    template <class T, class Read>
    RowReader& take(T& out, Read read);
    const Statement& row_;
    std::optional<DbError> error_;
};

// Runs a statement that must answer exactly one row and leaves it on that
// row (`kNoRowsCode` when it answers none).
Expected<void, DbError> step_one_row(Statement& stmt);

// "?,?,...,?" with `n` placeholders: the only text ever spliced into a
// statement, for membership lists whose length varies.
std::string placeholders(std::size_t n);

}  // namespace kv::sqlite
