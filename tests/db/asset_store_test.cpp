/*
 * Exercises the asset and device queries against a real SQLite catalogue, from writing a row to
 * reading it back as a record or as JSON. Most tests go through a fixture that holds a catalogue
 * with one device already in it, because an asset row needs its device to exist. Queries return a
 * result that holds either a value or a DbError, and single-row lookups put an optional inside it,
 * so "no such row" and "the query failed" stay apart. Some rows are inserted with raw SQL to get
 * column values that upsert_asset() would not write.
 */
#include "db/asset_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/db_test_util.h"
#include "db/transfer_store.h"

namespace kv {
namespace {

using test::Catalogue;

// The device id matches the row the fixture inserts, so the result can be stored as it stands. The
// hashes, paths and fallback identifier stay unset, which the tests on absent values rely on.
NewAsset new_asset(std::string guid, std::string filename = "IMG_0001.HEIC",
                   std::int64_t bytes = 100, MediaType type = MediaType::Photo) {
    NewAsset a;
    a.device_id = "dev-1";
    a.asset_guid = std::move(guid);
    a.filename = std::move(filename);
    a.bytes = bytes;
    a.created_at = 1'700'000'000;
    a.media_type = type;
    return a;
}

// GoogleTest constructs a new fixture object for each test, so SetUp() runs again each time. It
// inserts "dev-1" first because the foreign key refuses assets of an unknown device.
struct AssetStore : ::testing::Test {
    Catalogue cat;
    void SetUp() override {
        cat.with(
            [](sqlite::Connection& c) { ASSERT_TRUE(upsert_device(c, "dev-1", "Phone", 10)); });
    }
};

TEST_F(AssetStore, UpsertingTheSameFileTwiceKeepsItsIdAndReplacesTheOtherColumns) {
    cat.with([](sqlite::Connection& c) {
        auto first = upsert_asset(c, new_asset("g1"));
        ASSERT_TRUE(first) << first.error().display();
        // Writing g2 in between means g1 is no longer the latest insert. An upsert that simply
        // reported the last inserted id would then return g2's id for the second write of g1.
        ASSERT_TRUE(upsert_asset(c, new_asset("g2")));

        NewAsset changed;
        changed.device_id = "dev-1";
        changed.asset_guid = "g1";
        changed.filename = "IMG_0001.JPG";
        changed.bytes = 999;
        changed.created_at = 42;
        changed.hash_fast = "fast";
        changed.hash_full = "full";
        changed.media_type = MediaType::Video;
        changed.relative_path = "DCIM/100APPLE";
        changed.device_guid = "uuid-2";
        changed.identifier_fallback = "fallback-2";
        auto second = upsert_asset(c, changed);
        ASSERT_TRUE(second) << second.error().display();

        const AssetRecord want{first->id, "dev-1",     "g1",   "IMG_0001.JPG",   999,
                               42,        "fast",      "full", MediaType::Video, "DCIM/100APPLE",
                               "uuid-2",  "fallback-2"};
        EXPECT_EQ(*second, want);
        // The first star opens the query result and the second the optional row inside it.
        EXPECT_EQ(**find_asset_by_guid(c, "dev-1", "g1"), want);
        // Two rows after three upserts show that the second write of g1 replaced its row and added
        // none.
        EXPECT_EQ(*count_device_assets(c, "dev-1"), 2);

        // Upserting back to absent optionals clears them.
        auto third = upsert_asset(c, new_asset("g1"));
        ASSERT_TRUE(third);
        EXPECT_EQ(third->id, first->id);
        // Absent values overwrite stored ones: "fast" from the second upsert must not survive a
        // third that carries no hash.
        EXPECT_EQ(third->hash_fast, std::nullopt);
        EXPECT_EQ(third->relative_path, std::nullopt);
    });
}

TEST_F(AssetStore, AMissingIdentifierFallbackIsStoredAsTheGuid) {
    cat.with([](sqlite::Connection& c) {
        auto a = upsert_asset(c, new_asset("guid-xyz"));
        ASSERT_TRUE(a);
        EXPECT_EQ(a->identifier_fallback, "guid-xyz");
        // The column is read directly here because find_asset_by_guid() also fills in the guid for
        // a stored NULL, which would hide a value that was never written.
        auto st = c.prepare("SELECT identifier_fallback FROM assets WHERE asset_guid = 'guid-xyz'");
        ASSERT_TRUE(st && *st->step());
        EXPECT_EQ(*st->column_opt_text(0), "guid-xyz");  // written, not only read back
    });
}

// The insert leaves identifier_fallback out, so the column holds NULL and the guid has to be
// supplied on reading.
TEST_F(AssetStore, AStoredNullFallbackReadsAsTheGuid) {
    cat.exec(
        "INSERT INTO assets (device_id, asset_guid, filename, bytes, created_at) "
        "VALUES ('dev-1', 'old', 'a.jpg', 1, 1)");
    cat.with([](sqlite::Connection& c) {
        EXPECT_EQ((*find_asset_by_guid(c, "dev-1", "old"))->identifier_fallback, "old");
    });
}

// Matching is case-sensitive and does not trim, so 'Photo' and ' photo' both fall to Unknown, just
// as NULL does. None of these is an error, unlike a value of another SQL type.
TEST_F(AssetStore, MediaTypeTextsOtherThanTheExactOnesReadAsUnknown) {
    cat.exec(
        "INSERT INTO assets (device_id, asset_guid, filename, bytes, created_at, media_type) "
        "VALUES ('dev-1', 'a', 'a', 1, 1, 'photo'), ('dev-1', 'b', 'b', 1, 1, 'video'), "
        "('dev-1', 'c', 'c', 1, 1, NULL), ('dev-1', 'd', 'd', 1, 1, 'Photo'), "
        "('dev-1', 'e', 'e', 1, 1, 'unknown'), ('dev-1', 'f', 'f', 1, 1, ' photo')");
    const std::pair<const char*, MediaType> want[] = {
        {"a", MediaType::Photo},   {"b", MediaType::Video},   {"c", MediaType::Unknown},
        {"d", MediaType::Unknown}, {"e", MediaType::Unknown}, {"f", MediaType::Unknown},
    };
    cat.with([&](sqlite::Connection& c) {
        for (const auto& [guid, type] : want)
            EXPECT_EQ((*find_asset_by_guid(c, "dev-1", guid))->media_type, type) << guid;
    });
}

TEST(AssetStoreTypes, AValueOfAnotherTypeInAColumnIsAnErrorNotAConversion) {
    // A catalogue at the current version whose `media_type` column was
    // declared without a type keeps a number as a number; the TEXT column of
    // the real schema keeps a blob as a blob.
    test::TempDir dir;
    const auto path = dir / "kestrovan.db";
    std::string schema(kSchemaSql);
    const std::string from = "    media_type TEXT,\n";
    // The search text must match the schema line exactly, spaces included. If that line changes,
    // find() returns npos and replace() throws std::out_of_range, so the test can't go on with an
    // unaltered schema.
    schema.replace(schema.find(from), from.size(), "    media_type,\n");
    test::make_fixture(path,
                       schema +
                           "INSERT INTO devices VALUES ('dev-1', 'Phone', 1);"
                           "INSERT INTO assets (device_id, asset_guid, filename, bytes, "
                           "created_at, media_type) VALUES ('dev-1', 'num', 'a', 1, 1, 5), "
                           "('dev-1', 'blob', 'b', 1, 1, X'70686F746F'), "
                           "('dev-1', 'textbytes', 'c', 'many', 1, 'photo'), "
                           "('dev-1', 'ok', 'd', 1, 1, 'photo');",
                       6);
    auto db = open_catalogue(path);
    ASSERT_TRUE(db) << db.error().display();
    (*db)->with_conn([](sqlite::Connection& c) {
        // The three rows hold a number and a blob in media_type, and in bytes a text that is no
        // number. Each lookup must fail with the conversion error; an empty optional would wrongly
        // say that the row doesn't exist.
        for (const char* guid : {"num", "blob", "textbytes"}) {
            SCOPED_TRACE(guid);
            auto a = find_asset_by_guid(c, "dev-1", guid);
            ASSERT_FALSE(a);
            EXPECT_EQ(a.error().kind, DbError::Kind::Sqlite);
            EXPECT_EQ(a.error().sqlite_code, sqlite::kConversionErrorCode);
        }
        // One unreadable row fails the whole listing instead of being skipped, while the good row
        // can still be fetched by itself.
        auto all = list_device_assets(c, "dev-1");
        ASSERT_FALSE(all);
        EXPECT_EQ(all.error().kind, DbError::Kind::Sqlite);
        EXPECT_EQ((*find_asset_by_guid(c, "dev-1", "ok"))->media_type, MediaType::Photo);
    });
}

TEST_F(AssetStore, AnAssetWithoutItsDeviceIsRefusedAndNothingIsWritten) {
    cat.with([](sqlite::Connection& c) {
        NewAsset a = new_asset("g1");
        a.device_id = "no-such-device";
        auto r = upsert_asset(c, a);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, DbError::Kind::Sqlite);
        // This is SQLite's extended result code, which tells a foreign key failure from other
        // constraint failures.
        EXPECT_EQ(r.error().sqlite_code, SQLITE_CONSTRAINT_FOREIGNKEY);
        EXPECT_EQ(r.error().display(), "sqlite: FOREIGN KEY constraint failed");
        EXPECT_EQ(*count_device_assets(c, "no-such-device"), 0);
    });
}

TEST_F(AssetStore, ADeviceWithAssetsCannotBeDeletedBeforeThem) {
    cat.with([](sqlite::Connection& c) {
        ASSERT_TRUE(upsert_asset(c, new_asset("g1")));
        auto r = delete_device(c, "dev-1");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().sqlite_code, SQLITE_CONSTRAINT_FOREIGNKEY);
        // The refused delete must leave the device row in place.
        ASSERT_TRUE(*get_device(c, "dev-1"));

        // Dependent rows go first: transfers, then assets, then the device. The refusal above is
        // what happens when the assets are still there.
        ASSERT_TRUE(delete_device_transfers(c, "dev-1"));
        ASSERT_TRUE(delete_device_assets(c, "dev-1"));
        ASSERT_TRUE(delete_device(c, "dev-1"));
        EXPECT_EQ(*get_device(c, "dev-1"), std::nullopt);
        EXPECT_EQ(*count_device_assets(c, "dev-1"), 0);
    });
}

