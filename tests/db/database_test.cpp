/*
 * Runs open_catalogue and the Database lock against real files in temporary folders. The opening
 * tests look at the connection's settings, the folders made on the way, the paths and files that
 * are turned down, and several processes opening one new file together. The lock tests go through
 * with_conn, where an exception leaving the callback poisons the lock but a returned error does
 * not. The final test fixes the exact texts of DbError. No catalogue is shared between tests, so
 * their order does not matter.
 */
#include "db/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "core/panic.h"
#include "db/db_test_util.h"
#include "db/transfer_store.h"
#include "support/support.h"

namespace kv {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

std::string pragma_text(sqlite::Connection& c, const char* sql) {
    auto st = c.prepare(sql);
    EXPECT_TRUE(st);
    EXPECT_TRUE(*st->step());
    auto t = st->column_opt_text(0);
    if (t && *t) return **t;
    return std::to_string(*st->column_int64(0));
}

TEST(OpenCatalogue, SetsTheConnectionUpAsTheProgramKeepsIt) {
    test::Catalogue cat;
    cat.with([](sqlite::Connection& c) {
        EXPECT_EQ(pragma_text(c, "PRAGMA journal_mode"), "wal");
        EXPECT_EQ(pragma_text(c, "PRAGMA foreign_keys"), "1");
        EXPECT_EQ(pragma_text(c, "PRAGMA synchronous"), "1");  // NORMAL
        EXPECT_EQ(pragma_text(c, "PRAGMA busy_timeout"), "5000");
        // Serialized threading mode: the connection has its own mutex.
        EXPECT_NE(sqlite3_db_mutex(c.handle()), nullptr);
        // SQLite answers 0 for a writable database, 1 for a read-only one and -1 for an unknown
        // schema name, so comparing with 0 rules out both other answers.
        EXPECT_EQ(sqlite3_db_readonly(c.handle(), "main"), 0);
    });
    EXPECT_EQ(cat.db->path(), cat.path);
}

TEST(OpenCatalogue, ExtendedResultCodesAreReported) {
    test::Catalogue cat;
    cat.with([](sqlite::Connection& c) {
        // An asset without its device row.
        auto r = c.exec(
            "INSERT INTO assets (device_id, asset_guid, filename, bytes, created_at) "
            "VALUES ('nobody', 'g', 'f', 1, 1)");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, DbError::Kind::Sqlite);
        // The extended code is 787, which is the plain SQLITE_CONSTRAINT (19) plus 3 * 256.
        // Without extended codes the connection would report just 19, and a foreign key failure
        // would look like any other broken constraint.
        EXPECT_EQ(r.error().sqlite_code, SQLITE_CONSTRAINT_FOREIGNKEY);
        EXPECT_EQ(r.error().display(), "sqlite: FOREIGN KEY constraint failed");
    });
}

TEST(OpenCatalogue, CreatesTheMissingParentFoldersPrivately) {
    TempDir dir;
    const auto path = dir / "a" / "b" / "kestrovan.db";
    auto db = open_catalogue(path);
    ASSERT_TRUE(db) << db.error().display();
    EXPECT_TRUE(std::filesystem::exists(path));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries. Both new levels are checked,
    // since a private inner folder alone would still leave the outer one open to other users.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir / "a" / "b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(OpenCatalogue, AParentThatCannotBeCreatedIsAnIoError) {
    TempDir dir;
    write_file(dir / "plain-file", "x");
    // A regular file stands where a folder is needed, so making "sub" fails with ENOTDIR. The Io
    // kind tells this apart from a failure reported by SQLite.
    auto db = open_catalogue(dir / "plain-file" / "sub" / "kestrovan.db");
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().kind, DbError::Kind::Io);
    EXPECT_EQ(db.error().io.code, ENOTDIR);
    EXPECT_EQ(db.error().display(), "io: Not a directory (os error 20)");
}

TEST(OpenCatalogue, AFolderAtTheCataloguePathIsASqliteError) {
    TempDir dir;
    // The parent folder exists here, so there is nothing to create and the failure comes from
    // SQLite itself, hence the other error kind than in the test above.
    std::filesystem::create_directory(dir / "kestrovan.db");
    auto db = open_catalogue(dir / "kestrovan.db");
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().kind, DbError::Kind::Sqlite);
}

