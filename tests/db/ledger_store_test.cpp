/*
 * Checks the ledger of transferred files: how a name and size become a fingerprint, and how rows
 * are written, looked up and counted by destination root, device key and fingerprint. The tests
 * build rows with ledger_row, store them with insert_transferred and ask for them again through
 * the single and the batch lookups. Statements are recorded where the chunking of a batch matters.
 * Further tests cover failures, odd column values and reopening the file.
 */
#include "db/ledger_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "db/db_test_util.h"
#include "db/transfer_store.h"
#include "device/model/types.h"

namespace kv {
namespace {

using test::Catalogue;
using test::StatementLog;

// The default destination and device for rows built by ledger_row. A test that passes its own root
// or key is checking that such rows stay apart from these.
constexpr const char* kRoot = "/home/u/Pictures";
constexpr const char* kKey = "00008110-001A";

// Fills the required columns and leaves the optional ones, such as relative_path and device_id,
// unset, so a test that needs them sets them on the result. The fingerprint comes from the same
// function the ledger's callers use, so "IMG_1.JPG" with 100 bytes is stored under
// "img_1.jpg|100".
NewLedgerRow ledger_row(std::string filename, std::int64_t bytes, std::string root = kRoot,
                        std::string key = kKey) {
    NewLedgerRow r;
    r.dest_root = std::move(root);
    r.device_key = std::move(key);
    // This has to come before the next line, which moves the name away and leaves nothing
    // dependable to build the fingerprint from.
    r.fingerprint = ledger_fingerprint(filename, bytes);
    r.filename = std::move(filename);
    r.bytes = bytes;
    r.transferred_at = 1'700'000'000;
    return r;
}

// The number of fingerprints in the IN list of a recorded membership query.
std::size_t in_list_size(const std::string& sql) {
    // Counts the commas between "IN (" and the last closing parenthesis and adds one, so a list of
    // two values has one comma and gives 2. Recorded statements have their values expanded, so
    // this holds only for fingerprints without commas and for queries in which the list comes
    // last.
    const auto open = sql.find("IN (");
    if (open == std::string::npos) return 0;
    const auto close = sql.rfind(')');
    return static_cast<std::size_t>(std::count(sql.begin() + static_cast<std::ptrdiff_t>(open),
                                               sql.begin() + static_cast<std::ptrdiff_t>(close),
                                               ',')) +
           1;
}

TEST(LedgerFingerprint, NameLowerCasedByFullUnicodeMappingThenBytes) {
    struct Case {
        const char* name;
        std::int64_t bytes;
        const char* want;
    };
    const Case cases[] = {
        {"IMG_0001.HEIC", 2345678, "img_0001.heic|2345678"},
        {"img_0001.heic", 2345678, "img_0001.heic|2345678"},  // differs only in case: same
        {"Img_0001.Heic", 2345678, "img_0001.heic|2345678"},
        {"\xC4\xB0MG.HEIC", 10, "i\xCC\x87mg.heic|10"},                 // İ
        {"\xCE\xA3\xCE\x91\xCE\xA3", 5, "\xCF\x83\xCE\xB1\xCF\x82|5"},  // ΣΑΣ -> σας (final sigma)
        {"\xCE\xA3\xCE\x91\xCE\xA3.JPG", 5,
         "\xCF\x83\xCE\xB1\xCF\x83.jpg|5"},  // not final before .JPG
        {"STRA\xC3\x9F"
         "E.MOV",
         7,
         "stra\xC3\x9F"
         "e.mov|7"},  // ß stays
        {"EMPTY.JPG", 0, "empty.jpg|0"},
        {"NEG.JPG", -12, "neg.jpg|-12"},
        {"", 3, "|3"},
        {"A|B.JPG", 1, "a|b.jpg|1"},
    };
    for (const auto& c : cases) EXPECT_EQ(ledger_fingerprint(c.name, c.bytes), c.want) << c.name;
    // One text is the start of the other, "img.jpg|1" and "img.jpg|10", so a comparison by prefix
    // would confuse the two sizes.
    EXPECT_NE(ledger_fingerprint("IMG.JPG", 1), ledger_fingerprint("IMG.JPG", 10));
}

TEST(LedgerFingerprint, CollectedInInputOrderFromDeviceListings) {
    std::vector<RemoteAsset> listing(3);
    listing[0].filename = "B.JPG";
    listing[0].bytes = 2;
    listing[1].filename = "A.JPG";
    listing[1].bytes = 1;
    listing[2].filename = "B.JPG";
    listing[2].bytes = 2;
    // The repeated B.JPG stays in the list twice. Entry i of the result belongs to entry i of the
    // listing, which removing duplicates or sorting would break.
    const std::vector<std::string> want = {"b.jpg|2", "a.jpg|1", "b.jpg|2"};
    EXPECT_EQ(collect_fingerprints(listing), want);

    // The same function takes values, pointers and reference wrappers, so a selection from a
    // listing can be passed without copying the assets.
    std::vector<const RemoteAsset*> pointers = {&listing[0], &listing[1], &listing[2]};
    EXPECT_EQ(collect_fingerprints(pointers), want);
    std::vector<std::reference_wrapper<const RemoteAsset>> refs(listing.begin(), listing.end());
    EXPECT_EQ(collect_fingerprints(refs), want);
    EXPECT_TRUE(collect_fingerprints(std::vector<RemoteAsset>{}).empty());
}

TEST(Ledger, InsertingATripleAgainKeepsItsIdAndReplacesTheOtherColumns) {
    Catalogue cat;
    cat.with([](sqlite::Connection& c) {
        auto first = insert_transferred(c, ledger_row("IMG_1.JPG", 100));
        ASSERT_TRUE(first) << first.error().display();
        // This second row takes the next id. If the later write deleted the first row and inserted
        // a new one, the new row would get an id above this one and the comparison with first->id
        // would fail.
        ASSERT_TRUE(insert_transferred(c, ledger_row("IMG_2.JPG", 100)));

        NewLedgerRow again = ledger_row("img_1.jpg", 100);  // same fingerprint
        again.relative_path = "2024/05/IMG_1.JPG";
        again.hash_full = std::string(64, 'a');
        again.device_id = "udid";
        again.device_name = "Phone";
        again.transferred_at = 1'800'000'000;
        auto second = insert_transferred(c, again);
        ASSERT_TRUE(second) << second.error().display();

        // Only the id and the triple of root, key and fingerprint remain from the first write.
        // Even the filename follows the second one, "img_1.jpg" in place of "IMG_1.JPG".
        const LedgerRow want{
            first->id,           kRoot,           kKey,   "img_1.jpg|100", "img_1.jpg",  100,
            again.relative_path, again.hash_full, "udid", "Phone",         1'800'000'000};
        EXPECT_EQ(*second, want);
        // The outer dereference takes the value out of the result, the inner one takes the row out
        // of the optional, which is empty when no row matches.
        EXPECT_EQ(**get_transferred(c, kRoot, kKey, "img_1.jpg|100"), want);
        EXPECT_EQ(*count_transferred(c, kRoot, kKey), 2);
    });
}

TEST(Ledger, TheSameFileInTwoDestinationsGivesTwoRowsCountedApart) {
    Catalogue cat;
    cat.with([](sqlite::Connection& c) {
        ASSERT_TRUE(insert_transferred(c, ledger_row("IMG_1.JPG", 1, "/a")));
        ASSERT_TRUE(insert_transferred(c, ledger_row("IMG_1.JPG", 1, "/b")));
        ASSERT_TRUE(insert_transferred(c, ledger_row("IMG_2.JPG", 1, "/b")));
        ASSERT_TRUE(insert_transferred(c, ledger_row("IMG_2.JPG", 1, "/b", "other-device")));
        EXPECT_EQ(*count_transferred(c, "/a", kKey), 1);
        // Three rows have the root "/b", but one of them belongs to another device, so the count
        // for this key is 2.
        EXPECT_EQ(*count_transferred(c, "/b", kKey), 2);
        EXPECT_EQ(*count_transferred(c, "/b", "other-device"), 1);
        EXPECT_EQ(*count_transferred(c, "/c", kKey), 0);
        EXPECT_TRUE(*is_transferred(c, "/a", kKey, "img_1.jpg|1"));
        EXPECT_FALSE(*is_transferred(c, "/a", kKey, "img_2.jpg|1"));
        // Keys are exact texts: another case of the root is another folder.
        EXPECT_FALSE(*is_transferred(c, "/A", kKey, "img_1.jpg|1"));
    });
}

TEST(Ledger, AllFingerprintsOfADestinationAndDeviceComeInOneStatement) {
    Catalogue cat;
    cat.with([](sqlite::Connection& c) {
        ASSERT_TRUE(insert_transferred(c, ledger_row("IMG_1.JPG", 1, "/b")));
        ASSERT_TRUE(insert_transferred(c, ledger_row("IMG_2.JPG", 2, "/b")));
        ASSERT_TRUE(insert_transferred(c, ledger_row("IMG_3.JPG", 3, "/a")));
        ASSERT_TRUE(insert_transferred(c, ledger_row("IMG_4.JPG", 4, "/b", "other-device")));
        // Both the root and the device have to match: IMG_3 is left out for its root and IMG_4 for
        // its device.
        EXPECT_EQ(*transferred_fingerprints(c, "/b", kKey),
                  (std::unordered_set<std::string>{"img_1.jpg|1", "img_2.jpg|2"}));
        EXPECT_TRUE(transferred_fingerprints(c, "/B", kKey)->empty());
        EXPECT_TRUE(transferred_fingerprints(c, "/b", "nobody")->empty());
    });
}

TEST(Ledger, LookupsAreExactSoCallersMustLowerCaseFirst) {
    Catalogue cat;
    cat.with([](sqlite::Connection& c) {
        ASSERT_TRUE(insert_transferred(c, ledger_row("IMG_0001.JPG", 1234)));
        EXPECT_TRUE(*is_transferred(c, kRoot, kKey, "img_0001.jpg|1234"));
        EXPECT_FALSE(*is_transferred(c, kRoot, kKey, "IMG_0001.JPG|1234"));
        EXPECT_TRUE(find_transferred_fingerprints(c, kRoot, kKey, {"IMG_0001.JPG|1234"})->empty());
        // A missing row is a successful result holding an empty optional, not an error, so callers
        // have two things to check.
        EXPECT_EQ(*get_transferred(c, kRoot, kKey, "IMG_0001.JPG|1234"), std::nullopt);
    });
}

TEST(Ledger, AnEmptyLedgerAnswersFalseNotAnError) {
    Catalogue cat;
    cat.with([](sqlite::Connection& c) {
        auto r = is_transferred(c, kRoot, kKey, "x|1");
        // The result itself tells whether the query worked, and the value inside is the answer.
        // Testing only the result would read "not transferred" as true.
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r);
        EXPECT_EQ(*count_transferred(c, kRoot, kKey), 0);
    });
}

TEST(Ledger, MembershipIsAskedInChunksOfAtMost898) {
    Catalogue cat;
    cat.with([](sqlite::Connection& c) {
        // One transaction around the 600 inserts, as otherwise each would be committed on its own.
        ASSERT_TRUE(c.exec("BEGIN"));
        for (int i = 0; i < 1800; i += 3)
            ASSERT_TRUE(insert_transferred(c, ledger_row("F" + std::to_string(i), i)));
        ASSERT_TRUE(c.exec("COMMIT"));

        struct Case {
            std::size_t n;
            std::vector<std::size_t> chunks;
        };
        // The sizes sit on the edges: nothing, one, a full chunk, one more than a full chunk, and
        // 1800 = 898 + 898 + 4. An empty input must send no statement at all.
        for (const auto& k : {Case{0, {}}, Case{1, {1}}, Case{898, {898}}, Case{899, {898, 1}},
                              Case{1800, {898, 898, 4}}}) {
            SCOPED_TRACE(k.n);
            std::vector<std::string> fps;
            for (std::size_t i = 0; i < k.n; ++i)
                fps.push_back(ledger_fingerprint("F" + std::to_string(i), std::int64_t(i)));
            // The counter is read after the inserts, and the log is attached only now, so both see
            // nothing but the lookup. The log detaches itself at the end of each pass, which gives
            // the next case an empty one.
            const auto prepared = c.statements_prepared();
            StatementLog log(c);
            auto found = find_transferred_fingerprints(c, kRoot, kKey, fps);
            ASSERT_TRUE(found) << found.error().display();
            EXPECT_EQ(c.statements_prepared() - prepared, k.chunks.size());
            std::vector<std::size_t> sizes;
            for (const auto& sql : log.statements()) sizes.push_back(in_list_size(sql));
            EXPECT_EQ(sizes, k.chunks);
            // Stored are the multiples of 3, so the hits below n are n / 3 rounded up: 1 for n =
            // 1, 300 for both 898 and 899, and 600 for 1800.
            EXPECT_EQ(found->size(), (k.n + 2) / 3);
        }
    });
}

TEST(Ledger, MembershipAnswersWhatOneLookupPerFingerprintWould) {
    Catalogue cat;
    cat.with([](sqlite::Connection& c) {
        ASSERT_TRUE(c.exec("BEGIN"));
        for (int i = 0; i < 2000; i += 2)
            ASSERT_TRUE(insert_transferred(c, ledger_row("IMG_" + std::to_string(i), i)));
        // Rows of other folders and devices must not answer.
        for (int i = 1; i < 2000; i += 2) {
            ASSERT_TRUE(insert_transferred(c, ledger_row("IMG_" + std::to_string(i), i, "/other")));
            ASSERT_TRUE(
                insert_transferred(c, ledger_row("IMG_" + std::to_string(i), i, kRoot, "dev2")));
        }
        ASSERT_TRUE(c.exec("COMMIT"));

        std::vector<std::string> fps;
        for (int i = 0; i < 2000; ++i)
            fps.push_back(ledger_fingerprint("IMG_" + std::to_string(i), i));
        // Multiples of 5 from 0 to 1495, so each index lies within the first 2000 entries.
        for (int i = 0; i < 300; ++i)
            fps.push_back(fps[static_cast<std::size_t>(i * 5)]);  // repeats
        fps.push_back("img_0|1");                                 // right name, wrong size
        fps.push_back("");
        // With 2302 entries the chunks are 898, 898 and 506. After the reversal "img_0|0" is at
        // position 301 and again at 2301, so the first and the last chunk both find it and the
        // merged answer must still hold it once.
        std::reverse(fps.begin(), fps.end());

        auto found = find_transferred_fingerprints(c, kRoot, kKey, fps);
        ASSERT_TRUE(found);
        std::unordered_set<std::string> one_by_one;
        for (const auto& fp : fps)
            if (*is_transferred(c, kRoot, kKey, fp)) one_by_one.insert(fp);
        EXPECT_EQ(*found, one_by_one);
        // The 1000 even numbers stored under the default root and key. This fixed number catches
        // the case where the batch and the single lookup are wrong in the same way.
        EXPECT_EQ(found->size(), 1000u);
    });
}

TEST(Ledger, RepeatedFingerprintsAreBoundEachTimeAndAnsweredOnce) {
    Catalogue cat;
    cat.with([](sqlite::Connection& c) {
        ASSERT_TRUE(insert_transferred(c, ledger_row("A.JPG", 1)));
        const std::vector<std::string> fps = {"a.jpg|1", "a.jpg|1", "b.jpg|1", "a.jpg|1"};
        StatementLog log(c);
        auto found = find_transferred_fingerprints(c, kRoot, kKey, fps);
        ASSERT_TRUE(found);
        EXPECT_EQ(*found, (std::unordered_set<std::string>{"a.jpg|1"}));
        // The count is asserted before the first entry is used, which would not exist if nothing
        // had been recorded. All four values are in the list although only two differ; duplicates
        // disappear in the returned set.
        ASSERT_EQ(log.count(), 1u);
        EXPECT_EQ(in_list_size(log.statements()[0]), 4u);
    });
}

TEST(Ledger, AFailureInAnyChunkAnswersTheFailure) {
    Catalogue cat;
    cat.with([](sqlite::Connection& c) {
        ASSERT_TRUE(insert_transferred(c, ledger_row("A.JPG", 1)));
        ASSERT_TRUE(c.exec("DROP TABLE transferred"));
        // 1000 entries need two chunks. The caller must get the error and not a partial or empty
        // set, which would read as "not transferred yet".
        std::vector<std::string> fps(1000, "a.jpg|1");
        auto found = find_transferred_fingerprints(c, kRoot, kKey, fps);
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().kind, DbError::Kind::Sqlite);
        EXPECT_NE(found.error().display().find("no such table: transferred"), std::string::npos);
    });
}

TEST(Ledger, ARowThatCannotBeReadBackIsMissingRowAfterWrite) {
    Catalogue cat;
    // The insert itself succeeds and the trigger removes the row straight after, so it is the
    // reading back that finds nothing. That is why the error is MissingRowAfterWrite and not a
    // SQLite one.
    cat.exec(
        "CREATE TRIGGER vanish AFTER INSERT ON transferred BEGIN "
        "DELETE FROM transferred WHERE id = NEW.id; END;");
    cat.with([](sqlite::Connection& c) {
        auto r = insert_transferred(c, ledger_row("A.JPG", 1));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, DbError::Kind::MissingRowAfterWrite);
        EXPECT_EQ(r.error().display(), "missing row after write: transferred");
    });
}