TEST_F(AssetStore, DeletingOneDevicesAssetsLeavesTheOthers) {
    cat.with([](sqlite::Connection& c) {
        ASSERT_TRUE(upsert_device(c, "dev-2", "Camera", 20));
        ASSERT_TRUE(upsert_asset(c, new_asset("g1")));
        // Both devices use the guid "g1", so a delete that matched on the guid instead of the
        // device would take both rows.
        NewAsset other = new_asset("g1");
        other.device_id = "dev-2";
        ASSERT_TRUE(upsert_asset(c, other));
        ASSERT_TRUE(delete_device_assets(c, "dev-1"));
        EXPECT_EQ(*count_device_assets(c, "dev-1"), 0);
        EXPECT_EQ(*count_device_assets(c, "dev-2"), 1);
    });
}

TEST_F(AssetStore, DevicesAreUpsertedAndListedMostRecentlySeenFirst) {
    cat.with([](sqlite::Connection& c) {
        ASSERT_TRUE(upsert_device(c, "dev-2", "Camera", 30));
        ASSERT_TRUE(upsert_device(c, "dev-3", "Card", 20));
        // This updates the row from SetUp(), moving its time from 10 to 40. "dev-1" therefore has
        // to come first in the list, ahead of 30 and 20, and under its new name.
        ASSERT_TRUE(upsert_device(c, "dev-1", "Renamed phone", 40));
        auto rows = list_device_rows(c);
        ASSERT_TRUE(rows);
        const std::vector<DeviceRow> want = {
            {"dev-1", "Renamed phone", 40}, {"dev-2", "Camera", 30}, {"dev-3", "Card", 20}};
        EXPECT_EQ(*rows, want);
        EXPECT_EQ(**get_device(c, "dev-3"), (DeviceRow{"dev-3", "Card", 20}));
        // An unknown id is a successful query with an empty optional, not an error.
        auto missing = get_device(c, "nope");
        ASSERT_TRUE(missing);
        EXPECT_EQ(*missing, std::nullopt);
    });
}

