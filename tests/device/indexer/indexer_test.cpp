/*
 * Pins how a device listing becomes catalogue rows. Two pure functions are checked first: one
 * builds the path key that identifies an asset within its device, the other a fast hash from
 * device, size, time and name. The remaining cases run index_device_assets against a fresh test
 * catalogue, then compare the returned counters with the stored rows, the log or the error. A run
 * writes the device row before its assets, and a file whose key is already stored updates that row
 * instead of adding one. Triggers force failures partway, to show what an interrupted run leaves
 * behind.
 */
#include "device/indexer/indexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/panic.h"
#include "db/asset_store.h"
#include "db/db_test_util.h"
#include "support/support.h"

namespace kv {
namespace {

TEST(AssetPathKey, JoinsTheNormalisedFolderAndTheTrimmedName) {
    struct Case {
        std::string name;
        std::optional<std::string> rel;
        std::string key;
    };
    // Runs of slashes or backslashes collapse to one '/', but a trailing one stays:
    // "DCIM//100APPLE//" gives "dcim/100apple/", a different key from "dcim/100apple". A blank
    // folder drops the '|' as well, and a blank name becomes "untitled".
    const std::vector<Case> cases = {
        {" IMG_0001.JPG ", "DCIM\\100APPLE", "dcim/100apple|IMG_0001.JPG"},
        {"IMG_0001.JPG", "DCIM//100APPLE//", "dcim/100apple/|IMG_0001.JPG"},
        {"IMG_0001.JPG", "DCIM\\\\\\100APPLE", "dcim/100apple|IMG_0001.JPG"},
        {"IMG_0001.JPG", "", "IMG_0001.JPG"},
        {"IMG_0001.JPG", "   ", "IMG_0001.JPG"},
        {"IMG_0001.JPG", std::nullopt, "IMG_0001.JPG"},
        {"  ", "DCIM", "dcim|untitled"},
        {"", std::nullopt, "untitled"},
        // Unicode white space is trimmed; only A-Z are folded.
        {"\xE3\x80\x80IMG_1.HEIC\xC2\xA0", " DCIM/ÉTÉ ", "dcim/ÉtÉ|IMG_1.HEIC"},
        {"Img_1.jpg", "/DCIM/", "/dcim/|Img_1.jpg"},
    };
    for (const auto& c : cases) {
        const auto rel = c.rel ? std::optional<std::string_view>(*c.rel) : std::nullopt;
        EXPECT_EQ(asset_path_key(c.name, rel), c.key)
            << "[" << c.name << "] [" << c.rel.value_or("-") << "]";
    }
}

TEST(AssetFastHash, JoinsTheNormalisedDeviceSizeTimeAndName) {
    struct Case {
        std::int64_t bytes;
        std::int64_t modified;
        std::string name;
        std::string device;
        std::string hash;
    };
    // A '|' inside the device id turns into '-', so the only one left is the separator. Size, time
    // and name are joined by plain dashes, hence the double dash for the negative time -86400.
    // Unlike the path key, a blank name stays empty here, and the name is lower-cased, though only
    // in A-Z.
    const std::vector<Case> cases = {
        {2048, 100, "IMG_0001.JPG", " Phone|A ", "phone-a|2048-100-img_0001.jpg"},
        {2048, 100, "IMG_0001.JPG", "  ", "unknown-device|2048-100-img_0001.jpg"},
        {1, -86400, "a.jpg", "vol:1A2B", "vol:1a2b|1--86400-a.jpg"},
        {5, 0, "  ", "dev", "dev|5-0-"},
        {7, 9, " Été.JPG ", "MTP:USB#VID_05AC|X", "mtp:usb#vid_05ac-x|7-9-Été.jpg"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(asset_fast_hash(c.bytes, c.modified, c.name, c.device), c.hash) << c.device;
}

DeviceInfo device(const std::string& id = "00008030-ABC", const std::string& name = "iPhone") {
    DeviceInfo d;
    d.id = id;
    d.name = name;
    return d;
}

RemoteAsset file(const std::string& name, const std::string& rel, std::int64_t bytes,
                 MediaType type = MediaType::Photo, std::int64_t modified = 1'700'000'000) {
    RemoteAsset a;
    a.filename = name;
    a.relative_path = rel;
    // Without a folder the bare name is used, which avoids a leading slash.
    a.remote_path = rel.empty() ? name : rel + "/" + name;
    a.bytes = bytes;
    a.modified_at = modified;
    a.media_type = type;
    return a;
}

std::vector<AssetRecord> rows(test::Catalogue& cat, const std::string& device_id) {
    return cat.with([&](sqlite::Connection& c) { return *list_device_assets(c, device_id); });
}

TEST(IndexDeviceAssets, AnEmptyListingWritesOnlyTheDeviceRow) {
    test::Catalogue cat;
    // The last argument is the time of the run; it comes back as the third column of the device
    // row.
    const auto r = index_device_assets(*cat.db, device(), {}, 1234);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, IndexResult{});
    cat.with([](sqlite::Connection& c) {
        EXPECT_EQ(*get_device(c, "00008030-ABC"), (DeviceRow{"00008030-ABC", "iPhone", 1234}));
    });
    EXPECT_TRUE(rows(cat, "00008030-ABC").empty());
}

TEST(IndexDeviceAssets, TheSameListingTwiceInsertsThenUpdatesKeepingRowIds) {
    test::Catalogue cat;
    const std::vector<RemoteAsset> listing = {
        file("IMG_0001.HEIC", "DCIM/100APPLE", 1000),
        file("IMG_0002.MOV", "DCIM/100APPLE", 5000, MediaType::Video),
        file("IMG_0003.JPG", "DCIM/101APPLE", 2000),
    };
    const auto first = index_device_assets(*cat.db, device(), listing, 10);
    ASSERT_TRUE(first);
    // The counters are positional: total, inserted, updated, skipped, then inserted photos and
    // videos, then updated photos and videos. Here two photos and one video are new.
    EXPECT_EQ(*first, (IndexResult{3, 3, 0, 0, 2, 1, 0, 0}));
    const auto before = rows(cat, "00008030-ABC");

    const auto second =
        index_device_assets(*cat.db, device("00008030-ABC", "Renamed"), listing, 20);
    ASSERT_TRUE(second);
    // The same three files now count as updates, 2 photos and 1 video, with nothing inserted.
    EXPECT_EQ(*second, (IndexResult{3, 0, 3, 0, 0, 0, 2, 1}));
    // The new device name and time 20 reach only the device row; the asset rows read the same as
    // after the first run.
    EXPECT_EQ(rows(cat, "00008030-ABC"), before);
    cat.with([](sqlite::Connection& c) {
        EXPECT_EQ(*get_device(c, "00008030-ABC"), (DeviceRow{"00008030-ABC", "Renamed", 20}));
    });
}

TEST(IndexDeviceAssets, WritesTheIdentityColumnsOfEachFile) {
    test::Catalogue cat;
    ASSERT_TRUE(index_device_assets(
        *cat.db, device(" Phone|A "),
        {file(" IMG_0001.JPG ", "DCIM\\100APPLE", 2048, MediaType::Photo, 100)}, 5));
    // The device id is stored untouched, so the lookup needs the same spaces and '|'. Only the
    // hash uses the normalised form.
    const auto stored = rows(cat, " Phone|A ");
    ASSERT_EQ(stored.size(), 1u);
    const AssetRecord& a = stored[0];
    EXPECT_EQ(a.device_id, " Phone|A ");
    EXPECT_EQ(a.asset_guid, "dcim/100apple|IMG_0001.JPG");
    EXPECT_EQ(a.identifier_fallback, "dcim/100apple|IMG_0001.JPG");
    EXPECT_EQ(a.filename, " IMG_0001.JPG ");
    EXPECT_EQ(a.bytes, 2048);
    // This is the file's own modification time, not the time of the run, which was 5.
    EXPECT_EQ(a.created_at, 100);
    EXPECT_EQ(a.hash_fast, "phone-a|2048-100-img_0001.jpg");
    // Indexing leaves the full hash empty; only the fast one is computed from the listing.
    EXPECT_EQ(a.hash_full, std::nullopt);
    EXPECT_EQ(a.media_type, MediaType::Photo);
    EXPECT_EQ(a.relative_path, "DCIM\\100APPLE");
    EXPECT_EQ(a.device_guid, std::nullopt);
}

TEST(IndexDeviceAssets, FilesWithoutBytesOrOfUnknownTypeAreSkipped) {
    test::Catalogue cat;
    const auto r = index_device_assets(
        *cat.db, device(),
        {file("EMPTY.JPG", "DCIM", 0), file("NEG.JPG", "DCIM", -1),
         file("NOTES.TXT", "DCIM", 10, MediaType::Unknown), file("OK.JPG", "DCIM", 10)},
        1);
    ASSERT_TRUE(r);
    // Skipped files stay out of the total: four are listed, three are skipped (zero bytes,
    // negative bytes, unknown type) and the total is 1.
    EXPECT_EQ(*r, (IndexResult{1, 1, 0, 3, 1, 0, 0, 0}));
    const auto stored = rows(cat, "00008030-ABC");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].filename, "OK.JPG");
}

TEST(IndexDeviceAssets, FolderCaseIsFoldedButFileNameCaseIsKept) {
    test::Catalogue cat;
    const auto r = index_device_assets(
        *cat.db, device(),
        {file("IMG_1.JPG", "DCIM/100APPLE", 10), file("IMG_1.JPG", "dcim/100apple", 11),
         file("img_1.jpg", "DCIM/100APPLE", 12, MediaType::Video)},
        1);
    ASSERT_TRUE(r);
    // The second shares the first's row; the third, whose name differs in
    // case, gets its own.
    EXPECT_EQ(*r, (IndexResult{3, 2, 1, 0, 1, 1, 1, 0}));
    // The total above counts accepted files, not rows: three files gave two inserts and one
    // update, so two rows remain.
    const auto stored = rows(cat, "00008030-ABC");
    ASSERT_EQ(stored.size(), 2u);
    std::vector<std::string> guids;
    for (const auto& a : stored) guids.push_back(a.asset_guid);
    // Sorting makes the check independent of the query's row order. Upper case sorts before lower
    // case, so the IMG key comes first.
    std::sort(guids.begin(), guids.end());
    EXPECT_EQ(guids,
              (std::vector<std::string>{"dcim/100apple|IMG_1.JPG", "dcim/100apple|img_1.jpg"}));
    for (const auto& a : stored)
        if (a.asset_guid == "dcim/100apple|IMG_1.JPG") {
            // The later file wins the shared row: its size 11 replaces 10, and its folder spelling
            // is stored as listed although the key is folded.
            EXPECT_EQ(a.bytes, 11);
            EXPECT_EQ(a.relative_path, "dcim/100apple");
        }
}

TEST(IndexDeviceAssets, AStoredFullHashSurvivesWhileTheOtherColumnsTakeNewValues) {
    test::Catalogue cat;
    ASSERT_TRUE(
        index_device_assets(*cat.db, device(), {file("IMG_1.JPG", "DCIM/100APPLE", 10)}, 1));
    // Set by SQL because indexing does not fill this column itself.
    cat.exec(
        "UPDATE assets SET hash_full = 'b3:cafe' WHERE asset_guid = 'dcim/100apple|IMG_1.JPG'");
    const auto id = rows(cat, "00008030-ABC").at(0).id;

    // The folder differs only in case, so the key is the same and the run updates the existing
    // row; size, type and time all change to show which columns follow.
    ASSERT_TRUE(index_device_assets(
        *cat.db, device(), {file("IMG_1.JPG", "dcim/100APPLE", 99, MediaType::Video, 42)}, 2));
    const auto stored = rows(cat, "00008030-ABC");
    ASSERT_EQ(stored.size(), 1u);
    const AssetRecord& a = stored[0];
    EXPECT_EQ(a.id, id);
    EXPECT_EQ(a.hash_full, "b3:cafe");
    // The fast hash is recomputed from the new size 99 and time 42.
    EXPECT_EQ(a.hash_fast, "00008030-abc|99-42-img_1.jpg");
    EXPECT_EQ(a.bytes, 99);
    EXPECT_EQ(a.created_at, 42);
    EXPECT_EQ(a.media_type, MediaType::Video);
    EXPECT_EQ(a.relative_path, "dcim/100APPLE");
}

TEST(IndexDeviceAssets, AFailingStatementEndsTheRunAndEarlierRowsStay) {
    test::Catalogue cat;
    // ABORT undoes only the failing statement, so A and B survive unless the run itself rolls them
    // back. C comes after the failure and must not be written.
    cat.exec(
        "CREATE TRIGGER refuse_bad BEFORE INSERT ON assets WHEN NEW.filename = 'BAD.JPG' "
        "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
    test::LogCapture logs;
    const auto r = index_device_assets(*cat.db, device(),
                                       {file("A.JPG", "DCIM", 1), file("B.JPG", "DCIM", 2),
                                        file("BAD.JPG", "DCIM", 3), file("C.JPG", "DCIM", 4)},
                                       1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DbError::Kind::Sqlite);
    EXPECT_EQ(r.error().display(), "sqlite: refused by test");
    std::vector<std::string> names;
    for (const auto& a : rows(cat, "00008030-ABC")) names.push_back(a.filename);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"A.JPG", "B.JPG"}));
    // The summary is logged only by a run that reaches its end.
    EXPECT_EQ(logs.count("asset indexer complete"), 0u);
    // The lock was released: the catalogue still answers.
    EXPECT_FALSE(cat.db->is_poisoned());
    EXPECT_TRUE(index_device_assets(*cat.db, device(), {}, 2));
}

