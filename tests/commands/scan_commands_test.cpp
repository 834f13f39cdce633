// preview_transfer and scan_device: counts, the ledger asked in batches under
// one hold of the lock, cancellation during the listing, the catalogue rows a
// scan writes and its scan time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "commands/task_commands.h"
#include "commands/task_harness.h"
#include "db/ledger_store.h"
#include "transfer/keys.h"

namespace kv {
namespace {

using nlohmann::json;
using test::answered_err;
using test::answered_ok;
using test::fake_asset;
using test::FakeDeviceFile;
using test::kCard;
using test::LogCapture;
using test::TaskHarness;

// For tests that care about the listing alone: name and size are given and no content is supplied.
FakeDeviceFile listed(const std::string& remote_path, std::int64_t bytes) {
    return FakeDeviceFile{fake_asset(remote_path, bytes), {}, std::nullopt};
}

// File i has 1000 + i bytes, so no two files share a name or a size. For 2000 files that makes
// 2,000,000 + 1,999,000 = 3,999,000 bytes.
std::vector<FakeDeviceFile> photos(std::size_t n) {
    std::vector<FakeDeviceFile> out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(listed("DCIM/100CANON/IMG_" + std::to_string(i) + ".JPG",
                             static_cast<std::int64_t>(1000 + i)));
    return out;
}

// Records the ledger statements as they run (each fingerprint holds one "|").
struct LedgerStatements {
    // Guards batch_sizes, which one thread may read through sizes() while another is running
    // statements.
    std::mutex mutex;
    std::vector<std::size_t> batch_sizes;
    // Called with the number of ledger statements seen so far, the current one included, so the
    // first call gets 1. Set it before attach().
    std::function<void(std::size_t)> on_statement;
    Database* attached = nullptr;

