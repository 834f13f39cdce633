/*
 * Reads and writes the copy ledger through prepared statements, each of which takes dest_root and
 * device_key as its first two parameters. Both insert functions share one upsert text:
 * `insert_transferred` reads its row back through `get_transferred`, while
 * `insert_transferred_rows` reuses one statement and reports per row. Lookups that answer many
 * fingerprints gather them into a set through `collect_fingerprints`. A failed bind, step or
 * column read ends the function with that error, except in the batch insert, where the next row is
 * still tried.
 */
#include "db/ledger_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "text/unicode.h"

namespace kv {
namespace {

// The order is a contract with `ledger_row_from_row`, which reads by position: `id` is 0 and
// `transferred_at` is 10. Change both together.
constexpr std::string_view kLedgerColumns =
    "id, dest_root, device_key, fingerprint, filename, bytes, relative_path, hash_full, "
    "device_id, device_name, transferred_at";

// Relies on dest_root and device_key being the first two placeholders of the statement, so further
// parameters start at 3.
Expected<void, DbError> bind_key(sqlite::Statement& stmt, std::string_view dest_root,
                                 std::string_view device_key) {
    if (auto b = stmt.bind(1, dest_root); !b) return b;
    return stmt.bind(2, device_key);
}

// Adds the first column of every row `stmt` answers to `found`.
Expected<void, DbError> collect_fingerprints(sqlite::Statement& stmt,
                                             std::unordered_set<std::string>& found) {
    // Adds without clearing, so successive chunks can share one set, and repeated texts collapse.
    // After an error `found` may be partly filled; the callers drop it.
    for (;;) {
        auto row = stmt.step();
        if (!row) return fail(row.error());
        if (!*row) return {};
        auto fp = stmt.column_text(0);
        if (!fp) return fail(fp.error());
        found.insert(std::move(*fp));
    }
}

}  // namespace

// Names that differ only in case share a key: "A.JPG" and "a.jpg" of 10 bytes both give
// "a.jpg|10". For the same destination and device, the later insert then updates the first row
// instead of adding one.
std::string ledger_fingerprint(std::string_view filename, std::int64_t bytes) {
    return fmt::format("{}|{}", text::to_lower_full(filename), bytes);
}

Expected<LedgerRow, DbError> ledger_row_from_row(const sqlite::Statement& row) {
    LedgerRow r;
    sqlite::RowReader read(row);
    read(0, r.id)(1, r.dest_root)(2, r.device_key)(3, r.fingerprint)(4, r.filename)(5, r.bytes);
    read(6, r.relative_path)(7, r.hash_full)(8, r.device_id)(9, r.device_name);
    read(10, r.transferred_at);
    if (auto res = read.result(); !res) return fail(res.error());
    return r;
}

Expected<bool, DbError> is_transferred(sqlite::Connection& conn, std::string_view dest_root,
                                       std::string_view device_key, std::string_view fingerprint) {
    auto stmt = conn.prepare(
        "SELECT 1 FROM transferred WHERE dest_root = ? AND device_key = ? AND fingerprint = ? "
        "LIMIT 1");
    if (!stmt) return fail(stmt.error());
    if (auto b = bind_key(*stmt, dest_root, device_key); !b) return fail(b.error());
    if (auto b = stmt->bind(3, fingerprint); !b) return fail(b.error());
    return stmt->step();
}

Expected<std::int64_t, DbError> count_transferred(sqlite::Connection& conn,
                                                  std::string_view dest_root,
                                                  std::string_view device_key) {
    auto stmt =
        conn.prepare("SELECT COUNT(*) FROM transferred WHERE dest_root = ? AND device_key = ?");
    if (!stmt) return fail(stmt.error());
    if (auto b = bind_key(*stmt, dest_root, device_key); !b) return fail(b.error());
    // COUNT(*) answers one row even when nothing matches, so an unknown pair gives 0, not an
    // error.
    if (auto r = sqlite::step_one_row(*stmt); !r) return fail(r.error());
    return stmt->column_int64(0);
}

Expected<std::optional<LedgerRow>, DbError> get_transferred(sqlite::Connection& conn,
                                                            std::string_view dest_root,
                                                            std::string_view device_key,
                                                            std::string_view fingerprint) {
    auto stmt = conn.prepare(fmt::format(
        "SELECT {} FROM transferred WHERE dest_root = ? AND device_key = ? AND fingerprint = ?",
        kLedgerColumns));
    if (!stmt) return fail(stmt.error());
    if (auto b = bind_key(*stmt, dest_root, device_key); !b) return fail(b.error());
    if (auto b = stmt->bind(3, fingerprint); !b) return fail(b.error());
    // The table's UNIQUE triple allows at most one match, so one step is enough; no row becomes an
    // empty optional, not an error.
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<LedgerRow>{};
    auto r = ledger_row_from_row(*stmt);
    if (!r) return fail(r.error());
    return std::optional<LedgerRow>(std::move(*r));
}

// The conflict target must match the UNIQUE constraint of `transferred`, or SQLite refuses the
// statement. DO UPDATE changes the row in place, so its id survives, which a REPLACE would not
// keep. `excluded` is the row that was offered.
constexpr const char* kUpsertTransferred =
    "INSERT INTO transferred (dest_root, device_key, fingerprint, filename, bytes, "
    "relative_path, hash_full, device_id, device_name, transferred_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(dest_root, device_key, fingerprint) DO UPDATE SET "
    "filename = excluded.filename, bytes = excluded.bytes, "
    "relative_path = excluded.relative_path, hash_full = excluded.hash_full, "
    "device_id = excluded.device_id, device_name = excluded.device_name, "
    "transferred_at = excluded.transferred_at";

// Positions follow the column list of `kUpsertTransferred`. After the first failure the remaining
// binds are skipped and that error is returned.
static Expected<void, DbError> bind_new_row(sqlite::Statement& stmt, const NewLedgerRow& row) {
    Expected<void, DbError> b = bind_key(stmt, row.dest_root, row.device_key);
    if (b) b = stmt.bind(3, row.fingerprint);
    if (b) b = stmt.bind(4, row.filename);
    if (b) b = stmt.bind(5, row.bytes);
    if (b) b = stmt.bind(6, row.relative_path);
    if (b) b = stmt.bind(7, row.hash_full);
    if (b) b = stmt.bind(8, row.device_id);
    if (b) b = stmt.bind(9, row.device_name);
    if (b) b = stmt.bind(10, row.transferred_at);
    return b;
}

std::vector<Expected<void, DbError>> insert_transferred_rows(
    sqlite::Connection& conn, const std::vector<NewLedgerRow>& rows) {
    std::vector<Expected<void, DbError>> out;
    out.reserve(rows.size());
    if (rows.empty()) return out;
    auto stmt = conn.prepare(kUpsertTransferred);
    if (!stmt) {
        // Each row gets the same error, so the answer still has one entry per row.
        for (std::size_t i = 0; i < rows.size(); ++i) out.push_back(fail(stmt.error()));
        return out;
    }
    for (const auto& row : rows) {
        Expected<void, DbError> done = bind_new_row(*stmt, row);
        // A row whose binds failed is not run, so values left from the previous row are never
        // written.
        if (done) done = stmt->run();
        // Reset even after a failure, or the next row could not bind to the statement. SQLite's
        // reset repeats the error of a failed step, so a reset error counts only when the row had
        // none.
        if (auto r = stmt->reset(); done && !r) done = fail(r.error());
        out.push_back(std::move(done));
    }
    return out;
}

Expected<LedgerRow, DbError> insert_transferred(sqlite::Connection& conn, const NewLedgerRow& row) {
    auto stmt = conn.prepare(kUpsertTransferred);
    if (!stmt) return fail(stmt.error());
    Expected<void, DbError> b = bind_key(*stmt, row.dest_root, row.device_key);
    if (b) b = stmt->bind(3, row.fingerprint);
    if (b) b = stmt->bind(4, row.filename);
    if (b) b = stmt->bind(5, row.bytes);
    if (b) b = stmt->bind(6, row.relative_path);
    if (b) b = stmt->bind(7, row.hash_full);
    if (b) b = stmt->bind(8, row.device_id);
    if (b) b = stmt->bind(9, row.device_name);
    if (b) b = stmt->bind(10, row.transferred_at);
    if (!b) return fail(b.error());
    if (auto r = stmt->run(); !r) return fail(r.error());

    // Read back by the key, because the upsert may have kept an older row whose id is not known
    // here.
    auto stored = get_transferred(conn, row.dest_root, row.device_key, row.fingerprint);
    if (!stored) return fail(stored.error());
    if (!*stored) return fail(DbError::missing_row_after_write("transferred"));
    return std::move(**stored);
}

Expected<std::unordered_set<std::string>, DbError> transferred_fingerprints(
    sqlite::Connection& conn, std::string_view dest_root, std::string_view device_key) {
    auto stmt =
        conn.prepare("SELECT fingerprint FROM transferred WHERE dest_root = ? AND device_key = ?");
    if (!stmt) return fail(stmt.error());
    if (auto b = bind_key(*stmt, dest_root, device_key); !b) return fail(b.error());
    std::unordered_set<std::string> found;
    if (auto c = collect_fingerprints(*stmt, found); !c) return fail(c.error());
    return found;
}

Expected<std::unordered_set<std::string>, DbError> find_transferred_fingerprints(
    sqlite::Connection& conn, std::string_view dest_root, std::string_view device_key,
    const std::vector<std::string>& fingerprints) {
    std::unordered_set<std::string> found;
    // With 2000 fingerprints the chunks start at 0, 898 and 1796 and hold 898, 898 and 204. Each
    // prepares its own statement, since the number of placeholders can differ.
    for (std::size_t start = 0; start < fingerprints.size(); start += kFingerprintChunk) {
        const std::size_t n = std::min(kFingerprintChunk, fingerprints.size() - start);
        auto stmt = conn.prepare(fmt::format(
            "SELECT fingerprint FROM transferred WHERE dest_root = ? AND device_key = ? "
            "AND fingerprint IN ({})",
            sqlite::placeholders(n)));
        if (!stmt) return fail(stmt.error());
        if (auto b = bind_key(*stmt, dest_root, device_key); !b) return fail(b.error());
        // The key takes parameters 1 and 2, so index 0 binds to 3 and, in a full chunk, index 897
        // to 900.
        for (std::size_t i = 0; i < n; ++i) {
            // The caller's texts outlive the statement, which ends in this
            // iteration: no copy needed.
            if (auto b = stmt->bind_static(static_cast<int>(i + 3), fingerprints[start + i]); !b)
                return fail(b.error());
        }
        if (auto c = collect_fingerprints(*stmt, found); !c) return fail(c.error());
    }
    return found;
}

}  // namespace kv
