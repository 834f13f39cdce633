/*
 * Checks what open_catalogue does with a file according to its stored user_version: 0 gets the
 * schema, 6 is left alone, a higher number is refused, and other numbers lead to dropping and
 * recreating the catalogue's tables. Fixtures are written and closed first, then opened through
 * the normal path, and the outcome is read from the tables, the log messages and the bytes on
 * disk. A table of cases covers the starting states. The tests after it look closer at refusal,
 * kept tables, rollback and repeated opening.
 */
#include "db/migration.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <set>

#include "db/database.h"
#include "db/db_test_util.h"
#include "db/transfer_store.h"
#include "support/support.h"

namespace kv {
namespace {

using test::make_fixture;
using test::read_file;
using test::TempDir;

// Compared as whole sets with names_of, so a table or index too many fails just as a missing one
// does. A new one in the schema has to be added here too.
const std::set<std::string> kTables = {"assets", "devices", "transferred", "transfers"};
const std::set<std::string> kIndexes = {"idx_assets_device_guid", "idx_assets_device_uuid",
                                        "idx_assets_device_id", "idx_transfers_status",
                                        "idx_transferred_lookup"};

// Lists the tables or indexes by name. The LIKE pattern leaves out SQLite's own entries, such as
// the automatic indexes behind UNIQUE constraints, which would otherwise show up next to the named
// ones.
std::set<std::string> names_of(sqlite::Connection& c, const char* type) {
    auto st =
        c.prepare("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%'");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->bind(1, type));
    std::set<std::string> out;
    while (*st->step()) out.insert(*st->column_text(0));
    return out;
}

// For queries that give one row with an integer, such as COUNT(*). The error text in the message
// is put together only when the check fails, so it is not asked of a good result.
std::int64_t scalar(sqlite::Connection& c, const std::string& sql) {
    auto st = c.prepare(sql);
    EXPECT_TRUE(st) << sql << ": " << st.error().display();
    auto row = st->step();
    EXPECT_TRUE(row && *row) << sql;
    return *st->column_int64(0);
}

// Puts one row in each of the four tables, so that a reset is visible as a count of 0. The order
// matters: the device comes before the asset that names it, and the transfer relies on the first
// asset of a new table getting id 1.
std::string current_schema_with_rows() {
    return std::string(kSchemaSql) +
           "INSERT INTO devices VALUES ('dev', 'Phone', 1);"
           "INSERT INTO assets (device_id, asset_guid, filename, bytes, created_at) "
           "VALUES ('dev', 'g1', 'IMG_1.JPG', 10, 5);"
           "INSERT INTO transfers (asset_id) VALUES (1);"
           "INSERT INTO transferred (dest_root, device_key, fingerprint, filename, bytes, "
           "transferred_at) VALUES ('/d', 'k', 'img_1.jpg|10', 'IMG_1.JPG', 10, 7);";
}

// How a case ends, checked on the opened catalogue.
enum class Outcome { FreshSchema, KeptAsIs, Rebuilt, Refused };

// One starting file and its expected end. stored_version is used for the refusal texts and the
// previous_version log field, so the fresh cases leave it at 0.
struct MigrationCase {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;  // nullptr: no file at all
    Outcome outcome;
    std::int64_t stored_version = 0;
};

TEST(Migration, EveryStartingStateEndsAsThePartSays) {
    // Version 0 counts as fresh even when a table is already there. 1, 3, 5 and -1 are all
    // rebuilt, so anything below 6 other than 0 loses its rows. 7 and 100 are refused, and a file
    // at 6 is trusted by its number without a look at its tables.
    const std::vector<MigrationCase> cases = {
        {"new file", nullptr, Outcome::FreshSchema},
        {"empty existing file", [](const auto& p) { test::write_file(p, ""); },
         Outcome::FreshSchema},
        {"version 6 intact", [](const auto& p) { make_fixture(p, current_schema_with_rows(), 6); },
         Outcome::KeptAsIs, 6},
        {"version 6 with a table missing",
         [](const auto& p) {
             make_fixture(p, std::string(kSchemaSql) + "DROP TABLE transfers;", 6);
         },
         Outcome::KeptAsIs, 6},
        {"version 0 with an existing devices table",
         [](const auto& p) {
             make_fixture(p,
                          "CREATE TABLE devices (id TEXT, odd_column TEXT);"
                          "INSERT INTO devices VALUES ('x', 'kept');",
                          0);
         },
         Outcome::FreshSchema},
        {"version 3", [](const auto& p) { make_fixture(p, current_schema_with_rows(), 3); },
         Outcome::Rebuilt, 3},
        {"version 1", [](const auto& p) { make_fixture(p, current_schema_with_rows(), 1); },
         Outcome::Rebuilt, 1},
        {"version 5", [](const auto& p) { make_fixture(p, current_schema_with_rows(), 5); },
         Outcome::Rebuilt, 5},
        {"version -1", [](const auto& p) { make_fixture(p, current_schema_with_rows(), -1); },
         Outcome::Rebuilt, -1},
        {"version 7", [](const auto& p) { make_fixture(p, current_schema_with_rows(), 7); },
         Outcome::Refused, 7},
        {"version 100", [](const auto& p) { make_fixture(p, current_schema_with_rows(), 100); },
         Outcome::Refused, 100},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir / "kestrovan.db";
        if (c.make) c.make(path);
        // Taken before opening, as the refused cases compare against it. It is empty for a missing
        // or empty file, which also skips the header check below, since the SQLite header is 100
        // bytes long.
        const std::string before = c.make ? read_file(path) : std::string();
        if (before.size() >= 100) {
            // Fixtures are in WAL mode, as the program writes its catalogue
            // (file format read and write versions 2).
            EXPECT_EQ(before[18], 2);
            EXPECT_EQ(before[19], 2);
        }

        // Capturing has to begin before the opening, because that is when the messages are
        // written. One capture per case keeps the counts from adding up.
        test::LogCapture logs;
        auto opened = open_catalogue(path);

        const auto infos = logs.with_message("bootstrapping fresh database");
        const auto warns = logs.with_message("destructive reset: dropping all tables");

        if (c.outcome == Outcome::Refused) {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error().kind, DbError::Kind::UnsupportedDowngrade);
            EXPECT_EQ(opened.error().display(), "schema downgrade not supported: db at version " +
                                                    std::to_string(c.stored_version) +
                                                    ", code expects <= 6");
            EXPECT_EQ(opened.error().debug(),
                      "UnsupportedDowngrade { found: " + std::to_string(c.stored_version) +
                          ", expected: 6 }");
            EXPECT_EQ(read_file(path), before) << "a refused catalogue must not be touched";
            EXPECT_TRUE(infos.empty());
            EXPECT_TRUE(warns.empty());
            // There is no catalogue to look into after a refusal, so the rest of the loop body is
            // skipped.
            continue;
        }
        ASSERT_TRUE(opened) << opened.error().display();
        auto& db = **opened;

        db.with_conn([&](sqlite::Connection& conn) {
            // Whatever the file held before, each catalogue that opens ends at version 6.
            EXPECT_EQ(*get_user_version(conn), 6);
            switch (c.outcome) {
                case Outcome::FreshSchema:
                    // This also holds for the file that already had a devices table: the three
                    // missing tables are added beside it.
                    EXPECT_EQ(names_of(conn, "table"), kTables);
                    EXPECT_EQ(names_of(conn, "index"), kIndexes);
                    ASSERT_EQ(infos.size(), 1u);
                    EXPECT_EQ(infos[0].level, log::Level::Info);
                    EXPECT_EQ(infos[0].target, "kestrovan_lib::db::migration");
                    // A missing field gives a null pointer, so this has to stop the case before
                    // the next line dereferences it.
                    ASSERT_NE(infos[0].field("target_version"), nullptr);
                    EXPECT_EQ(*infos[0].field("target_version"), "6");
                    EXPECT_TRUE(warns.empty());
                    break;
                case Outcome::KeptAsIs:
                    // With neither message logged, nothing was created or dropped. The tables are
                    // not compared here, because one of these cases lacks transfers on purpose.
                    EXPECT_TRUE(infos.empty());
                    EXPECT_TRUE(warns.empty());
                    break;
                case Outcome::Rebuilt:
                    EXPECT_EQ(names_of(conn, "table"), kTables);
                    EXPECT_EQ(names_of(conn, "index"), kIndexes);
                    // Every table starts empty again, the ledger included.
                    for (const char* t : {"devices", "assets", "transfers", "transferred"})
                        EXPECT_EQ(scalar(conn, std::string("SELECT COUNT(*) FROM ") + t), 0) << t;
                    // Exactly one warning, carrying the old version, so a log shows which
                    // catalogue lost its rows. The fresh message must stay out, since a rebuild is
                    // not reported as a new database.
                    ASSERT_EQ(warns.size(), 1u);
                    EXPECT_EQ(warns[0].level, log::Level::Warn);
                    EXPECT_EQ(warns[0].target, "kestrovan_lib::db::migration");
                    ASSERT_NE(warns[0].field("previous_version"), nullptr);
                    EXPECT_EQ(*warns[0].field("previous_version"),
                              std::to_string(c.stored_version));
                    EXPECT_EQ(*warns[0].field("target_version"), "6");
                    EXPECT_TRUE(infos.empty());
                    break;
                // Refused cases never get here because of the continue above. The label keeps the
                // switch complete.
                case Outcome::Refused:
                    break;
            }
        });
    }
}