TEST(OpenCatalogue, AFileThatIsNotADatabaseIsRefusedAndLeftByteForByte) {
    // The third entry has the 15 characters of the SQLite header text, but a 1 byte where the real
    // header has its closing zero, so a check of the visible text alone would wrongly accept it.
    const std::vector<std::pair<const char*, std::string>> files = {
        {"short text", "hello\n"},
        {"long text", std::string(8192, 'k')},
        {"looks like a header", std::string("SQLite format 3") + std::string(200, '\x01')},
        {"binary", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(4096, '\0')},
    };
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        TempDir dir;
        const auto path = dir / "kestrovan.db";
        write_file(path, bytes);
        auto db = open_catalogue(path);
        ASSERT_FALSE(db);
        EXPECT_EQ(db.error().kind, DbError::Kind::Sqlite);
        // With a start position of 0, rfind can match only at the beginning, which makes this a
        // prefix test. The rest of the message is left to SQLite.
        EXPECT_EQ(db.error().display().rfind("sqlite: ", 0), 0u) << db.error().display();
        EXPECT_EQ(read_file(path), bytes);
        // The main file could stay equal while a log appears beside it, so the side file is
        // checked as well.
        EXPECT_FALSE(std::filesystem::exists(dir / "kestrovan.db-wal"));
    }
}

TEST(OpenCatalogue, ARelativeNameThatLooksLikeAUriIsAnOrdinaryFile) {
    TempDir dir;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto db = open_catalogue("file:kestrovan.db?mode=memory");
    // The working directory belongs to the whole process. It is put back before the first
    // assertion, because a failing ASSERT returns at once and would leave later tests in this
    // folder.
    std::filesystem::current_path(previous);
    ASSERT_TRUE(db) << db.error().display();
    db->reset();
    // If the name were parsed as a URI, mode=memory would give a database in memory and no file
    // with this literal name would exist.
    EXPECT_TRUE(std::filesystem::exists(dir / "file:kestrovan.db?mode=memory"));
}

// Starts of the program at the same moment (a launcher clicked twice) open a
// new catalogue together, before any of them knows which one stays. Each
// switches it to WAL, which takes the file's exclusive lock; SQLite answers
// the one that meets another doing so "database is locked" at once, without
// waiting. Every one of them opens it.
TEST(OpenCatalogue, ProcessesOpeningANewCatalogueAtOnceAllOpenIt) {
    constexpr int kRounds = 40;
    constexpr int kStarts = 4;
    int failed = 0;
    // Meeting the race depends on timing, so it is tried up to 40 times with 4 processes, 160
    // openings in all. The loop stops after the first round with a failure.
    for (int round = 0; round < kRounds && failed == 0; ++round) {
        TempDir dir;
        const auto path = dir / "kestrovan.db";
        // Reading from the pipe blocks until all write ends are closed. Each child closes its
        // inherited copy first, and the parent closes its own only after the last fork, so the
        // waiting reads end together. A child that kept its copy would hold itself and the others
        // back.
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        std::vector<pid_t> children;
        for (int n = 0; n < kStarts; ++n) {
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            // The child must not return into the test runner. It reports through its exit status,
            // and leaving by _exit runs no destructors, so the folder object it inherited is left
            // to the parent.
            if (child == 0) {
                ::close(gate[1]);
                char c;
                (void)!::read(gate[0], &c, 1);  // all at once, when the gate closes
                auto db = open_catalogue(path);
                if (!db) std::fprintf(stderr, "%s\n", db.error().debug().c_str());
                ::_exit(db ? 0 : 1);
            }
            children.push_back(child);
        }
        ::close(gate[0]);
        ::close(gate[1]);
        for (const pid_t child : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            // A child killed by a signal has no exit status to read, so it is counted as failed
            // too.
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
        }
    }
    EXPECT_EQ(failed, 0);
}

TEST(Database, AFatalErrorInsideTheLockPoisonsItForEveryLaterTaker) {
    test::Catalogue cat;
    // The exception has to reach the caller and also leave the flag set: a callback that died half
    // way may have left the connection in any state, so later takers are turned away.
    EXPECT_THROW(cat.db->with_conn([](sqlite::Connection&) { throw Panic("boom"); }), Panic);
    EXPECT_TRUE(cat.db->is_poisoned());
    try {
        cat.db->with_conn([](sqlite::Connection&) {});
        FAIL() << "a poisoned catalogue lock was taken";
    } catch (const Panic& p) {
        EXPECT_STREQ(p.what(), "database mutex poisoned");
    }
    // The operations that lock for themselves end the same way.
    try {
        (void)database_stats(*cat.db);
        FAIL() << "database_stats took a poisoned lock";
    } catch (const Panic& p) {
        EXPECT_STREQ(p.what(), "database mutex poisoned");
    }
    // From another thread too.
    std::string seen;
    // The exception is caught inside the thread, since one that leaves a thread's function ends
    // the process. The text is read after join, so there is no race on it, and it stays empty if
    // nothing was thrown.
    std::thread t([&] {
        try {
            cat.db->with_conn([](sqlite::Connection&) {});
        } catch (const Panic& p) {
            seen = p.what();
        }
    });
    t.join();
    EXPECT_EQ(seen, "database mutex poisoned");
}