    // The observer holds a pointer to this object, so it has to be taken off the connection before
    // the object goes. The database must therefore outlive it, which the tests ensure by declaring
    // the harness first.
    ~LedgerStatements() {
        if (attached)
            attached->with_conn([](sqlite::Connection& c) { c.set_statement_observer({}); });
    }
    void attach(Database& db) {
        attached = &db;
        db.with_conn([this](sqlite::Connection& c) {
            c.set_statement_observer([this](const std::string& sql) {
                // Statements that do not name the ledger table, such as those on the catalogue,
                // are passed over.
                if (sql.find("transferred") == std::string::npos) return;
                std::size_t n = 0;
                std::function<void(std::size_t)> hook;
                {
                    std::lock_guard g(mutex);
                    // Counting the bars gives the number of fingerprints asked for in one
                    // statement. This depends on the observer being given the SQL with its values
                    // filled in; bare placeholders would count as zero.
                    batch_sizes.push_back(
                        static_cast<std::size_t>(std::count(sql.begin(), sql.end(), '|')));
                    n = batch_sizes.size();
                    // The hook is copied under the lock and called after it is released, since a
                    // hook that called sizes() with the lock held would block on the same mutex.
                    hook = on_statement;
                }
                if (hook) hook(n);
            });
        });
    }
    std::vector<std::size_t> sizes() {
        std::lock_guard g(mutex);
        return batch_sizes;
    }
};

// Puts one file into the ledger as already copied. Folder and fingerprint go through the same
// functions that define the ledger's keys, so the row is found again under the preview's own
// spelling of them.
void record_copied(TaskHarness& h, const std::string& dest, const std::string& filename,
                   std::int64_t bytes, const std::string& device_key) {
    h.state->database->with_conn([&](sqlite::Connection& c) {
        NewLedgerRow row;
        row.dest_root = normalize_dest_root(dest);
        row.device_key = device_key;
        row.fingerprint = ledger_fingerprint(filename, bytes);
        row.filename = filename;
        row.bytes = bytes;
        auto r = insert_transferred(c, row);
        ASSERT_TRUE(r) << r.error().display();
    });
}

json preview_args(const TaskHarness& h) {
    return json{{"udid", kCard}, {"destinationRoot", h.dest.string()}};
}

TEST(PreviewTransfer, TwoThousandCountableFilesAreLookedUpIn898898And204UnderOneHoldOfTheLock) {
    TaskHarness h;
    h.backend->set_files(photos(2000));
    h.discover();
    const std::string key = derive_device_key(kCard, test::kCardName);
    // In listing order these are the first and last file of the first batch, the first of the
    // second and the last of the third, where a wrong batch boundary would lose a match. Their
    // sizes, 1000 + 1897 + 1898 + 2999 = 7794, are what newBytes lacks against totalBytes.
    for (int i : {0, 897, 898, 1999}) {
        const std::string name = "IMG_" + std::to_string(i) + ".JPG";
        record_copied(h, h.dest.string(), name, 1000 + i, key);
    }

    // A writer that asks for the lock while the first batch runs gets it only
    // after the last batch.
    // The writer and its count outlive the observer that starts the writer
    // (the observer is detached when `statements` ends).
    std::atomic<std::size_t> seen_by_writer{0};
    std::thread writer;
    LedgerStatements statements;
    statements.on_statement = [&](std::size_t n) {
        // Only the first statement starts the writer; assigning to a thread that is still joinable
        // would end the program.
        if (n != 1) return;
        // The writer blocks in with_conn while the lookup holds the connection, then notes how
        // many batches had run by the time it got in. If the lock were given up between batches,
        // it could see 1 or 2 instead of 3.
        writer = std::thread([&] {
            h.state->database->with_conn(
                [&](sqlite::Connection&) { seen_by_writer = statements.sizes().size(); });
        });
        std::this_thread::yield();
    };
    statements.attach(*h.state->database);

    auto answer = h.call("preview_transfer", preview_args(h));
    // Joined before its count is read. It is not joinable if no statement ran, and then the checks
    // below fail instead of the join.
    if (writer.joinable()) writer.join();
    EXPECT_EQ(answer,
              answered_ok(R"j({"udid":"vol:CARD","deviceName":"Canon (sdb1)","totalFiles":2000,)j"
                          R"j("totalBytes":3999000,"newCount":1996,"newBytes":3991206,)j"
                          R"j("knownCount":4,"photos":2000,"videos":0,"other":0})j"));
    EXPECT_EQ(statements.sizes(), (std::vector<std::size_t>{898, 898, 204}));
    EXPECT_EQ(seen_by_writer.load(), 3u);
}

TEST(PreviewTransfer, OnlyCountableFilesAreLookedUpAndOneFingerprintCoversNamesDifferingInCase) {
    TaskHarness h;
    // Four of the six files are looked up: the empty IMG_2.JPG and notes.txt are left out. They
    // still count in the totals, which is why photos is 3 and totalBytes is 10 + 10 + 0 + 5 + 30 +
    // 40 = 95.
    h.backend->set_files({listed("DCIM/IMG_1.JPG", 10), listed("DCIM/img_1.jpg", 10),
                          listed("DCIM/IMG_2.JPG", 0), listed("DCIM/notes.txt", 5),
                          listed("DCIM/MVI_3.MOV", 30), listed("DCIM/MVI_4.MOV", 40)});
    h.discover();
    const std::string key = derive_device_key(kCard, test::kCardName);
    record_copied(h, h.dest.string(), "IMG_1.JPG", 10, key);
    // Held for another folder and for another device: both still new.
    record_copied(h, (h.dir / "Elsewhere").string(), "MVI_3.MOV", 30, key);
    // With this row and the one above, neither MOV counts as known: newCount is 2 and newBytes 30
    // + 40 = 70. The single IMG_1.JPG row covers both spellings, hence knownCount 2.
    record_copied(h, h.dest.string(), "MVI_4.MOV", 40, "vol:OTHER");

    LedgerStatements statements;
    statements.attach(*h.state->database);
    const std::string expected =
        R"j({"udid":"vol:CARD","deviceName":"Canon (sdb1)","totalFiles":6,"totalBytes":95,)j"
        R"j("newCount":2,"newBytes":70,"knownCount":2,"photos":3,"videos":2,"other":1})j";
    EXPECT_EQ(h.call("preview_transfer", preview_args(h)), answered_ok(expected));
    // The two spellings are both asked for, not folded into one, which makes four. This is checked
    // before the second preview, which adds a statement of its own.
    EXPECT_EQ(statements.sizes(), (std::vector<std::size_t>{4}));
    // The same folder written with a trailing slash is the same destination.
    EXPECT_EQ(h.call("preview_transfer",
                     json{{"udid", kCard}, {"destinationRoot", h.dest.string() + "/"}}),
              answered_ok(expected));
}

TEST(PreviewTransfer, ADeviceWithoutFilesAnswersZerosWithoutAQuery) {
    TaskHarness h;
    h.discover();
    LedgerStatements statements;
    statements.attach(*h.state->database);
    EXPECT_EQ(h.call("preview_transfer", preview_args(h)),
              answered_ok(R"j({"udid":"vol:CARD","deviceName":"Canon (sdb1)","totalFiles":0,)j"
                          R"j("totalBytes":0,"newCount":0,"newBytes":0,"knownCount":0,)j"
                          R"j("photos":0,"videos":0,"other":0})j"));
    // No files means no batch at all, not one statement with an empty list.
    EXPECT_TRUE(statements.sizes().empty());
}

TEST(PreviewTransfer, AnUnknownIdListsNothingEmitsNothingAndQueriesNothing) {
    TaskHarness h;
    h.backend->set_files(photos(3));
    // Progress is prepared so that the unchanged event count below means something: a listing that
    // did run would have sent this event.
    h.backend->set_scan_progress({ScanProgress{3, 0, 0, 3003, 3}});
    h.discover();
    LedgerStatements statements;
    statements.attach(*h.state->database);
    LogCapture logs;
    const auto events_before = h.app->events().size();  // the discovery's device-change
    EXPECT_EQ(h.call("preview_transfer",
                     json{{"udid", "vol:NOPE"}, {"destinationRoot", h.dest.string()}}),
              answered_err("device vol:NOPE not connected"));
    EXPECT_EQ(h.backend->counts().enumerate_dcim, 0u);
    EXPECT_EQ(h.app->events().size(), events_before);
    EXPECT_TRUE(statements.sizes().empty());
    EXPECT_EQ(logs.count("udid not in last_seen cache"), 1u);
}

TEST(PreviewTransfer, CancelScanDuringTheListingAnswersTheCancellation) {
    TaskHarness h;
    h.backend->set_files(photos(3));
    h.discover();
    // The cancellation is sent from within the fake's listing, so it is certain to land while the
    // listing runs, without any timing.
    h.backend->on_enumerate([&](std::stop_token) {
        EXPECT_EQ(h.call("cancel_scan", json{{"udid", kCard}}), answered_ok("null"));
    });
    EXPECT_EQ(h.call("preview_transfer", preview_args(h)), answered_err("operation cancelled"));
    // After the listing, a cancellation changes nothing.
    h.backend->on_enumerate({});
    // Nothing is running now, so this answers null and must not be remembered against the preview
    // that follows.
    EXPECT_EQ(h.call("cancel_scan", json{{"udid", kCard}}), answered_ok("null"));
    EXPECT_TRUE(h.call("preview_transfer", preview_args(h)).ok);
}

TEST(PreviewTransfer, ScanProgressGoesOutUnchangedAndARefusedEmitOnlyWarns) {
    TaskHarness h;
    h.backend->set_files(photos(2));
    h.backend->set_scan_progress({ScanProgress{1, 0, 0, 1000, 1}, ScanProgress{2, 0, 0, 2001, 2}});
    h.discover();
    const auto answer = h.call("preview_transfer", preview_args(h));
    ASSERT_TRUE(answer.ok);
    // Both payloads in the order they were sent, each written exactly as the backend reported it.
    EXPECT_EQ(h.app->payloads("scan-progress"),
              (std::vector<std::string>{
                  R"j({"photos":1,"videos":0,"other":0,"bytes":1000,"total":1})j",
                  R"j({"photos":2,"videos":0,"other":0,"bytes":2001,"total":2})j"}));

    LogCapture logs;
    h.app->fail_emits("scan-progress");
    // The same answer as before: progress that cannot be delivered does not fail the preview.
    // There is one warning for each of the two progress reports.
    EXPECT_EQ(h.call("preview_transfer", preview_args(h)), answer);
    auto warnings = logs.with_message("scan-progress emit failed");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].level, log::Level::Warn);
    EXPECT_EQ(warnings[0].target, "kestrovan_lib::commands");
    EXPECT_EQ(*warnings[0].field("error"), "the page is gone");
}