TEST(Migration, ANewerCatalogueIsRefusedByteForByteInEveryJournalMode) {
    // Switching a rollback-journal file to WAL rewrites its header, so the
    // version must be judged before any pragma writes.
    for (const char* mode : {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "OFF", "WAL"}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        const auto path = dir / "kestrovan.db";
        {
            // The connection is closed at the end of this block, so the copy of the bytes and the
            // list of files are taken from a file that nobody has open.
            auto conn = sqlite::Connection::open(path.string(),
                                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1000);
            ASSERT_TRUE(conn) << conn.error().display();
            ASSERT_TRUE(conn->exec(std::string("PRAGMA journal_mode = ") + mode));
            ASSERT_TRUE(conn->exec(current_schema_with_rows()));
            ASSERT_TRUE(set_user_version(*conn, 99));
        }
        // Lists the folder by name, so a log, shared memory or journal file left by the refused
        // opening would show up. It is compared with the list from before, not a fixed one,
        // because a mode such as PERSIST can leave its journal behind.
        auto names = [&] {
            std::set<std::string> out;
            for (const auto& e : std::filesystem::directory_iterator(dir.path()))
                out.insert(e.path().filename().string());
            return out;
        };
        const std::set<std::string> files_before = names();
        const std::string before = read_file(path);
        ASSERT_GE(before.size(), 100u);
        // Header bytes 18 and 19: 1 for a rollback journal, 2 for WAL.
        EXPECT_EQ(before[18], std::string(mode) == "WAL" ? 2 : 1);

        auto opened = open_catalogue(path);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().debug(), "UnsupportedDowngrade { found: 99, expected: 6 }");
        const std::string after = read_file(path);
        // Compared inside EXPECT_TRUE so that a failure prints the two header bytes and not the
        // whole binary content. The size check keeps the message from reading past a shortened
        // file.
        EXPECT_TRUE(after == before) << "the refused file changed; header bytes 18/19 now "
                                     << int(after.size() > 19 ? after[18] : -1) << "/"
                                     << int(after.size() > 19 ? after[19] : -1);
        EXPECT_EQ(names(), files_before);
    }
}

