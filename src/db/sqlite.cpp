/*
 * Wraps SQLite handles in move-only owners and turns its result codes into `DbError` values. Data
 * flows from `prepare` to the binds, then `step`, then the column reads, which check the stored
 * type before they fetch anything. `RowReader` chains such reads over one row and keeps the first
 * error, so callers test once at the end. A `Statement` borrows its connection's raw handle for
 * error messages, and errors are taken before any later call can replace SQLite's message. Text
 * needs an explicit length throughout, so views need no terminating NUL.
 */
#include "db/sqlite.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <climits>
#include <utility>

namespace kv::sqlite {
namespace {

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "Integer";
        case SQLITE_FLOAT:
            return "Real";
        case SQLITE_TEXT:
            return "Text";
        case SQLITE_BLOB:
            return "Blob";
        case SQLITE_NULL:
            return "Null";
    }
    return "Unknown";
}

DbError error_of(sqlite3* db, int rc) {
    // The connection's message only describes `rc` when it is the latest
    // error; otherwise fall back to SQLite's generic text for the code.
    const char* msg = nullptr;
    // Calls return extended codes once `open` has enabled them, so like is compared with like: a
    // unique violation is 2067 on both sides, whereas the primary code 19 would not match and
    // would lose the detailed message.
    if (db != nullptr && sqlite3_extended_errcode(db) == rc) msg = sqlite3_errmsg(db);
    if (msg == nullptr) msg = sqlite3_errstr(rc);
    return DbError::sqlite(rc, msg ? msg : "unknown error");
}

// SQLite takes lengths as int; our texts (names, paths, keys) are far below
// that, but a longer one must fail rather than be truncated.
Expected<int, DbError> text_length(std::size_t n) {
    if (n > static_cast<std::size_t>(INT_MAX))
        return fail(DbError::sqlite(SQLITE_TOOBIG, "string or blob too big"));
    return static_cast<int>(n);
}

}  // namespace

// ---------------------------------------------------------------- Connection

Expected<Connection, DbError> Connection::open(const std::string& path, int flags,
                                               int busy_timeout_ms) {
    // `c_str()` would end at the first NUL, and SQLite would then open a shorter, different path.
    if (path.find('\0') != std::string::npos)
        return fail(DbError::sqlite(SQLITE_CANTOPEN, "path contains a NUL character"));
    sqlite3* db = nullptr;
    // SQLite usually hands back a handle even when opening fails. It carries the error text and
    // must be closed, so the error is built first; closing a null handle does nothing.
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // Extended codes are not on yet: ask for the extended code explicitly.
        const int ext = db ? sqlite3_extended_errcode(db) : rc;
        DbError e = DbError::sqlite(ext, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        return fail(std::move(e));
    }
    // Ownership passes to `conn` here, so a failure further down closes the handle through the
    // destructor.
    Connection conn(db);
    sqlite3_extended_result_codes(db, 1);
    const int brc = sqlite3_busy_timeout(db, busy_timeout_ms);
    if (brc != SQLITE_OK) return fail(conn.error(brc));
    return conn;
}

// The source is left with a null handle, which its destructor skips. The statement count carries
// over, and the observer keeps its heap address, so the trace registered with SQLite needs no
// renewal.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      prepared_(other.prepared_),
      observer_(std::move(other.observer_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    // Without this test a self-move would close the handle and then go on using it.
    if (this != &other) {
        if (db_) sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
        prepared_ = other.prepared_;
        observer_ = std::move(other.observer_);
    }
    return *this;
}

Connection::~Connection() {
    // close_v2 defers the close until every statement is finalised, so a
    // statement outliving its connection by mistake cannot use freed memory.
    if (db_) sqlite3_close_v2(db_);
}

DbError Connection::error(int rc) const {
    return error_of(db_, rc);
}

void Connection::set_statement_observer(std::function<void(const std::string&)> observer) {
    if (!observer) {
        // Tracing is switched off before the function is freed, since SQLite holds its raw
        // address.
        sqlite3_trace_v2(db_, 0, nullptr, nullptr);
        observer_.reset();
        return;
    }
    observer_ = std::make_unique<std::function<void(const std::string&)>>(std::move(observer));
    // SQLite takes a plain C function pointer, so the lambda captures nothing and gets the
    // observer through the context argument.
    sqlite3_trace_v2(
        db_, SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void* p, void*) -> int {
            auto* fn = static_cast<std::function<void(const std::string&)>*>(ctx);
            // The expanded text is allocated by SQLite and must go back through `sqlite3_free`,
            // hence the copy first. It is null when memory runs out or the text exceeds SQLite's
            // length limit; the observer then gets an empty string.
            char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p));
            const std::string text = sql ? sql : "";
            sqlite3_free(sql);
            (*fn)(text);
            return 0;
        },
        observer_.get());
}