TEST(Ledger, AHostileFileNameGoesInAndComesBackAsData) {
    Catalogue cat;
    // The quote and parenthesis would end a value and start a new statement if the text were
    // pasted into the SQL. It is used for the root, the key and the names alike, so each of them
    // has to be bound.
    const std::string evil = "x'); DROP TABLE transferred; --";
    cat.with([&](sqlite::Connection& c) {
        NewLedgerRow row = ledger_row(evil, 5, evil, evil);
        row.relative_path = evil;
        row.device_id = evil;
        row.device_name = evil;
        auto stored = insert_transferred(c, row);
        ASSERT_TRUE(stored) << stored.error().display();
        EXPECT_EQ(stored->filename, evil);
        EXPECT_EQ(stored->device_name, evil);
        // The fingerprint lower-cases the whole name, so the SQL words in it change too, while the
        // stored filename keeps its capitals.
        const std::string fp = "x'); drop table transferred; --|5";
        EXPECT_EQ(stored->fingerprint, fp);
        EXPECT_TRUE(*is_transferred(c, evil, evil, fp));
        EXPECT_EQ(*find_transferred_fingerprints(c, evil, evil, {fp, "nope"}),
                  (std::unordered_set<std::string>{fp}));
        EXPECT_EQ(*count_table_rows(c, CatalogueTable::Transferred), 1);
        // The ledger row was accepted with a device_id that has no row in devices, so a ledger
        // entry does not need its device to be in the catalogue.
        EXPECT_EQ(*count_table_rows(c, CatalogueTable::Devices), 0);
    });
}