TEST(IndexDeviceAssets, AFailedDeviceUpsertTouchesNoAsset) {
    test::Catalogue cat;
    // The device row is written first, so refusing it must stop the run before the otherwise valid
    // A.JPG is stored.
    cat.exec(
        "CREATE TRIGGER refuse_devices BEFORE INSERT ON devices "
        "BEGIN SELECT RAISE(ABORT, 'no devices'); END;");
    const auto r = index_device_assets(*cat.db, device(), {file("A.JPG", "DCIM", 1)}, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "sqlite: no devices");
    cat.with([](sqlite::Connection& c) { EXPECT_EQ(*count_device_assets(c, "00008030-ABC"), 0); });
}

TEST(IndexDeviceAssets, LogsOneSummaryLineWithItsTenFieldsInOrder) {
    test::Catalogue cat;
    test::LogCapture logs;
    ASSERT_TRUE(
        index_device_assets(*cat.db, device("dev-1", "Pixel"),
                            {file("A.JPG", "DCIM", 1), file("B.MP4", "DCIM", 2, MediaType::Video),
                             file("C.TXT", "DCIM", 3, MediaType::Unknown)},
                            1));
    const auto lines = logs.with_message("asset indexer complete");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Info);
    EXPECT_EQ(lines[0].target, "kestrovan_lib::device::indexer");
    // A vector of pairs keeps the order of the fields, which a map would lose. That order differs
    // from the JSON: the photo and video counts directly follow their sum, and skipped comes last.
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& fl : lines[0].fields) fields.emplace_back(fl.name, fl.value);
    EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{
                          {"device", "dev-1"},
                          {"device_name", "Pixel"},
                          {"total", "2"},
                          {"inserted", "2"},
                          {"inserted_photos", "1"},
                          {"inserted_videos", "1"},
                          {"updated", "0"},
                          {"updated_photos", "0"},
                          {"updated_videos", "0"},
                          {"skipped", "1"},
                      }));
}