Expected<Statement, DbError> Connection::prepare(std::string_view sql) {
    auto len = text_length(sql.size());
    if (!len) return fail(len.error());
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql.data(), *len, &stmt, nullptr);
    // Counted before the result is checked, so failed attempts count here; `exec` counts only the
    // statements that compiled to something.
    ++prepared_;
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return fail(error(rc));
    }
    // SQLite reports success with a null statement for text that holds only white space or
    // comments.
    if (stmt == nullptr) return fail(DbError::sqlite(SQLITE_MISUSE, "empty statement"));
    return Statement(stmt, db_);
}

// Compiles one statement at a time, since a later one may depend on a table an earlier one
// creates. For "A; B" the first pass runs A and the tail points at " B", which the second pass
// runs. An empty batch succeeds without touching the database.
Expected<void, DbError> Connection::exec(std::string_view batch) {
    auto len = text_length(batch.size());
    if (!len) return fail(len.error());
    const char* cursor = batch.data();
    const char* const end = batch.data() + batch.size();
    while (cursor < end) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        // The remainder never exceeds the length checked above, so the cast to int cannot
        // overflow.
        const int rc = sqlite3_prepare_v2(db_, cursor, static_cast<int>(end - cursor), &raw, &tail);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(raw);
            return fail(error(rc));
        }
        cursor = tail ? tail : end;
        if (raw == nullptr) continue;  // white space or a comment
        ++prepared_;
        // The owner finalises this statement at the end of each pass, also when `run` fails,
        // before the next one is compiled.
        Statement stmt(raw, db_);
        if (auto r = stmt.run(); !r) return fail(r.error());
    }
    return {};
}

std::int64_t Connection::changes() const {
    return sqlite3_changes64(db_);
}

std::int64_t Connection::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(db_);
}

// ----------------------------------------------------------------- Statement

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(other.db_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The old statement is finalised before its pointer is overwritten; otherwise it would
        // leak and hold up the closing of its connection.
        if (stmt_) sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
        db_ = other.db_;
    }
    return *this;
}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

DbError Statement::error(int rc) const {
    return error_of(db_, rc);
}

// Meant for use before any conversion of the value, because the type SQLite reports afterwards is
// undefined. A NULL in column 5 reads "Invalid column type Null at index: 5, name: attempts
// (expected Integer)".
DbError Statement::type_error(int index, const char* wanted) const {
    const char* name = sqlite3_column_name(stmt_, index);
    return DbError::sqlite(
        kConversionErrorCode,
        fmt::format("Invalid column type {} at index: {}, name: {} (expected {})",
                    type_name(sqlite3_column_type(stmt_, index)), index, name ? name : "?",
                    wanted));
}

// SQLite refuses a bind on a statement that is in the middle of a run, so `reset` comes before new
// values. That holds for the other binds too.
Expected<void, DbError> Statement::bind(int index, std::int64_t value) {
    const int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) return fail(error(rc));
    return {};
}

Expected<void, DbError> Statement::bind(int index, std::string_view value) {
    auto len = text_length(value.size());
    if (!len) return fail(len.error());
    // An empty view may have a null data pointer, which SQLite would bind as
    // NULL; an empty text must stay an empty text.
    const char* data = value.data() ? value.data() : "";
    // `SQLITE_TRANSIENT` makes SQLite copy the bytes before it returns, so the caller's buffer may
    // go away at once.
    const int rc = sqlite3_bind_text(stmt_, index, data, *len, SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) return fail(error(rc));
    return {};
}

Expected<void, DbError> Statement::bind_static(int index, std::string_view value) {
    auto len = text_length(value.size());
    if (!len) return fail(len.error());
    const char* data = value.data() ? value.data() : "";
    // SQLite keeps this pointer. The literal used for an empty view lives as long as the program,
    // so it meets the same condition.
    const int rc = sqlite3_bind_text(stmt_, index, data, *len, SQLITE_STATIC);
    if (rc != SQLITE_OK) return fail(error(rc));
    return {};
}

