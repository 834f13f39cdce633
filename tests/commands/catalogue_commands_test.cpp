// The commands answering from the catalogue, each through the dispatcher on a
// real catalogue: answers and error texts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/app_harness.h"
#include "lib/startup.h"
#include "transfer/keys.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::AppHarness;
using test::err;
using test::ok;

// Two devices: a card with a photo, a video, an empty file and a file of an
// unknown kind; a phone with one photo. Transfer records for three assets.
constexpr const char* kCatalogue =
    "INSERT INTO devices VALUES ('vol:A1B2C3D4', 'Canon EOS', 10), ('00008110-AB', "
    "'Mia''s iPhone', 20);"
    "INSERT INTO assets (id, device_id, asset_guid, filename, bytes, created_at, media_type, "
    "relative_path) VALUES "
    "(1, 'vol:A1B2C3D4', 'a1', 'IMG_0001.JPG', 100, 1, 'photo', 'DCIM/100CANON'),"
    "(2, 'vol:A1B2C3D4', 'a2', 'MVI_0002.MOV', 200, 2, 'video', 'DCIM/100CANON'),"
    "(3, 'vol:A1B2C3D4', 'a3', 'EMPTY.JPG', 0, 3, 'photo', 'DCIM/100CANON'),"
    "(4, 'vol:A1B2C3D4', 'a4', 'NOTES.TXT', 50, 4, 'unknown', 'DCIM/100CANON'),"
    "(5, '00008110-AB', 'i1', 'IMG_0005.HEIC', 300, 5, 'photo', 'DCIM/100APPLE');"
    "INSERT INTO transfers (asset_id, status, verified) VALUES (1, 'verified', 1), "
    "(2, 'failed', 0), (5, 'verified', 1);";

// Each TEST_F gets a new fixture, so the catalogue starts empty and the tables dropped or added by
// one test do not reach the next.
struct CatalogueCommands : ::testing::Test {
    AppHarness h;
    test::TempDir dest;

    // Ledger rows for the card in `dest`, keyed as a transfer keys them.
    void copy_ledger(int rows) {
        // The rows must hold the folder in its normalized form, the form copied_count looks up; a
        // raw path could miss them and answer 0.
        const std::string root = normalize_dest_root(dest.path().string());
        // Each row has its own fingerprint, f0|1, f1|1 and so on, so that `rows` copies count as
        // that many different files.
        for (int i = 0; i < rows; ++i)
            h.exec(fmt::format(
                "INSERT INTO transferred (dest_root, device_key, fingerprint, filename, bytes, "
                "transferred_at) VALUES ('{}', 'vol:A1B2C3D4', 'f{}|1', 'f{}', 1, 5);",
                root, i, i));
    }
    // Passes the folder as a page would, not normalized, so the command's own normalizing is part
    // of what is checked.
    test::Answer copied() {
        return h.call("copied_count",
                      {{"udid", "vol:A1B2C3D4"}, {"destinationRoot", dest.path().string()}});
    }
};

// Asks three times: on an empty catalogue, with known rows, and with a table gone, where SQLite's
// message must come through behind "sqlite: ".
TEST_F(CatalogueCommands, DbHealthAnswersTheStatisticsOrTheCatalogueError) {
    EXPECT_EQ(h.call("db_health"),
              ok(R"({"user_version":6,"devices":0,"assets":0,"transfers":0,"transferred":0})"));
    h.exec(kCatalogue);
    copy_ledger(2);
    EXPECT_EQ(h.call("db_health"),
              ok(R"({"user_version":6,"devices":2,"assets":5,"transfers":3,"transferred":2})"));
    h.exec("DROP TABLE transfers;");
    EXPECT_EQ(h.call("db_health"), err("sqlite: no such table: transfers"));
}

// The ledger of copied files is kept apart from the devices, assets and transfer records. After
// the reset the same question still answers 3, although no device row is left.
TEST_F(CatalogueCommands, ResetAllDataEmptiesTheCatalogueButLeavesTheCopyLedger) {
    h.exec(kCatalogue);
    copy_ledger(3);
    EXPECT_EQ(copied(), ok("3"));
    EXPECT_EQ(h.call("reset_all_data"), ok("null"));
    EXPECT_EQ(h.count("devices"), 0);
    EXPECT_EQ(h.count("assets"), 0);
    EXPECT_EQ(h.count("transfers"), 0);
    EXPECT_EQ(h.count("transferred"), 3);
    EXPECT_EQ(copied(), ok("3"));
}