TEST(Database, AnErrorValueDoesNotPoisonTheLock) {
    test::Catalogue cat;
    // The failed statement comes back as a value through with_conn. No exception leaves the
    // callback, so the lock is released normally and database_stats can take it afterwards.
    auto r = cat.with([](sqlite::Connection& c) { return c.exec("SELECT * FROM nowhere"); });
    EXPECT_FALSE(r);
    EXPECT_FALSE(cat.db->is_poisoned());
    EXPECT_TRUE(database_stats(*cat.db));
}

TEST(Database, ConcurrentOperationsAreSerializedByTheLock) {
    test::Catalogue cat;
    cat.exec("CREATE TABLE counter (n INTEGER); INSERT INTO counter VALUES (0);");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                cat.db->with_conn([](sqlite::Connection& c) {
                    // Read-modify-write in two statements: only the lock keeps
                    // increments from being lost.
                    auto st = c.prepare("SELECT n FROM counter");
                    // A failing ASSERT leaves this lambda but not the loop around it. The skipped
                    // increment then also shows in the final count.
                    ASSERT_TRUE(st && *st->step());
                    const auto n = *st->column_int64(0);
                    auto up = c.prepare("UPDATE counter SET n = ?");
                    ASSERT_TRUE(up && up->bind(1, n + 1) && up->run());
                });
            }
        });
    }
    for (auto& t : threads) t.join();
    cat.with([](sqlite::Connection& c) {
        auto st = c.prepare("SELECT n FROM counter");
        ASSERT_TRUE(st && *st->step());
        // 4 threads times 100 passes, starting from 0. If two passes both read 7 and both wrote 8,
        // the total would end below 400.
        EXPECT_EQ(*st->column_int64(0), 400);
    });
}

TEST(DbError, DisplayAndDebugTexts) {
    struct Case {
        DbError error;
        const char* display;
        const char* debug;
    };
    // The debug form depends on the code: 787 and 26 print as SqliteFailure with their number,
    // while the conversion and no-row codes have forms of their own without one. The display form
    // is the same "sqlite: " prefix plus message for all four.
    const std::vector<Case> cases = {
        {DbError::sqlite(787, "FOREIGN KEY constraint failed"),
         "sqlite: FOREIGN KEY constraint failed",
         "Sqlite(SqliteFailure { code: 787 }, \"FOREIGN KEY constraint failed\")"},
        {DbError::sqlite(26, "file is not a database"), "sqlite: file is not a database",
         "Sqlite(SqliteFailure { code: 26 }, \"file is not a database\")"},
        {DbError::sqlite(sqlite::kConversionErrorCode, "Invalid column type Integer at index: 8"),
         "sqlite: Invalid column type Integer at index: 8",
         "Sqlite(InvalidColumnType(\"Invalid column type Integer at index: 8\"))"},
        {DbError::sqlite(sqlite::kNoRowsCode, "query returned no rows"),
         "sqlite: query returned no rows", "Sqlite(QueryReturnedNoRows)"},
        {DbError::from_io(io_error_from_errno(ENOTDIR)), "io: Not a directory (os error 20)",
         "Io(Os { code: 20, message: \"Not a directory\" })"},
        {DbError::unsupported_downgrade(7, 6),
         "schema downgrade not supported: db at version 7, code expects <= 6",
         "UnsupportedDowngrade { found: 7, expected: 6 }"},
        {DbError::unsupported_downgrade(100, 6),
         "schema downgrade not supported: db at version 100, code expects <= 6",
         "UnsupportedDowngrade { found: 100, expected: 6 }"},
        {DbError::missing_row_after_write("asset"), "missing row after write: asset",
         "MissingRowAfterWrite(\"asset\")"},
        {DbError::missing_row_after_write("transferred"), "missing row after write: transferred",
         "MissingRowAfterWrite(\"transferred\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

}  // namespace
}  // namespace kv
