// Every error text the seven long commands answer, in one table: each row
// scripts one failure on a fresh card and names the exact text the page gets.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/task_harness.h"
#include "core/panic.h"

namespace kv {
namespace {

using nlohmann::json;
using test::kCard;
using test::TaskHarness;

// Throws where a failing runner would return an error value, so the job itself dies and the answer
// takes the "join" form.
class DyingRunner final : public process::ProcessRunner {
  public:
    Expected<int, std::string> run(const std::vector<std::string>&) override {
        throw Panic("runner state lost");
    }
};

// The counterpart for package queries; a query that merely fails is scripted with fails() on the
// harness's own packages.
class DyingPackages final : public pkgstatus::PackageStatus {
  public:
    Expected<pkgstatus::PackageState, std::string> state(std::string_view,
                                                         std::string_view) override {
        throw Panic("package database state lost");
    }
};

// Shared by the three rows that call poison_database(); each command puts its own prefix in front.
const std::string kPanicked = "task panicked with message \"database mutex poisoned\"";

// start_transfer takes its arguments nested under "args", while the other commands here take them
// at the top level.
json transfer(const TaskHarness& h, const std::string& udid = kCard) {
    return json{
        {"args",
         {{"udid", udid}, {"destinationRoot", h.dest.string()}, {"destinationStyle", "flat"}}}};
}
json preview(const TaskHarness& h, const std::string& udid = kCard) {
    return json{{"udid", udid}, {"destinationRoot", h.dest.string()}};
}
// The remote path names the one file that the loop below puts on each card.
json download(const TaskHarness& h) {
    return json{{"udid", kCard},
                {"remotePath", "DCIM/IMG_0001.JPG"},
                {"localPath", (h.dir / "copy.jpg").string()}};
}

// A row holds a function instead of ready arguments, because the failure has to be scripted on a
// harness that does not exist until the loop reaches that row.
TEST(LongCommandErrors, EachFailureAnswersItsExactText) {
    struct Row {
        const char* what;
        const char* command;
        std::function<json(TaskHarness&)> setup;  // scripts the failure, answers the arguments
        std::string text;
    };
    const Row rows[] = {
        // start_transfer: application errors, "device: " for the device side.
        {"unknown id", "start_transfer", [](TaskHarness& h) { return transfer(h, "vol:NOPE"); },
         "device: device vol:NOPE not connected"},
        {"cancelled", "start_transfer",
         [](TaskHarness& h) {
             // Cancelling from inside the walk makes sure that the transfer is running at that
             // moment, so the result does not depend on timing. The captured harness outlives the
             // call.
             h.backend->on_walk_file(
                 [&h](std::size_t, const RemoteAsset&) { h.call("cancel_transfer"); });
             return transfer(h);
         },
         "device: operation cancelled"},
        {"three failures in a row", "start_transfer",
         [](TaskHarness& h) {
             // The loop's card holds a single photo, too few for a run of failures, so three files
             // that each stall on download are set instead. The answer reports the run of
             // failures, not the "no answer" text of a single file.
             std::vector<test::FakeDeviceFile> files;
             for (int i = 0; i < 3; ++i) {
                 auto f = test::fake_device_file("DCIM/IMG_" + std::to_string(i) + ".JPG", "x");
                 f.download_error = DeviceError::device_stalled("no answer");
                 files.push_back(f);
             }
             h.backend->set_files(files);
             return transfer(h);
         },
         "device: device disconnected: too many consecutive file failures — device may be "
         "disconnected"},
        {"walk failed", "start_transfer",
         [](TaskHarness& h) {
             // The transfer's listing is failed through fail_stream, whereas preview and scan use
             // fail_enumerate. The text gains two prefixes: "device: " from the command and
             // "device disconnected: " from the error kind.
             h.backend->fail_stream(DeviceError::device_gone("removable volume CARD removed"));
             return transfer(h);
         },
         "device: device disconnected: removable volume CARD removed"},
        {"job died", "start_transfer",
         [](TaskHarness& h) {
             // Setup runs after discovery, so the database is still usable while the card is being
             // found and fails only for the command under test.
             h.poison_database();
             return transfer(h);
         },
         "configuration: start_transfer join: " + kPanicked},
        // preview_transfer: device errors; its own failures travel as Ffi.
        {"unknown id", "preview_transfer", [](TaskHarness& h) { return preview(h, "vol:NOPE"); },
         "device vol:NOPE not connected"},
        {"cancelled", "preview_transfer",
         [](TaskHarness& h) {
             // A preview is cancelled with cancel_scan, the same command that stops a scan, called
             // while the listing is in progress.
             h.backend->on_enumerate([&h](std::stop_token) {
                 h.call("cancel_scan", json{{"udid", kCard}});
             });
             return preview(h);
         },
         "operation cancelled"},
        {"listing failed", "preview_transfer",
         [](TaskHarness& h) {
             h.backend->fail_enumerate(DeviceError::device_gone("removable volume CARD removed"));
             return preview(h);
         },
         "device disconnected: removable volume CARD removed"},
        {"ledger failed", "preview_transfer",
         [](TaskHarness& h) {
             // Dropping the table makes the lookup fail with a real SQLite error, so the answer
             // shows each layer's prefix in front of SQLite's own words.
             h.exec("DROP TABLE transferred");
             return preview(h);
         },
         "libimobiledevice ffi error: ledger lookup: sqlite: no such table: transferred"},
        {"job died", "preview_transfer",
         [](TaskHarness& h) {
             h.poison_database();
             return preview(h);
         },
         "libimobiledevice ffi error: preview task panicked: " + kPanicked},
        // scan_device.
        {"unknown id", "scan_device",
         [](TaskHarness&) {
             return json{{"udid", "vol:NOPE"}};
         },
         "device vol:NOPE not connected"},
        {"cancelled", "scan_device",
         [](TaskHarness& h) {
             h.backend->on_enumerate([&h](std::stop_token) {
                 h.call("cancel_scan", json{{"udid", kCard}});
             });
             return json{{"udid", kCard}};
         },
         "operation cancelled"},
        {"listing failed", "scan_device",
         [](TaskHarness& h) {
             // A stalled device reads "device unresponsive: ", while one that is gone reads
             // "device disconnected: " as in the preview row.
             h.backend->fail_enumerate(DeviceError::device_stalled("no answer"));
             return json{{"udid", kCard}};
         },
         "device unresponsive: no answer"},
        {"indexer failed", "scan_device",
         [](TaskHarness& h) {
             // Both tables are dropped, but SQLite names only the one the failing statement
             // needed, here assets.
             h.exec("DROP TABLE transfers; DROP TABLE assets");
             return json{{"udid", kCard}};
         },
         "libimobiledevice ffi error: indexer: db: sqlite: no such table: assets"},
        {"job died", "scan_device",
         [](TaskHarness& h) {
             h.poison_database();
             return json{{"udid", kCard}};
         },
         "libimobiledevice ffi error: scan task panicked: " + kPanicked},
        // pair_device and download_file pass the device side's texts through.
        {"backend failed", "pair_device",
         [](TaskHarness& h) {
             // The script holds a single failed state, and its text reaches the page without a
             // prefix.
             h.backend->set_pairing_states({fail(DeviceError::apple_service_not_running())});
             return json{{"udid", kCard}};
         },
         "Apple Mobile Device Service is not running"},
        {"job died", "pair_device",
         [](TaskHarness& h) {
             // Here the pairing query throws, so the same command answers with the "join" form
             // around the quoted panic message.
             h.backend->on_pairing_state([](std::size_t) { throw Panic("lockdown state lost"); });
             return json{{"udid", kCard}};
         },
         "libimobiledevice ffi error: pair_device join: task panicked with message \"lockdown "
         "state lost\""},
        {"cancelled", "download_file",
         [](TaskHarness& h) {
             // The cancel names both the device and the remote path; the path is taken from the
             // running download, so the two match.
             h.backend->on_download([&h](const std::string& remote, std::stop_token) {
                 h.call("cancel_download", json{{"udid", kCard}, {"remotePath", remote}});
             });
             return download(h);
         },
         "operation cancelled"},
        {"job died", "download_file",
         [](TaskHarness& h) {
             h.backend->on_download(
                 [](const std::string&, std::stop_token) { throw Panic("session state lost"); });
             return download(h);
         },
         "libimobiledevice ffi error: download_file join: task panicked with message \"session "
         "state lost\""},
        // The driver commands.
        {"job died", "install_apple_drivers_cmd",
         [](TaskHarness& h) {
             // Replacing the runner in the shared state is enough, since the command takes its
             // runner from there when called.
             h.state->drivers.runner = std::make_shared<DyingRunner>();
             return json::object();
         },
         "libimobiledevice ffi error: install_apple_drivers join: task panicked with message "
         "\"runner state lost\""},
        {"probe failed", "wait_for_apple_drivers_cmd",
         [](TaskHarness& h) {
             // The probe returns this failure as a value, which gives the "registry: " prefix; the
             // next row throws from the probe and gets the "join" form instead.
             h.packages->fails("/var/lib/dpkg/status: Permission denied (os error 13)");
             return json::object();
         },
         "registry: /var/lib/dpkg/status: Permission denied (os error 13)"},
        {"job died", "wait_for_apple_drivers_cmd",
         [](TaskHarness& h) {
             h.state->drivers.packages = std::make_shared<DyingPackages>();
             return json::object();
         },
         "libimobiledevice ffi error: wait_for_apple_drivers join: task panicked with message "
         "\"package database state lost\""},
    };
    // Each row gets a new harness because the scripted damage lasts: a dropped table or a poisoned
    // database would spoil the rows after it.
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.command) + ": " + row.what);
        TaskHarness h;
        h.backend->set_files({test::fake_device_file("DCIM/IMG_0001.JPG", "photo")});
        // The card has to be discovered before the command runs, or kCard would be as unknown as
        // vol:NOPE and the scripted failure would not be reached.
        h.discover();
        const json args = row.setup(h);
        EXPECT_EQ(h.call(row.command, args), test::answered_err(row.text));
    }
}