TEST_F(CatalogueCommands, AFailingResetStopsAndKeepsTheDeletionsBeforeIt) {
    h.exec(kCatalogue);
    // A row the assets statement cannot delete while it still refers to
    // them: a table of our own with an enforced reference.
    h.exec(
        "CREATE TABLE pins (asset_id INTEGER NOT NULL REFERENCES assets (id));"
        "INSERT INTO pins VALUES (5);");
    // The reset deletes transfers, then assets, then devices, without a transaction around the
    // three. The pinned asset 5 makes the second statement fail.
    auto answer = h.call("reset_all_data");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.payload, "sqlite: FOREIGN KEY constraint failed");
    EXPECT_EQ(h.count("transfers"), 0);
    // All 5 assets remain, not only the pinned one, because SQLite undoes the whole of a statement
    // that breaks a constraint. The devices statement is then not reached.
    EXPECT_EQ(h.count("assets"), 5);
    EXPECT_EQ(h.count("devices"), 2);
}

// Of 5 assets the card owns 4, and of 3 transfer records it owns 2, so one of each is left, both
// the phone's. The ledger rows stay although they carry the card's key.
TEST_F(CatalogueCommands, ResetDeviceDataRemovesOneDeviceAndKeepsItsLedgerRows) {
    h.exec(kCatalogue);
    copy_ledger(2);
    EXPECT_EQ(h.call("reset_device_data", {{"deviceId", "vol:A1B2C3D4"}}), ok("null"));
    EXPECT_EQ(h.count("devices"), 1);
    EXPECT_EQ(h.count("assets"), 1);
    EXPECT_EQ(h.count("transfers"), 1);
    EXPECT_EQ(h.count("transferred"), 2);
    EXPECT_EQ(copied(), ok("2"));

    // An id without rows deletes nothing.
    EXPECT_EQ(h.call("reset_device_data", {{"deviceId", "vol:FFFFFFFF"}}), ok("null"));
    EXPECT_EQ(h.count("assets"), 1);
    // Text that looks like SQL is only ever a value.
    EXPECT_EQ(h.call("reset_device_data", {{"deviceId", "x' OR '1'='1"}}), ok("null"));
    // Pasted into the statement, this id would make the condition true for every row and remove
    // the phone as well. One device left shows it was compared as plain text.
    EXPECT_EQ(h.count("devices"), 1);
}

TEST_F(CatalogueCommands, ResetDeviceDataErrors) {
    EXPECT_EQ(h.call("reset_device_data"),
              err("invalid args `deviceId` for command `reset_device_data`: command "
                  "reset_device_data missing required key deviceId"));
    h.exec(kCatalogue);
    // The reference is to the device row, which is deleted last, so the two deletions before it
    // have already taken effect when the failure comes.
    h.exec(
        "CREATE TABLE pins (device_id TEXT NOT NULL REFERENCES devices (id));"
        "INSERT INTO pins VALUES ('vol:A1B2C3D4');");
    EXPECT_EQ(h.call("reset_device_data", {{"deviceId", "vol:A1B2C3D4"}}),
              err("sqlite: FOREIGN KEY constraint failed"));
    // The transfer records and assets went before the device row failed.
    EXPECT_EQ(h.count("assets"), 1);
    EXPECT_EQ(h.count("transfers"), 1);
    EXPECT_EQ(h.count("devices"), 2);
}

