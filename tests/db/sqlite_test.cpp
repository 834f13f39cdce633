/*
 * Exercises the connection and statement wrapper against real SQLite files: typed reads and binds,
 * batches, error codes, the count of prepared statements and the observer. Most tests open their
 * own file in a temporary directory, run statements on it and read columns of the row a statement
 * stands on. Failures come back as values holding a kind, an SQLite code and a display text, so a
 * result is tested before its value is used.
 */
#include "db/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/support.h"

namespace kv::sqlite {
namespace {

// The directory must outlive the connection, since the file lies in it. The tests declare the
// directory first, and locals are destroyed in reverse order.
Connection open_temp(const test::TempDir& dir) {
    auto c =
        Connection::open((dir / "t.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1000);
    EXPECT_TRUE(c) << c.error().display();
    return std::move(*c);
}

TEST(Sqlite, ColumnReadsRefuseAValueOfAnotherType) {
    test::TempDir dir;
    auto c = open_temp(dir);
    // Untyped columns keep each value's own storage class.
    ASSERT_TRUE(
        c.exec("CREATE TABLE v (x);"
               "INSERT INTO v VALUES (42), ('text'), (NULL), (1.5), (X'6869');"));
    auto st = c.prepare("SELECT x, typeof(x) FROM v ORDER BY rowid");
    ASSERT_TRUE(st);

    struct Expect {
        const char* type;
        bool int_ok, text_ok, opt_int_ok, opt_text_ok;
    };
    // Nothing is converted: 1.5 is not cut to an integer and the blob is not read as text. NULL
    // passes the optional reads and fails the plain ones.
    const Expect rows[] = {
        {"integer", true, false, true, false}, {"text", false, true, false, true},
        {"null", false, false, true, true},    {"real", false, false, false, false},
        {"blob", false, false, false, false},
    };
    for (const auto& e : rows) {
        SCOPED_TRACE(e.type);
        ASSERT_TRUE(*st->step());
        EXPECT_EQ(*st->column_text(1), e.type);
        EXPECT_EQ(bool(st->column_int64(0)), e.int_ok);
        EXPECT_EQ(bool(st->column_text(0)), e.text_ok);
        EXPECT_EQ(bool(st->column_opt_int64(0)), e.opt_int_ok);
        EXPECT_EQ(bool(st->column_opt_text(0)), e.opt_text_ok);
        if (!e.int_ok) {
            auto err = st->column_int64(0).error();
            EXPECT_EQ(err.kind, DbError::Kind::Sqlite);
            EXPECT_EQ(err.sqlite_code, kConversionErrorCode);
            EXPECT_NE(err.display().find("Invalid column type"), std::string::npos);
            EXPECT_NE(err.display().find("name: x"), std::string::npos) << err.display();
        }
    }
    EXPECT_FALSE(*st->step());
}

TEST(Sqlite, OptionalReadsGiveNoneForNullAndTheValueOtherwise) {
    test::TempDir dir;
    auto c = open_temp(dir);
    auto st = c.prepare("SELECT NULL, 7, 'seven', ''");
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(*st->column_opt_int64(0), std::nullopt);
    EXPECT_EQ(*st->column_opt_text(0), std::nullopt);
    EXPECT_EQ(*st->column_opt_int64(1), 7);
    EXPECT_EQ(*st->column_opt_text(2), "seven");
    EXPECT_EQ(*st->column_opt_text(3), "");  // an empty text is not NULL
}

TEST(Sqlite, BindsKeepTheirTypesAndBytes) {
    test::TempDir dir;
    auto c = open_temp(dir);
    ASSERT_TRUE(c.exec("CREATE TABLE b (x)"));
    auto ins = c.prepare("INSERT INTO b VALUES (?)");
    ASSERT_TRUE(ins);
    // The length is given because a plain C string would end at the zero byte and keep just one
    // character.
    const std::string with_nul("a\0b", 3);
    // The cases include the smallest 64-bit integer, written as a subtraction because
    // 9223372036854775808 alone does not fit a signed 64-bit type, and a view with a null data
    // pointer, which must be stored as empty text and not as NULL.
    const std::vector<std::function<Expected<void, DbError>(Statement&)>> binds = {
        [](Statement& s) { return s.bind(1, std::int64_t{-9223372036854775807 - 1}); },
        [](Statement& s) { return s.bind(1, std::string_view()); },
        [&](Statement& s) { return s.bind(1, with_nul); },
        [](Statement& s) { return s.bind(1, std::optional<std::string>{}); },
        [](Statement& s) { return s.bind(1, std::optional<std::int64_t>{5}); },
        [](Statement& s) { return s.bind(1, "x'); DROP TABLE b; --"); },
    };
    for (const auto& bind : binds) {
        ASSERT_TRUE(bind(*ins));
        ASSERT_TRUE(ins->run());
        // SQLite wants a stepped statement reset before new values are bound to it.
        ASSERT_TRUE(ins->reset());
    }
    auto st = c.prepare("SELECT typeof(x), x FROM b ORDER BY rowid");
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(*st->column_int64(1), -9223372036854775807 - 1);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(*st->column_text(0), "text");
    EXPECT_EQ(*st->column_text(1), "");
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(*st->column_text(1), with_nul);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(*st->column_text(0), "null");
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(*st->column_int64(1), 5);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(*st->column_text(1), "x'); DROP TABLE b; --");
}

TEST(Sqlite, ABatchRunsEachStatementAndStopsAtTheFirstFailure) {
    test::TempDir dir;
    auto c = open_temp(dir);
    // Without a transaction in the text, each statement stands by itself: 1 is kept, the insert
    // into missing fails, and 3 is never tried, so the count is 1.
    auto r = c.exec(
        "CREATE TABLE a (x);\n"
        "-- a comment between statements\n"
        "INSERT INTO a VALUES (1);\n"
        "INSERT INTO missing VALUES (2);\n"
        "INSERT INTO a VALUES (3);\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DbError::Kind::Sqlite);
    EXPECT_EQ(r.error().sqlite_code, SQLITE_ERROR);
    EXPECT_EQ(r.error().display(), "sqlite: no such table: missing");
    auto st = c.prepare("SELECT COUNT(*) FROM a");
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(*st->column_int64(0), 1);  // the first insert stays committed
}

TEST(Sqlite, StepFailuresCarryExtendedCodes) {
    test::TempDir dir;
    auto c = open_temp(dir);
    ASSERT_TRUE(c.exec("CREATE TABLE u (x UNIQUE NOT NULL); INSERT INTO u VALUES (1);"));
    struct Case {
        const char* sql;
        int code;
    };
    // An extended code holds the primary one in its low byte: UNIQUE is 19 + 8 * 256 = 2067 and
    // NOT NULL is 19 + 5 * 256 = 1299. The primary code 19 could not tell them apart.
    for (const auto& k : {Case{"INSERT INTO u VALUES (1)", SQLITE_CONSTRAINT_UNIQUE},
                          Case{"INSERT INTO u VALUES (NULL)", SQLITE_CONSTRAINT_NOTNULL}}) {
        SCOPED_TRACE(k.sql);
        auto st = c.prepare(k.sql);
        ASSERT_TRUE(st);
        auto r = st->run();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().sqlite_code, k.code);
    }
    auto bad = c.prepare("SELEKT 1");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().display().find("syntax error"), std::string::npos);
}

TEST(Sqlite, TheConnectionCountsEveryStatementItPrepares) {
    test::TempDir dir;
    auto c = open_temp(dir);
    // Measured as a difference, so statements prepared while opening do not matter. The trailing
    // comment holds no statement and adds nothing: the difference is 2, then 3.
    const auto start = c.statements_prepared();
    ASSERT_TRUE(c.exec("CREATE TABLE n (x); INSERT INTO n VALUES (1); -- trailing comment"));
    EXPECT_EQ(c.statements_prepared() - start, 2u);
    ASSERT_TRUE(c.prepare("SELECT 1"));
    EXPECT_EQ(c.statements_prepared() - start, 3u);
}

TEST(Sqlite, TheStatementObserverSeesBoundValues) {
    test::TempDir dir;
    auto c = open_temp(dir);
    std::vector<std::string> seen;
    // The observer gets the text with the bound values filled in, and the quote in "it's" is
    // doubled to keep the SQL literal valid.
    c.set_statement_observer([&](const std::string& sql) { seen.push_back(sql); });
    auto st = c.prepare("SELECT ?, ?");
    ASSERT_TRUE(st && st->bind(1, std::int64_t{3}) && st->bind(2, "it's"));
    ASSERT_TRUE(st->run());
    // Moving the connection keeps the observer working.
    Connection moved = std::move(c);
    ASSERT_TRUE(moved.exec("SELECT 2"));
    // An empty function turns the reports off, so SELECT 3 is missing and two entries remain.
    moved.set_statement_observer({});
    ASSERT_TRUE(moved.exec("SELECT 3"));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "SELECT 3, 'it''s'");
    EXPECT_EQ(seen[1], "SELECT 2");
}

TEST(Sqlite, OpeningAMissingFileWithoutCreateFails) {
    test::TempDir dir;
    auto c = Connection::open((dir / "absent.db").string(), SQLITE_OPEN_READWRITE, 1000);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, DbError::Kind::Sqlite);
    // The mask keeps the primary code, as an extended one may carry more detail in the higher
    // bits.
    EXPECT_EQ(c.error().sqlite_code & 0xff, SQLITE_CANTOPEN);
    EXPECT_FALSE(std::filesystem::exists(dir / "absent.db"));
}

TEST(Sqlite, APathWithANulCharacterIsRefused) {
    // The length 11 counts the zero byte: 6 characters before it, then itself, then 4. Passed on
    // as a C string, the path would end early and name /tmp/a.
    auto c = Connection::open(std::string("/tmp/a\0b.db", 11),
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1000);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, DbError::Kind::Sqlite);
}

}  // namespace
}  // namespace kv::sqlite