// One harness serves all the rows, and no device is discovered, because the arguments are refused
// before a device is looked up.
TEST(LongCommandErrors, AMissingArgumentNamesItAndTheCommand) {
    TaskHarness h;
    struct Row {
        const char* command;
        json args;
        const char* key;
    } rows[] = {
        {"scan_device", json::object(), "udid"},
        {"preview_transfer", json{{"udid", kCard}}, "destinationRoot"},
        {"pair_device", json::object(), "udid"},
        {"download_file", json{{"udid", kCard}, {"localPath", "/p"}}, "remotePath"},
        {"download_file", json{{"udid", kCard}, {"remotePath", "r"}}, "localPath"},
    };
    // Command and key each appear twice in the text: the first row expects "invalid args `udid`
    // for command `scan_device`: command scan_device missing required key udid".
    for (const auto& row : rows)
        EXPECT_EQ(h.call(row.command, row.args),
                  test::answered_err(fmt::format(
                      "invalid args `{}` for command `{}`: command {} missing required key {}",
                      row.key, row.command, row.command, row.key)));
    // The counters show that no refused call got as far as the backend.
    EXPECT_EQ(h.backend->counts().enumerate_dcim, 0u);
    EXPECT_EQ(h.backend->counts().pairing_state, 0u);
    EXPECT_EQ(h.backend->counts().download_file, 0u);
}

// Both calls must use the same harness: a mark left behind by the dead job could only be noticed
// by a second call on the same state.
TEST(LongCommandErrors, AnInstallationWhoseJobDiedDoesNotBlockTheNextOne) {
    TaskHarness h;
    h.state->drivers.runner = std::make_shared<DyingRunner>();
    EXPECT_EQ(h.call("install_apple_drivers_cmd"),
              test::answered_err("libimobiledevice ffi error: install_apple_drivers join: task "
                                 "panicked with message \"runner state lost\""));
    // Puts the harness's own runner back, scripted to exit with 0. The expected answer is JSON
    // text, hence the quotes inside the string.
    h.state->drivers.runner = h.runner;
    h.runner->exits_with(0);
    EXPECT_EQ(h.call("install_apple_drivers_cmd"), test::answered_ok("\"wingetSucceeded\""));
}

}  // namespace
}  // namespace kv