TEST_F(AssetStore, AssetsAreListedByTimeWithAnOptionalLimit) {
    cat.with([](sqlite::Connection& c) {
        // The rows go in out of time order, so a listing in insertion order would fail.
        for (auto [guid, t] : {std::pair{"late", 300}, {"early", 100}, {"middle", 200}}) {
            NewAsset a = new_asset(guid);
            a.created_at = t;
            ASSERT_TRUE(upsert_asset(c, a));
        }
        auto guids = [](const std::vector<AssetRecord>& v) {
            std::vector<std::string> out;
            for (const auto& a : v) out.push_back(a.asset_guid);
            return out;
        };
        EXPECT_EQ(guids(*list_device_assets(c, "dev-1")),
                  (std::vector<std::string>{"early", "middle", "late"}));
        EXPECT_EQ(guids(*list_device_assets(c, "dev-1", 2)),
                  (std::vector<std::string>{"early", "middle"}));
        // A limit of 0 means no rows; it is not taken as "no limit".
        EXPECT_TRUE(list_device_assets(c, "dev-1", 0)->empty());
        EXPECT_TRUE(list_device_assets(c, "other")->empty());
    });
}

TEST_F(AssetStore, MediaCountsAndSummaryTreatZeroByteAndUnknownRowsAsThePartSays) {
    cat.exec(
        "INSERT INTO assets (device_id, asset_guid, filename, bytes, created_at, media_type) "
        "VALUES ('dev-1', 'p1', 'a', 10, 1, 'photo'), ('dev-1', 'p0', 'b', 0, 1, 'photo'), "
        "('dev-1', 'v1', 'c', 20, 1, 'video'), ('dev-1', 'u1', 'd', 30, 1, 'unknown'), "
        "('dev-1', 'n1', 'e', 40, 1, NULL), ('dev-1', 'x1', 'f', 50, 1, 'Photo')");
    cat.with([](sqlite::Connection& c) {
        // bytes > 0 and photo or video: p1, v1.
        EXPECT_EQ(*count_device_media(c, "dev-1"), 2);
        // NULL media type counts only in `count`; 'unknown' and 'Photo' in `other`.
        EXPECT_EQ(*sum_device_media(c, "dev-1"), (MediaSummary{2, 1, 2, 150, 6}));
    });
}