// remainingItems is the number of countable assets less the verified and skipped records, held at
// 0 or above. For the card, assets 1 and 2 are countable and one record is verified, so 2 - 1 = 1.
// The summary counts every asset: 100 + 200 + 0 + 50 = 350 bytes.
TEST_F(CatalogueCommands, DeviceResumeInfo) {
    h.exec(kCatalogue);
    struct Case {
        const char* name;
        std::string extra_sql;
        const char* device;
        std::string answer;
    } cases[] = {
        {"unknown device: its id as the name, zeros", "", "vol:00000000",
         R"({"summary":{"udid":"vol:00000000","deviceName":"vol:00000000","photos":0,"videos":0,)"
         R"("other":0,"bytes":0,"index":{"total":0,"inserted":0,"updated":0,"skipped":0,)"
         R"("insertedPhotos":0,"insertedVideos":0,"updatedPhotos":0,"updatedVideos":0}},)"
         R"("remainingItems":0})"},
        // Two countable assets (the empty file and the unknown kind count in
        // the summary only); one verified, the failed one not subtracted.
        {"card", "", "vol:A1B2C3D4",
         R"({"summary":{"udid":"vol:A1B2C3D4","deviceName":"Canon EOS","photos":2,"videos":1,)"
         R"("other":1,"bytes":350,"index":{"total":4,"inserted":0,"updated":0,"skipped":0,)"
         R"("insertedPhotos":0,"insertedVideos":0,"updatedPhotos":0,"updatedVideos":0}},)"
         R"("remainingItems":1})"},
        {"failed records never lower it",
         "INSERT INTO transfers (asset_id, status, verified) VALUES (2, 'failed', 0), "
         "(1, 'failed', 0);",
         "vol:A1B2C3D4",
         R"({"summary":{"udid":"vol:A1B2C3D4","deviceName":"Canon EOS","photos":2,"videos":1,)"
         R"("other":1,"bytes":350,"index":{"total":4,"inserted":0,"updated":0,"skipped":0,)"
         R"("insertedPhotos":0,"insertedVideos":0,"updatedPhotos":0,"updatedVideos":0}},)"
         R"("remainingItems":1})"},
        {"more verified and skipped records than countable assets: never below 0",
         "INSERT INTO transfers (asset_id, status, verified) VALUES (3, 'skipped', 0), "
         "(4, 'skipped', 0), (2, 'verified', 1);",
         "vol:A1B2C3D4",
         R"({"summary":{"udid":"vol:A1B2C3D4","deviceName":"Canon EOS","photos":2,"videos":1,)"
         R"("other":1,"bytes":350,"index":{"total":4,"inserted":0,"updated":0,"skipped":0,)"
         R"("insertedPhotos":0,"insertedVideos":0,"updatedPhotos":0,"updatedVideos":0}},)"
         R"("remainingItems":0})"},
        {"a device with a row of its own", "", "00008110-AB",
         R"({"summary":{"udid":"00008110-AB","deviceName":"Mia's iPhone","photos":1,"videos":0,)"
         R"("other":0,"bytes":300,"index":{"total":1,"inserted":0,"updated":0,"skipped":0,)"
         R"("insertedPhotos":0,"insertedVideos":0,"updatedPhotos":0,"updatedVideos":0}},)"
         R"("remainingItems":0})"},
    };
    for (const auto& c : cases) {
        // The extra rows stay for the cases after, so the order of the cases matters. By the
        // fourth, the card has two verified and two skipped records against two countable assets;
        // 2 - 4 would be -2 and is answered as 0.
        if (!c.extra_sql.empty()) h.exec(c.extra_sql);
        EXPECT_EQ(h.call("device_resume_info", {{"deviceId", c.device}}), ok(c.answer)) << c.name;
    }
}

TEST_F(CatalogueCommands, DeviceResumeInfoAnswersApplicationErrorTexts) {
    EXPECT_EQ(h.call("device_resume_info", {{"deviceId", 5}}),
              err("invalid args `deviceId` for command `device_resume_info`: invalid type: "
                  "integer `5`, expected a string"));
    // This command puts "db: " before the catalogue's error, while db_health and the reset
    // commands answer the bare "sqlite: " text. The page sees the difference, so both forms are
    // fixed here.
    h.exec("DROP TABLE transfers;");
    EXPECT_EQ(h.call("device_resume_info", {{"deviceId", "x"}}),
              err("db: sqlite: no such table: transfers"));
    // A failed query is an ordinary answer and must not mark the database as poisoned.
    EXPECT_FALSE(h.state->database->is_poisoned());
}

TEST_F(CatalogueCommands, ListKnownDevices) {
    EXPECT_EQ(h.call("list_known_devices"), ok("[]"));
    h.exec(kCatalogue);
    // The order is part of the compared text: the phone, seen at 20, stands before the card, seen
    // at 10. assetCount takes in every asset, so the card has 4 with its empty file and its file
    // of unknown kind.
    EXPECT_EQ(h.call("list_known_devices"),
              ok(R"([{"id":"00008110-AB","name":"Mia's iPhone","assetCount":1,"lastSeenAt":20},)"
                 R"({"id":"vol:A1B2C3D4","name":"Canon EOS","assetCount":4,"lastSeenAt":10}])"));
    h.exec("DROP TABLE transfers; DROP TABLE assets;");
    EXPECT_EQ(h.call("list_known_devices"), err("sqlite: no such table: assets"));
}

TEST_F(CatalogueCommands, CopiedCountForADeviceNotInTheLatestDiscoveryIsANumber) {
    EXPECT_EQ(copied(), ok("0"));
    copy_ledger(4);
    // The precondition of this test: no name is known for the card. The count still works because
    // the card's ledger key is its id and needs no name.
    EXPECT_FALSE(h.state->device_service->last_seen_name("vol:A1B2C3D4"));
    EXPECT_EQ(copied(), ok("4"));
    // Another destination has no rows.
    EXPECT_EQ(h.call("copied_count", {{"udid", "vol:A1B2C3D4"}, {"destinationRoot", "/nowhere"}}),
              ok("0"));
}