TEST(Migration, AVersionSixFileIsNeverRewrittenEvenWithATableMissing) {
    TempDir dir;
    const auto path = dir / "kestrovan.db";
    make_fixture(path, std::string(kSchemaSql) + "DROP TABLE transfers;", 6);
    const std::string before = read_file(path);
    {
        auto db = open_catalogue(path);
        ASSERT_TRUE(db) << db.error().display();
        (*db)->with_conn([](sqlite::Connection& conn) {
            // Opening says nothing about the missing table; the first query that needs it reports
            // it. Adding the table quietly would change the file, which the comparison at the end
            // rules out.
            auto n = count_table_rows(conn, CatalogueTable::Transfers);
            ASSERT_FALSE(n);
            EXPECT_EQ(n.error().kind, DbError::Kind::Sqlite);
            EXPECT_NE(n.error().display().find("no such table: transfers"), std::string::npos)
                << n.error().display();
            // The other tables still answer.
            EXPECT_EQ(*count_table_rows(conn, CatalogueTable::Transferred), 0);
        });
    }
    // Read after the block has released the catalogue, so that pages still in the log would have
    // been written back to the main file and would show up as a difference.
    EXPECT_EQ(read_file(path), before);
}

TEST(Migration, VersionZeroKeepsATableThatAlreadyExistsAsItIs) {
    TempDir dir;
    const auto path = dir / "kestrovan.db";
    make_fixture(path,
                 "CREATE TABLE devices (id TEXT, odd_column TEXT);"
                 "INSERT INTO devices VALUES ('x', 'kept');",
                 0);
    auto db = open_catalogue(path);
    ASSERT_TRUE(db) << db.error().display();
    (*db)->with_conn([](sqlite::Connection& conn) {
        // Both the extra column and its row have to be there. Had the table been dropped and
        // created again, the row would be gone even if the statement still prepared.
        auto st = conn.prepare("SELECT odd_column FROM devices");
        ASSERT_TRUE(st);
        ASSERT_TRUE(*st->step());
        EXPECT_EQ(*st->column_text(0), "kept");
        EXPECT_EQ(names_of(conn, "table"), kTables);
        EXPECT_EQ(*get_user_version(conn), 6);
    });
}

