// The copy ledger (`transferred`): which file of which device was already
// copied into which destination folder. A row, once written, is never deleted
// by the program, so files the user moved or deleted are not copied again.
//
// The key triple (dest_root, device_key, fingerprint) is compared exactly
// (case-sensitive text equality): writers and readers must build the keys the
// same way; the fingerprint only with `ledger_fingerprint`.
//
// Every function receives the connection from a caller that holds the
// catalogue lock (`Database::with_conn`) and never locks itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "core/expected.h"
#include "db/db_error.h"
#include "db/sqlite.h"

namespace kv {

struct LedgerRow {
    std::int64_t id = 0;
    std::string dest_root;
    std::string device_key;
    std::string fingerprint;
    std::string filename;
    std::int64_t bytes = 0;
    std::optional<std::string> relative_path;
    std::optional<std::string> hash_full;
    std::optional<std::string> device_id;
    std::optional<std::string> device_name;
    std::int64_t transferred_at = 0;  // whole seconds since 1970

    bool operator==(const LedgerRow&) const = default;
};

struct NewLedgerRow {
    std::string dest_root;
    std::string device_key;
    std::string fingerprint;
    std::string filename;
    std::int64_t bytes = 0;
    std::optional<std::string> relative_path;
    std::optional<std::string> hash_full;
    std::optional<std::string> device_id;
    std::optional<std::string> device_name;
    std::int64_t transferred_at = 0;
};

// At most this many fingerprints go into one membership statement (plus the
// two key parameters: 900 parameters).
inline constexpr std::size_t kFingerprintChunk = 898;

// "{name lower-cased}|{bytes}": full Unicode lower-casing of the whole name
// (final sigma included), the count in decimal with its sign.
// "IMG_0001.HEIC", 2345678 -> "img_0001.heic|2345678".
std::string ledger_fingerprint(std::string_view filename, std::int64_t bytes);

// One fingerprint per entry, in input order. Entries are anything with
// `filename` and `bytes` members (e.g. `RemoteAsset`), held by value, by
// pointer or by `std::reference_wrapper`.
template <class Range>
std::vector<std::string> collect_fingerprints(const Range& assets) {
    std::vector<std::string> out;
    if constexpr (requires { assets.size(); }) out.reserve(assets.size());
    for (const auto& entry : assets) {
        using E = std::remove_cvref_t<decltype(entry)>;
        if constexpr (std::is_pointer_v<E>) {
            out.push_back(ledger_fingerprint(entry->filename, entry->bytes));
        } else if constexpr (requires { entry.get().filename; }) {
            out.push_back(ledger_fingerprint(entry.get().filename, entry.get().bytes));
        } else {
            out.push_back(ledger_fingerprint(entry.filename, entry.bytes));
        }
    }
    return out;
}

// Reads a row of the ledger columns "id, dest_root, device_key, fingerprint,
// filename, bytes, relative_path, hash_full, device_id, device_name,
// transferred_at" (a value of another type fails with `DbError::Sqlite`).
Expected<LedgerRow, DbError> ledger_row_from_row(const sqlite::Statement& row);

Expected<bool, DbError> is_transferred(sqlite::Connection& conn, std::string_view dest_root,
                                       std::string_view device_key, std::string_view fingerprint);
Expected<std::int64_t, DbError> count_transferred(sqlite::Connection& conn,
                                                  std::string_view dest_root,
                                                  std::string_view device_key);
Expected<std::optional<LedgerRow>, DbError> get_transferred(sqlite::Connection& conn,
                                                            std::string_view dest_root,
                                                            std::string_view device_key,
                                                            std::string_view fingerprint);
// Upsert on the triple: an existing row keeps its id and key columns, the
// seven others are replaced. Answers the stored row
// (`MissingRowAfterWrite("transferred")` when it cannot be read back).
Expected<LedgerRow, DbError> insert_transferred(sqlite::Connection& conn, const NewLedgerRow& row);
// Every fingerprint the ledger holds for (dest_root, device_key), in one
// statement: a transfer's picture of what was copied before it started.
Expected<std::unordered_set<std::string>, DbError> transferred_fingerprints(
    sqlite::Connection& conn, std::string_view dest_root, std::string_view device_key);
// `insert_transferred` for many rows with one statement, without reading
// them back: one answer per row, in order. The caller wraps it in a
// transaction when the rows belong together.
std::vector<Expected<void, DbError>> insert_transferred_rows(sqlite::Connection& conn,
                                                             const std::vector<NewLedgerRow>& rows);
// The subset of `fingerprints` the ledger holds for (dest_root, device_key),
// asked in chunks of `kFingerprintChunk`; an empty list runs no statement.
Expected<std::unordered_set<std::string>, DbError> find_transferred_fingerprints(
    sqlite::Connection& conn, std::string_view dest_root, std::string_view device_key,
    const std::vector<std::string>& fingerprints);

}  // namespace kv