TEST_F(CatalogueCommands, CopiedCountUsesTheNameOfTheLatestDiscovery) {
    // A portable device without a serial is keyed by its name, which only the
    // latest discovery knows.
    const std::string local = "usb#vid_18d1&pid_4ee1#5&1a2b3c&0&2";
    // The backend lists the device under its local id, and the service puts "mtp:" before it.
    // Requests must use the prefixed form.
    const std::string id = "mtp:" + local;
    const std::string root = normalize_dest_root(dest.path().string());
    // Stops the test if the key is derived differently, since the rows inserted below would then
    // not be the ones the command looks for. The name is lowered to "pixel 7" in the key.
    ASSERT_EQ(derive_device_key(id, "Pixel 7"), "name:pixel 7");
    h.exec(
        fmt::format("INSERT INTO transferred (dest_root, device_key, fingerprint, filename, bytes, "
                    "transferred_at) VALUES ('{0}', 'name:pixel 7', 'a|1', 'a', 1, 1), "
                    "('{0}', 'name:pixel 7', 'b|1', 'b', 1, 1);",
                    root));
    auto ask = [&] {
        return h.call("copied_count", {{"udid", id}, {"destinationRoot", dest.path().string()}});
    };
    // The two rows are already there, but without a discovery the name is unknown, so the key made
    // for the lookup does not match theirs.
    EXPECT_EQ(ask(), ok("0"));
    h.portables->set_devices(
        {DeviceInfo{local, "Pixel 7", DeviceKind::Phone, DeviceSource::Mtp, Transport::Usb,
                    ConnectionStatus::Connected, false, false}});
    // Discovery runs through the dispatcher and records the name as a side effect, which alone
    // turns the next answer from 0 into 2.
    ASSERT_TRUE(h.call("discover_devices").ok);
    EXPECT_EQ(ask(), ok("2"));
}

TEST_F(CatalogueCommands, CopiedCountErrors) {
    EXPECT_EQ(h.call("copied_count", {{"udid", "vol:A1B2C3D4"}}),
              err("invalid args `destinationRoot` for command `copied_count`: command "
                  "copied_count missing required key destinationRoot"));
    // A null is a value of the wrong type, not a missing key, and gets a different text from the
    // case above.
    EXPECT_EQ(h.call("copied_count", {{"udid", nullptr}, {"destinationRoot", "/x"}}),
              err("invalid args `udid` for command `copied_count`: invalid type: null, expected "
                  "a string"));
    h.exec("DROP TABLE transferred;");
    EXPECT_EQ(copied(), err("sqlite: no such table: transferred"));
}

// Assets 3 (0 bytes) and 4 (unknown kind) never enter the plan. With verified ones included,
// assets 1 and 2 remain and totalBytes is 100 + 200 = 300. The plan's own keys are in camel case
// and the asset's in snake case, and both are part of the compared text.
TEST_F(CatalogueCommands, BuildTransferPlan) {
    h.exec(kCatalogue);
    EXPECT_EQ(
        h.call("build_transfer_plan",
               {{"request", {{"deviceId", "vol:A1B2C3D4"}, {"includePreviouslyVerified", true}}}}),
        ok(R"({"deviceId":"vol:A1B2C3D4","items":[)"
           R"({"asset":{"id":1,"device_id":"vol:A1B2C3D4","asset_guid":"a1",)"
           R"("filename":"IMG_0001.JPG","bytes":100,"created_at":1,"hash_fast":null,)"
           R"("hash_full":null,"media_type":"photo","relative_path":"DCIM/100CANON",)"
           R"("device_guid":null,"identifier_fallback":"a1"},"orderIndex":0},)"
           R"({"asset":{"id":2,"device_id":"vol:A1B2C3D4","asset_guid":"a2",)"
           R"("filename":"MVI_0002.MOV","bytes":200,"created_at":2,"hash_fast":null,)"
           R"("hash_full":null,"media_type":"video","relative_path":"DCIM/100CANON",)"
           R"("device_guid":null,"identifier_fallback":"a2"},"orderIndex":1}],)"
           R"("totalBytes":300})"));
    // The array form, without the verified asset.
    auto without_verified =
        h.call("build_transfer_plan",
               {{"request", json::parse(R"(["vol:A1B2C3D4",{},null,false,null])")}});
    // Stops here on an error answer, since its payload is plain text and parsing it as JSON would
    // throw.
    ASSERT_TRUE(without_verified.ok) << without_verified.payload;
    auto plan = json::parse(without_verified.payload);
    // Asset 1 drops out for its verified record. Asset 2 stays, because a failed record does not
    // count as copied, and its 200 bytes are the whole total.
    ASSERT_EQ(plan["items"].size(), 1u);
    EXPECT_EQ(plan["items"][0]["asset"]["asset_guid"], "a2");
    EXPECT_EQ(plan["totalBytes"], 200);
}