TEST_F(AssetStore, ADeviceWithoutAssetsSumsToZeros) {
    cat.with([](sqlite::Connection& c) {
        // SQL's SUM over no rows gives NULL, so the zeros have to be produced on purpose. A device
        // that was never stored gets the same answer as one without assets.
        EXPECT_EQ(*sum_device_media(c, "dev-1"), (MediaSummary{0, 0, 0, 0, 0}));
        EXPECT_EQ(*count_device_media(c, "dev-1"), 0);
        EXPECT_EQ(*sum_device_media(c, "never-seen"), (MediaSummary{0, 0, 0, 0, 0}));
    });
}

TEST_F(AssetStore, AnAssetThatCannotBeReadBackIsMissingRowAfterWrite) {
    // The trigger removes the row as soon as it is inserted, so the write itself succeeds and only
    // the step that fetches the stored record finds nothing.
    cat.exec(
        "CREATE TRIGGER vanish AFTER INSERT ON assets BEGIN "
        "DELETE FROM assets WHERE id = NEW.id; END;");
    cat.with([](sqlite::Connection& c) {
        auto r = upsert_asset(c, new_asset("g1"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, DbError::Kind::MissingRowAfterWrite);
        EXPECT_EQ(r.error().display(), "missing row after write: asset");
    });
}

TEST_F(AssetStore, HostileTextsGoInAndComeBackAsData) {
    // The quote and bracket would close a literal in SQL built by joining strings, and the rest
    // would then run as a statement of its own. The same text serves as device id, name, guid,
    // filename and path, so several parameters of both upserts are covered.
    const std::string evil = "x'); DROP TABLE transferred; --";
    cat.with([&](sqlite::Connection& c) {
        ASSERT_TRUE(upsert_device(c, evil, evil, 1));
        NewAsset a = new_asset(evil, evil);
        a.device_id = evil;
        a.relative_path = evil;
        auto stored = upsert_asset(c, a);
        ASSERT_TRUE(stored) << stored.error().display();
        EXPECT_EQ(stored->filename, evil);
        EXPECT_EQ(stored->relative_path, evil);
        EXPECT_EQ((*get_device(c, evil))->name, evil);
        EXPECT_EQ(*count_device_assets(c, evil), 1);
        // Counting rows in all four tables shows that they still exist, including the one named in
        // the text.
        for (auto t : {CatalogueTable::Devices, CatalogueTable::Assets, CatalogueTable::Transfers,
                       CatalogueTable::Transferred})
            EXPECT_TRUE(count_table_rows(c, t));
    });
}

TEST(AssetRecordJson, KeysInColumnOrderWithNullsForAbsentValues) {
    AssetRecord a;
    a.id = 7;
    a.device_id = "dev";
    a.asset_guid = "g";
    a.filename = "IMG.HEIC";
    a.bytes = 12;
    a.created_at = -3;
    a.media_type = MediaType::Unknown;
    a.identifier_fallback = "g";
    // Comparing the dumped text and not parsed values pins the key order too. An unknown media
    // type is written as the text "unknown", while absent optionals become null and keep their
    // keys.
    EXPECT_EQ(asset_record_json(a).dump(),
              R"({"id":7,"device_id":"dev","asset_guid":"g","filename":"IMG.HEIC","bytes":12,)"
              R"("created_at":-3,"hash_fast":null,"hash_full":null,"media_type":"unknown",)"
              R"("relative_path":null,"device_guid":null,"identifier_fallback":"g"})");
    // With the optionals filled in, the keys must keep the same positions, and only the values
    // change.
    a.hash_fast = "f";
    a.hash_full = "h";
    a.media_type = MediaType::Video;
    a.relative_path = "DCIM";
    a.device_guid = "u";
    EXPECT_EQ(asset_record_json(a).dump(),
              R"({"id":7,"device_id":"dev","asset_guid":"g","filename":"IMG.HEIC","bytes":12,)"
              R"("created_at":-3,"hash_fast":"f","hash_full":"h","media_type":"video",)"
              R"("relative_path":"DCIM","device_guid":"u","identifier_fallback":"g"})");
}

}  // namespace
}  // namespace kv