TEST(IndexDeviceAssets, APoisonedCatalogueLockIsAFatalError) {
    test::Catalogue cat;
    // Throwing while the connection is held poisons the catalogue lock. The panic still reaches
    // the caller, so it is expected here as well.
    EXPECT_THROW(cat.with([](sqlite::Connection&) { throw Panic("holder died"); }), Panic);
    // The catch is written out because the message is checked too, and a panic is expected rather
    // than an error result.
    try {
        (void)index_device_assets(*cat.db, device(), {}, 1);
        FAIL() << "no panic";
    } catch (const Panic& p) {
        EXPECT_STREQ(p.what(), "database mutex poisoned");
    }
}

TEST(IndexResult, JsonKeysInTheirOrder) {
    // Comparing the dumped text, not parsed values, pins the key order. The numbers agree with
    // each other: 5 inserted and 3 updated make 8, 4 and 1 make 5, 2 and 1 make 3, with the
    // skipped file outside the total.
    EXPECT_EQ(index_result_json(IndexResult{8, 5, 3, 1, 4, 1, 2, 1}).dump(),
              "{\"total\":8,\"inserted\":5,\"updated\":3,\"skipped\":1,\"insertedPhotos\":4,"
              "\"insertedVideos\":1,\"updatedPhotos\":2,\"updatedVideos\":1}");
}

}  // namespace
}  // namespace kv