TEST_F(CatalogueCommands, BuildTransferPlanErrors) {
    struct Case {
        json args;
        std::string error;
    } cases[] = {
        {json::object(),
         "invalid args `request` for command `build_transfer_plan`: command "
         "build_transfer_plan missing required key request"},
        {{{"request", {{"limit", 1}}}},
         "invalid args `request` for command `build_transfer_plan`: missing field `deviceId`"},
        {{{"request", "vol:A1B2C3D4"}},
         "invalid args `request` for command `build_transfer_plan`: invalid type: string "
         "\"vol:A1B2C3D4\", expected struct TransferPlanRequest"},
        {{{"request", {{"deviceId", "d"}, {"limit", -1}}}},
         "invalid args `request` for command `build_transfer_plan`: invalid value: integer `-1`, "
         "expected usize"},
    };
    // These run on an empty catalogue: each request is refused while its arguments are read, so no
    // rows are needed.
    for (const auto& c : cases) EXPECT_EQ(h.call("build_transfer_plan", c.args), err(c.error));

    // Only a well-formed request gets as far as the catalogue, and its failure carries the "db: "
    // prefix instead of the "invalid args" text.
    h.exec(kCatalogue);
    h.exec("DROP TABLE transfers;");
    EXPECT_EQ(h.call("build_transfer_plan", {{"request", {{"deviceId", "vol:A1B2C3D4"}}}}),
              err("db: sqlite: no such table: transfers"));
}

TEST_F(CatalogueCommands, AppInfoNamesTheDataFolderAndTheBackendsAsSetUp) {
    // The harness sets only the storage and wpd parts, and "noop" appears where the apple backend
    // would be named. The doubled braces are fmt's way of writing one, and {0} is used twice for
    // the same folder.
    EXPECT_EQ(h.call("app_info"),
              ok(fmt::format(R"({{"name":"kestrovan","version":"0.4.1",)"
                             R"("identifier":"com.kestrovan.windows","logDir":"{0}/logs",)"
                             R"("dataDir":"{0}","deviceBackend":"noop; storage; wpd"}})",
                             h.data.string())));
}

// Goes through startup() instead of the harness, so that the folders and backends reported are
// those the real start-up sequence put together.
TEST(AppInfoAfterStartUp, DescribesTheCompositeStartUpBuilt) {
    test::TempDir dir;
    StartupOptions options;
    options.data_dir_env = test::data_dir_env_for(dir.path());
    // The logging inputs are replaced so that neither the environment of the computer running the
    // test nor its standard error takes part.
    options.logging.get_env = [](const char*) { return std::optional<std::string>{}; };
    options.logging.stderr_out = [](std::string_view) {};
    // Without the loop no polling of devices runs beside the test.
    options.start_poll_loop = false;
    options.device_parts = [] {
        DeviceServiceParts parts;
        parts.apple = std::shared_ptr<DeviceBackend>(std::make_shared<test::FakeBackend>("apple"));
        parts.storage = std::make_shared<test::FakeBackend>("storage");
        // A part that failed to start does not stop the start-up. It is left out of the backend
        // list, which therefore reads "apple; storage" with no entry for wpd.
        parts.wpd = fail(DeviceError::ffi("no portable-device support here"));
        return parts;
    };
    auto started = startup(std::move(options));
    ASSERT_TRUE(started) << started.error().message;
    // Shared with the responder's callback, so the string stays alive for as long as a copy of the
    // callback does.
    auto answer = std::make_shared<std::string>();
    shell::Responder responder([answer](bool, std::string p) { *answer = std::move(p); });
    ASSERT_TRUE(ipc_invoke_handler(started->state,
                                   shell::Request{"app_info", json::object(), responder, nullptr}));
    // Relies on app_info answering before the handler returns; with no answer yet, the string
    // would be empty and the parse would throw.
    auto info = json::parse(*answer);
    EXPECT_EQ(info["deviceBackend"], "apple; storage");
    EXPECT_EQ(info["dataDir"], (dir / "Kestrovan").string());
    EXPECT_EQ(info["logDir"], (dir / "Kestrovan" / "logs").string());
}

}  // namespace
}  // namespace kv