// --- scan_device ----------------------------------------------------------

TEST(ScanDevice, RescanningCountsEverythingAsUpdated) {
    TaskHarness h;
    // Two of the four files are indexed. The empty photo and the text file are the two skipped,
    // yet they still count in photos, other and the 35 bytes.
    h.backend->set_files({listed("DCIM/IMG_1.JPG", 10), listed("DCIM/MVI_2.MOV", 20),
                          listed("DCIM/IMG_3.JPG", 0), listed("DCIM/notes.txt", 5)});
    h.discover();
    EXPECT_EQ(h.call("scan_device", json{{"udid", kCard}}),
              answered_ok(R"j({"udid":"vol:CARD","deviceName":"Canon (sdb1)","photos":2,)j"
                          R"j("videos":1,"other":1,"bytes":35,"index":{"total":2,"inserted":2,)j"
                          R"j("updated":0,"skipped":2,"insertedPhotos":1,"insertedVideos":1,)j"
                          R"j("updatedPhotos":0,"updatedVideos":0}})j"));
    // The second scan finds the same two files, so inserted and updated change places while the
    // row counts below stay at 2 and 1.
    EXPECT_EQ(h.call("scan_device", json{{"udid", kCard}}),
              answered_ok(R"j({"udid":"vol:CARD","deviceName":"Canon (sdb1)","photos":2,)j"
                          R"j("videos":1,"other":1,"bytes":35,"index":{"total":2,"inserted":0,)j"
                          R"j("updated":2,"skipped":2,"insertedPhotos":0,"insertedVideos":0,)j"
                          R"j("updatedPhotos":1,"updatedVideos":1}})j"));
    EXPECT_EQ(h.scalar("SELECT COUNT(*) FROM assets"), 2);
    EXPECT_EQ(h.scalar("SELECT COUNT(*) FROM devices"), 1);
}

