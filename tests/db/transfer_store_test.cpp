/*
 * Checks reading, counting and deleting of transfer records, and the statistics over the whole
 * catalogue. The fixture seeds devices and assets, tests add transfer rows by raw SQL, and the
 * store functions then run on the connection that cat.with lends to a lambda. Raw SQL can write
 * statuses, flags and types that the mapping to TransferRow has to handle or refuse. The
 * statistics tests start from a bare catalogue instead and pass the database itself to
 * database_stats.
 */
#include "db/transfer_store.h"

#include <gtest/gtest.h>

#include <numeric>

#include "db/asset_store.h"
#include "db/db_test_util.h"
#include "db/ledger_store.h"

namespace kv {
namespace {

using test::Catalogue;
using test::StatementLog;

// Two devices with three assets each (ids 1-3 on dev-a, 4-6 on dev-b).
struct TransferStore : ::testing::Test {
    Catalogue cat;
    void SetUp() override {
        // The assets get the ids 1 to 6 in the order written, and the tests below use those
        // numbers directly, so a new asset belongs at the end.
        cat.exec(
            "INSERT INTO devices VALUES ('dev-a', 'A', 1), ('dev-b', 'B', 2);"
            "INSERT INTO assets (device_id, asset_guid, filename, bytes, created_at) VALUES "
            "('dev-a', 'a1', 'f', 1, 1), ('dev-a', 'a2', 'f', 1, 1), ('dev-a', 'a3', 'f', 1, 1),"
            "('dev-b', 'b1', 'f', 1, 1), ('dev-b', 'b2', 'f', 1, 1), ('dev-b', 'b3', 'f', 1, 1);");
    }
};

TEST_F(TransferStore, RowsAreReadByPositionWithStatusAndVerifiedMapped) {
    // An unknown status such as done is no error but reads as Pending, and the flag 2 counts as
    // true. Record ids equal asset ids here, while the result is keyed by asset id.
    cat.exec(
        "INSERT INTO transfers (id, asset_id, started_at, completed_at, status, attempts, error, "
        "dest_path, verified) VALUES "
        "(1, 1, 10, 20, 'verified', 1, NULL, '2024/05/a.jpg', 1),"
        "(2, 2, NULL, NULL, 'done', 3, 'boom', NULL, 2),"
        "(3, 3, 5, NULL, 'skipped', 0, NULL, NULL, 0),"
        "(4, 4, NULL, NULL, 'transferring', 0, NULL, NULL, 0),"
        "(5, 5, NULL, NULL, 'failed', 2, 'gone', NULL, 0),"
        "(6, 6, NULL, NULL, 'Verified', 0, NULL, NULL, -1);");
    cat.with([](sqlite::Connection& c) {
        auto rows = transfers_for_assets(c, {1, 2, 3, 4, 5, 6});
        ASSERT_TRUE(rows) << rows.error().display();
        ASSERT_EQ(rows->size(), 6u);
        EXPECT_EQ(rows->at(1), (TransferRow{1, 1, 10, 20, TransferStatus::Verified, 1, std::nullopt,
                                            "2024/05/a.jpg", true}));
        EXPECT_EQ(rows->at(2),
                  (TransferRow{2, 2, std::nullopt, std::nullopt, TransferStatus::Pending, 3, "boom",
                               std::nullopt, true}));
        EXPECT_EQ(rows->at(3).status, TransferStatus::Skipped);
        EXPECT_FALSE(rows->at(3).verified);
        EXPECT_EQ(rows->at(4).status, TransferStatus::Transferring);
        EXPECT_EQ(rows->at(5).status, TransferStatus::Failed);
        EXPECT_EQ(rows->at(6).status, TransferStatus::Pending);  // texts are exact
        EXPECT_TRUE(rows->at(6).verified);                       // any value but 0
    });
}

TEST_F(TransferStore, IdsAreSortedAndDeDuplicatedBeforeTheyAreAsked) {
    cat.with([](sqlite::Connection& c) {
        StatementLog log(c);
        ASSERT_TRUE(transfers_for_assets(c, {5, 3, 5, 1}));
        ASSERT_EQ(log.count(), 1u);
        EXPECT_NE(log.statements()[0].find("WHERE asset_id IN (1,3,5)"), std::string::npos)
            << log.statements()[0];
    });
}

TEST_F(TransferStore, IdsAreAskedInChunksOf900) {
    cat.with([](sqlite::Connection& c) {
        struct Case {
            std::size_t distinct;
            std::size_t statements;
        };
        // The number of statements is the distinct ids divided by 900, rounded up: 901 needs 2,
        // and 2700 exactly 3 with no empty one after. No ids at all means no statement, so the SQL
        // never gets an empty list.
        for (const auto& k : {Case{0, 0}, Case{900, 1}, Case{901, 2}, Case{2700, 3}}) {
            SCOPED_TRACE(k.distinct);
            std::vector<std::int64_t> ids(k.distinct);
            std::iota(ids.begin(), ids.end(), 1);
            ids.insert(ids.end(), ids.begin(), ids.end());  // every id twice
            const auto before = c.statements_prepared();
            auto rows = transfers_for_assets(c, ids);
            ASSERT_TRUE(rows);
            EXPECT_TRUE(rows->empty());
            EXPECT_EQ(c.statements_prepared() - before, k.statements);
        }
    });
}

TEST_F(TransferStore, TheRowReadLastForAnAssetWins) {
    cat.exec(
        "INSERT INTO transfers (id, asset_id, status) VALUES (10, 2, 'failed'), "
        "(11, 2, 'verified'), (12, 3, 'pending');");
    cat.with([](sqlite::Connection& c) {
        // Asset 2 has the records 10 and 11 and the map has room for one, so 11 wins. Asset 999
        // has no record and gets no entry, so the size is 2 and callers must expect absent keys.
        auto rows = transfers_for_assets(c, {2, 3, 999});
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->size(), 2u);
        EXPECT_EQ(rows->at(2).id, 11);
        EXPECT_EQ(rows->at(3).id, 12);
    });
}

TEST_F(TransferStore, StatsCountPerDeviceOrOverTheWholeTable) {
    // For dev-a, of the two verified rows just the one with its flag set counts, both failed rows
    // count whatever their flag, one is skipped, and done counts nowhere even with the flag set,
    // giving 1, 2, 1. With dev-b's 1, 0, 1 the whole table makes 2, 2, 2.
    cat.exec(
        "INSERT INTO transfers (asset_id, status, verified) VALUES "
        "(1, 'verified', 1), (1, 'verified', 0), (2, 'failed', 0), (2, 'failed', 1),"
        "(3, 'skipped', 0), (3, 'done', 1), (4, 'verified', 1), (5, 'skipped', 0);");
    cat.with([](sqlite::Connection& c) {
        EXPECT_EQ(*transfer_stats(c, "dev-a"), (TransferStats{1, 2, 1}));
        EXPECT_EQ(*transfer_stats(c, "dev-b"), (TransferStats{1, 0, 1}));
        EXPECT_EQ(*transfer_stats(c, std::nullopt), (TransferStats{2, 2, 2}));
        EXPECT_EQ(*transfer_stats(c, "no-such-device"), (TransferStats{0, 0, 0}));
    });
}

TEST_F(TransferStore, AnEmptyTableGivesZerosNotErrors) {
    cat.with([](sqlite::Connection& c) {
        EXPECT_EQ(*transfer_stats(c, "dev-a"), (TransferStats{0, 0, 0}));
        EXPECT_EQ(*transfer_stats(c, std::nullopt), (TransferStats{0, 0, 0}));
        EXPECT_TRUE(transfers_for_assets(c, {1, 2})->empty());
    });
}

TEST_F(TransferStore, DeletingADevicesRecordsLeavesOtherDevicesRecords) {
    cat.exec("INSERT INTO transfers (asset_id) VALUES (1), (2), (4), (6);");
    cat.with([](sqlite::Connection& c) {
        // Transfers go first, then assets, then the device, so no row is left pointing at one that
        // is gone. Assets 1 and 2 lose their records; those of 4 and 6 on dev-b make the 2 that
        // remain.
        ASSERT_TRUE(delete_device_transfers(c, "dev-a"));
        EXPECT_EQ(*count_table_rows(c, CatalogueTable::Transfers), 2);
        EXPECT_EQ(transfers_for_assets(c, {1, 2, 4, 6})->size(), 2u);
        // Now the device's assets and the device itself can go.
        ASSERT_TRUE(delete_device_assets(c, "dev-a"));
        ASSERT_TRUE(delete_device(c, "dev-a"));
    });
}

TEST_F(TransferStore, AStoredValueOfAnotherTypeIsAnError) {
    // SQLite stores the text although the column is read as a number, so the mismatch shows on
    // reading. One such row fails the whole call; it is not skipped or read as 0.
    cat.exec("INSERT INTO transfers (asset_id, attempts) VALUES (1, 'several');");
    cat.with([](sqlite::Connection& c) {
        auto rows = transfers_for_assets(c, {1});
        ASSERT_FALSE(rows);
        EXPECT_EQ(rows.error().sqlite_code, sqlite::kConversionErrorCode);
    });
}

TEST(DatabaseStats, ANewCatalogueAnswersVersionSixAndZeros) {
    Catalogue cat;
    auto s = database_stats(*cat.db);
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(*s, (DatabaseStats{6, 0, 0, 0, 0}));
    EXPECT_EQ(database_stats_json(*s).dump(),
              R"({"user_version":6,"devices":0,"assets":0,"transfers":0,"transferred":0})");
}

TEST(DatabaseStats, CountsEveryTable) {
    Catalogue cat;
    cat.exec(
        "INSERT INTO devices VALUES ('d', 'D', 1), ('e', 'E', 2);"
        "INSERT INTO assets (device_id, asset_guid, filename, bytes, created_at) VALUES "
        "('d', 'g1', 'f', 1, 1), ('d', 'g2', 'f', 1, 1), ('e', 'g1', 'f', 1, 1);"
        "INSERT INTO transfers (asset_id) VALUES (1);");
    cat.with([](sqlite::Connection& c) {
        NewLedgerRow r;
        r.dest_root = "/d";
        r.device_key = "k";
        // The fingerprint alone sets the four rows apart.
        for (int i = 0; i < 4; ++i) {
            r.fingerprint = std::to_string(i);
            ASSERT_TRUE(insert_transferred(c, r));
        }
    });
    auto s = database_stats(*cat.db);
    ASSERT_TRUE(s);
    // After the version, the counts 2, 3, 1 and 4 all differ, so two swapped fields would show.
    EXPECT_EQ(*s, (DatabaseStats{6, 2, 3, 1, 4}));
    EXPECT_EQ(database_stats_json(*s).dump(),
              R"({"user_version":6,"devices":2,"assets":3,"transfers":1,"transferred":4})");
}

TEST(DatabaseStats, TheFirstFailureIsAnsweredAndTheLockReleased) {
    Catalogue cat;
    cat.exec("DROP TABLE transfers;");
    auto s = database_stats(*cat.db);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().display().find("no such table: transfers"), std::string::npos);
    EXPECT_FALSE(cat.db->is_poisoned());
    // Borrowing the connection again shows that the failed call gave it back, and the devices
    // table still answers.
    cat.with(
        [](sqlite::Connection& c) { EXPECT_EQ(*count_table_rows(c, CatalogueTable::Devices), 0); });
}

}  // namespace
}  // namespace kv