TEST(Ledger, AValueOfAnotherTypeInALedgerColumnIsAnError) {
    // A current-version catalogue whose ledger columns allow NULL (a file of
    // another build); the real schema's INTEGER column keeps a non-numeric
    // text as text.
    test::TempDir dir;
    const auto path = dir / "kestrovan.db";
    std::string schema(kSchemaSql);
    const std::string from =
        "    filename TEXT NOT NULL,\n    bytes INTEGER NOT NULL,\n    relative_path TEXT,\n    "
        "hash_full";
    // The text has to match the schema to the last space. If the schema's layout changes, this
    // stops the test here, before replace is called with a position that does not exist.
    ASSERT_NE(schema.find(from), std::string::npos);
    schema.replace(
        schema.find(from), from.size(),
        "    filename TEXT,\n    bytes INTEGER NOT NULL,\n    relative_path TEXT,\n    hash_full");
    // Version 6 makes opening keep the file as it is. With a lower version the catalogue would be
    // rebuilt and these rows would be gone.
    test::make_fixture(path,
                       schema +
                           "INSERT INTO transferred (dest_root, device_key, fingerprint, "
                           "filename, bytes, transferred_at) VALUES "
                           "('/r', 'k', 'null-name|1', NULL, 1, 1), "
                           "('/r', 'k', 'text-bytes|1', 'a', 'lots', 1), "
                           "('/r', 'k', 'text-time|1', 'a', 1, 'yesterday'), "
                           "('/r', 'k', 'good|1', 'GOOD', 1, 1);",
                       6);
    auto db = open_catalogue(path);
    ASSERT_TRUE(db) << db.error().display();
    (*db)->with_conn([](sqlite::Connection& c) {
        // Each of the three rows has one value that does not fit its column: a NULL name, a text
        // size and a text time. Reading the row fails as a whole instead of filling in a default.
        for (const char* fp : {"null-name|1", "text-bytes|1", "text-time|1"}) {
            SCOPED_TRACE(fp);
            auto r = get_transferred(c, "/r", "k", fp);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, DbError::Kind::Sqlite);
            EXPECT_EQ(r.error().sqlite_code, sqlite::kConversionErrorCode);
            // Membership does not read those columns and still answers.
            EXPECT_TRUE(*is_transferred(c, "/r", "k", fp));
        }
        // One bad row does not affect its neighbours, since a lookup reads just the row it asks
        // for.
        EXPECT_EQ((*get_transferred(c, "/r", "k", "good|1"))->filename, "GOOD");
    });
}

TEST(Ledger, RowsSurviveReopeningTheCatalogue) {
    test::TempDir dir;
    const auto path = dir / "kestrovan.db";
    {
        // The inner block lets go of the first catalogue before the second opening, so the row has
        // to come from the file and not from a connection that is still in use.
        auto db = open_catalogue(path);
        ASSERT_TRUE(db);
        (*db)->with_conn(
            [](sqlite::Connection& c) { ASSERT_TRUE(insert_transferred(c, ledger_row("A", 1))); });
    }
    auto db = open_catalogue(path);
    ASSERT_TRUE(db);
    (*db)->with_conn(
        [](sqlite::Connection& c) { EXPECT_TRUE(*is_transferred(c, kRoot, kKey, "a|1")); });
}

}  // namespace
}  // namespace kv