TEST(ScanDevice, AnEmptyDeviceStillGetsItsDeviceRowWithTheTimeReadAfterTheListing) {
    TaskHarness h;
    h.discover();
    const auto listed_at = h.clock->now();
    // The listing takes a minute.
    h.backend->on_enumerate([&](std::stop_token) { h.clock->advance(std::chrono::seconds(60)); });
    EXPECT_EQ(h.call("scan_device", json{{"udid", kCard}}),
              answered_ok(R"j({"udid":"vol:CARD","deviceName":"Canon (sdb1)","photos":0,)j"
                          R"j("videos":0,"other":0,"bytes":0,"index":{"total":0,"inserted":0,)j"
                          R"j("updated":0,"skipped":0,"insertedPhotos":0,"insertedVideos":0,)j"
                          R"j("updatedPhotos":0,"updatedVideos":0}})j"));
    EXPECT_EQ(
        h.scalar("SELECT COUNT(*) FROM devices WHERE id = 'vol:CARD' AND name = 'Canon (sdb1)'"),
        1);
    EXPECT_EQ(h.scalar("SELECT last_seen_at FROM devices"), scan_time_seconds(listed_at) + 60);
}

TEST(ScanDevice, AClockBefore1970GivesLastSeenAtZero) {
    TaskHarness h;
    h.backend->set_files({listed("DCIM/IMG_1.JPG", 10)});
    h.discover();
    // One day before the epoch would be -86400 seconds; the stored time stops at zero instead.
    h.clock->set(std::chrono::system_clock::time_point{} - std::chrono::hours(24));
    EXPECT_TRUE(h.call("scan_device", json{{"udid", kCard}}).ok);
    EXPECT_EQ(h.scalar("SELECT last_seen_at FROM devices"), 0);
}

TEST(ScanDevice, TheScanTimeIsWholeSecondsSince1970) {
    using namespace std::chrono;
    const system_clock::time_point epoch{};
    struct Case {
        system_clock::time_point at;
        std::int64_t seconds;
    } cases[] = {
        {epoch, 0},
        {epoch + milliseconds(1999), 1},
        {epoch + seconds(1'700'000'000) + milliseconds(999), 1'700'000'000},
        {epoch - milliseconds(1), 0},
        {epoch - hours(1), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(scan_time_seconds(c.at), c.seconds);
}

TEST(ScanDevice, AnUnknownIdOrACancelledListingLeavesTheCatalogueUntouched) {
    TaskHarness h;
    h.backend->set_files(photos(2));
    h.discover();
    EXPECT_EQ(h.call("scan_device", json{{"udid", "vol:NOPE"}}),
              answered_err("device vol:NOPE not connected"));
    // Cancels through the service itself, from inside the listing. The hook is installed after the
    // unknown id was tried, which never gets as far as a listing.
    h.backend->on_enumerate([&](std::stop_token) { h.state->device_service->cancel_scan(kCard); });
    EXPECT_EQ(h.call("scan_device", json{{"udid", kCard}}), answered_err("operation cancelled"));
    EXPECT_EQ(h.scalar("SELECT COUNT(*) FROM devices"), 0);
    EXPECT_EQ(h.scalar("SELECT COUNT(*) FROM assets"), 0);
    // Two scans but one listing: the unknown id was refused without asking the device.
    EXPECT_EQ(h.backend->counts().enumerate_dcim, 1u);
}

TEST(ScanDevice, TheEntryLinesOfBothCommands) {
    TaskHarness h;
    h.discover();
    LogCapture logs;
    h.call("scan_device", json{{"udid", kCard}});
    h.call("preview_transfer", json{{"udid", kCard}, {"destinationRoot", "/home/ann/Pictures"}});
    auto scan = logs.with_message("scan_device IPC invoked");
    ASSERT_EQ(scan.size(), 1u);
    EXPECT_EQ(scan[0].level, log::Level::Debug);
    EXPECT_EQ(*scan[0].field("udid"), kCard);
    auto preview = logs.with_message("preview_transfer IPC invoked");
    ASSERT_EQ(preview.size(), 1u);
    EXPECT_EQ(preview[0].target, "kestrovan_lib::commands");
    // Only the last part of the destination is logged, with an ellipsis for the folders above it,
    // so the user's folder names stay out of the log.
    EXPECT_EQ(*preview[0].field("dest"), "…/Pictures");
}

}  // namespace
}  // namespace kv
