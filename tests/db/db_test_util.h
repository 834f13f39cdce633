// Helpers for catalogue tests: fresh catalogue files in a temporary folder,
// raw fixture files written with plain SQL, and a statement recorder.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/ledger_store.h"
#include "db/migration.h"
#include "db/sqlite.h"
#include "support/support.h"

namespace kv::test {

// Every ledger row, in the order the rows were written.
inline std::vector<LedgerRow> ledger_rows(Database& db) {
    std::vector<LedgerRow> rows;
    db.with_conn([&](sqlite::Connection& conn) {
        auto stmt = conn.prepare(
            "SELECT id, dest_root, device_key, fingerprint, filename, bytes, relative_path, "
            "hash_full, device_id, device_name, transferred_at FROM transferred ORDER BY id");
        if (!stmt) {
            ADD_FAILURE() << stmt.error().display();
            return;
        }
        while (true) {
            auto more = stmt->step();
            if (!more || !*more) break;
            auto row = ledger_row_from_row(*stmt);
            if (row) rows.push_back(std::move(*row));
        }
    });
    return rows;
}

// A catalogue opened through the whole opening sequence in its own folder.
struct Catalogue {
    TempDir dir;
    std::filesystem::path path = dir / "kestrovan.db";
    std::shared_ptr<Database> db;

    Catalogue() {
        auto opened = open_catalogue(path);
        if (!opened) throw std::runtime_error("open_catalogue: " + opened.error().display());
        db = *opened;
    }

    // Runs a fixture batch (plain SQL) on the catalogue's connection.
    void exec(const std::string& sql) {
        db->with_conn([&](sqlite::Connection& c) {
            auto r = c.exec(sql);
            ASSERT_TRUE(r) << r.error().display() << "\n" << sql;
        });
    }

    template <class F>
    decltype(auto) with(F&& f) {
        return db->with_conn(std::forward<F>(f));
    }
};

// Writes a catalogue file the way another build of the program might have
// left it: WAL journal, `sql` run, `user_version` set, connection closed (so
// the log is checkpointed into the main file).
inline void make_fixture(const std::filesystem::path& path, const std::string& sql,
                         std::int64_t version) {
    auto conn =
        sqlite::Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1000);
    ASSERT_TRUE(conn) << conn.error().display();
    ASSERT_TRUE(conn->exec("PRAGMA journal_mode = WAL"));
    if (!sql.empty()) {
        auto r = conn->exec(sql);
        ASSERT_TRUE(r) << r.error().display();
    }
    ASSERT_TRUE(set_user_version(*conn, version));
}

// Counts and records statements as SQLite starts them (bound values expanded).
class StatementLog {
  public:
    explicit StatementLog(sqlite::Connection& conn) : conn_(conn) {
        conn_.set_statement_observer([this](const std::string& sql) { sql_.push_back(sql); });
    }
    ~StatementLog() { conn_.set_statement_observer({}); }
    const std::vector<std::string>& statements() const { return sql_; }
    std::size_t count() const { return sql_.size(); }

  private:
    sqlite::Connection& conn_;
    std::vector<std::string> sql_;
};

}  // namespace kv::test