TEST(Migration, AResetKeepsTablesThatAreNotTheCatalogues) {
    TempDir dir;
    const auto path = dir / "kestrovan.db";
    // Version 2 leads to a reset, and "notes" is a table the catalogue does not know. Only its own
    // four tables may be dropped, so a table added by someone else stays.
    make_fixture(path, current_schema_with_rows() + "CREATE TABLE notes (t TEXT);", 2);
    auto db = open_catalogue(path);
    ASSERT_TRUE(db) << db.error().display();
    (*db)->with_conn([](sqlite::Connection& conn) {
        auto tables = names_of(conn, "table");
        EXPECT_TRUE(tables.count("notes"));
        EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM transferred"), 0);
    });
}

TEST(Migration, AFailedDropRollsBackAndLeavesTheLedgerInPlace) {
    TempDir dir;
    const auto path = dir / "kestrovan.db";
    // A table of another program that refers to `devices` makes the drop of
    // `devices` fail under enforced foreign keys.
    make_fixture(path,
                 current_schema_with_rows() +
                     "CREATE TABLE extra (d TEXT REFERENCES devices (id));"
                     "INSERT INTO extra VALUES ('dev');",
                 4);
    auto db = open_catalogue(path);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().kind, DbError::Kind::Sqlite);

    // Opened directly and not with open_catalogue, which would try the same migration again and
    // fail the same way.
    auto conn = sqlite::Connection::open(path.string(), SQLITE_OPEN_READWRITE, 1000);
    ASSERT_TRUE(conn);
    // The old version and the rows belong together. If the number had moved to 6 after a failed
    // drop, the next opening would keep a half-dropped catalogue as it is.
    EXPECT_EQ(*get_user_version(*conn), 4);
    EXPECT_EQ(scalar(*conn, "SELECT COUNT(*) FROM transferred"), 1);
    EXPECT_EQ(scalar(*conn, "SELECT COUNT(*) FROM devices"), 1);
}

TEST(Migration, UserVersionRoundTripsSignedValues) {
    TempDir dir;
    auto conn = sqlite::Connection::open((dir / "v.db").string(),
                                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1000);
    ASSERT_TRUE(conn);
    // A new file starts at 0, the same number that makes opening treat a catalogue as fresh.
    EXPECT_EQ(*get_user_version(*conn), 0);
    // The version is a signed 32-bit number in the file header, and these values include both ends
    // of its range. The lowest is written as a subtraction because the literal 2147483648 does not
    // fit an int, and the list needs all its values to have one type.
    for (std::int64_t v : {6, -1, 2147483647, -2147483647 - 1}) {
        ASSERT_TRUE(set_user_version(*conn, v));
        EXPECT_EQ(*get_user_version(*conn), v);
    }
}

TEST(Migration, RunningItTwiceChangesNothingTheSecondTime) {
    TempDir dir;
    const auto path = dir / "kestrovan.db";
    // The result is a temporary that is gone by the end of this statement, so the first catalogue
    // is released before its bytes are read.
    ASSERT_TRUE(open_catalogue(path));
    const std::string before = read_file(path);
    test::LogCapture logs;
    auto again = open_catalogue(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(logs.count("bootstrapping fresh database"), 0u);
    // Releases the second catalogue before the file is read, so that a write still waiting in the
    // log would reach the main file and fail the comparison.
    again->reset();
    EXPECT_EQ(read_file(path), before);
}

}  // namespace
}  // namespace kv