Expected<void, DbError> Statement::bind(int index, const std::optional<std::string>& value) {
    if (!value) return bind_null(index);
    return bind(index, std::string_view(*value));
}

Expected<void, DbError> Statement::bind(int index, const std::optional<std::int64_t>& value) {
    if (!value) return bind_null(index);
    return bind(index, *value);
}

Expected<void, DbError> Statement::bind_null(int index) {
    const int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) return fail(error(rc));
    return {};
}

Expected<bool, DbError> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    DbError e = error(rc);
    // Leave the statement ready to run again; the error is already taken.
    sqlite3_reset(stmt_);
    return fail(std::move(e));
}

// Suits statements run for their effect. A failure inside `step` has already reset the statement,
// so it can be run again.
Expected<void, DbError> Statement::run() {
    for (;;) {
        auto r = step();
        if (!r) return fail(r.error());
        if (!*r) return {};
    }
}

Expected<void, DbError> Statement::reset() {
    // SQLite repeats the last step's error here, but `step` has by then reset a failed statement,
    // so an error is not reported twice.
    const int rc = sqlite3_reset(stmt_);
    if (rc != SQLITE_OK) return fail(error(rc));
    return {};
}

bool Statement::column_is_null(int index) const {
    return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

Expected<std::int64_t, DbError> Statement::column_int64(int index) const {
    // The type is that of the stored value, not of the column's declaration, so a REAL 3.0 fails
    // here as well.
    if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER)
        return fail(type_error(index, "Integer"));
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Expected<std::string, DbError> Statement::column_text(int index) const {
    if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) return fail(type_error(index, "Text"));
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    // Asked after the text call, so that the length is that of the UTF-8 form just produced.
    // Building the string from it keeps embedded NULs.
    const int n = sqlite3_column_bytes(stmt_, index);
    if (p == nullptr) {
        // A TEXT value whose buffer is gone can only mean out of memory.
        return fail(DbError::sqlite(SQLITE_NOMEM, "out of memory"));
    }
    return std::string(p, static_cast<std::size_t>(n));
}

Expected<std::optional<std::int64_t>, DbError> Statement::column_opt_int64(int index) const {
    // Only NULL becomes an absent value; a value of another type still fails in the strict read.
    if (column_is_null(index)) return std::optional<std::int64_t>{};
    auto v = column_int64(index);
    if (!v) return fail(v.error());
    return std::optional<std::int64_t>(*v);
}

Expected<std::optional<std::string>, DbError> Statement::column_opt_text(int index) const {
    if (column_is_null(index)) return std::optional<std::string>{};
    auto v = column_text(index);
    if (!v) return fail(v.error());
    return std::optional<std::string>(std::move(*v));
}

int Statement::parameter_count() const {
    return sqlite3_bind_parameter_count(stmt_);
}

// ----------------------------------------------------------------- RowReader

template <class T, class Read>
RowReader& RowReader::take(T& out, Read read) {
    if (error_) return *this;
    auto v = read();
    if (!v) {
        error_ = std::move(v).error();
    } else {
        out = std::move(*v);
    }
    return *this;
}

RowReader& RowReader::operator()(int index, std::int64_t& out) {
    return take(out, [&] { return row_.column_int64(index); });
}

RowReader& RowReader::operator()(int index, std::string& out) {
    return take(out, [&] { return row_.column_text(index); });
}

RowReader& RowReader::operator()(int index, std::optional<std::int64_t>& out) {
    return take(out, [&] { return row_.column_opt_int64(index); });
}

RowReader& RowReader::operator()(int index, std::optional<std::string>& out) {
    return take(out, [&] { return row_.column_opt_text(index); });
}

Expected<void, DbError> RowReader::result() const {
    if (error_) return fail(*error_);
    return {};
}

// The statement stays positioned on the row, so columns must be read before the next step or
// reset.
Expected<void, DbError> step_one_row(Statement& stmt) {
    auto row = stmt.step();
    if (!row) return fail(row.error());
    if (!*row) return fail(DbError::sqlite(kNoRowsCode, "query returned no rows"));
    return {};
}

// Three gives "?,?,?" and zero gives an empty text. The reserve of two characters per item covers
// each mark with its comma.
std::string placeholders(std::size_t n) {
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out.push_back(',');
        out.push_back('?');
    }
    return out;
}

}  // namespace kv::sqlite
