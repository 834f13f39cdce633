// cancel_transfer, check_apple_drivers_cmd, the entry lines of the inline
// commands, cancel_scan across dispatcher calls, and the error-text helpers.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "commands/app_harness.h"
#include "commands/error_text.h"
#include "core/panic.h"
#include "platform/shell/dispatch_thread.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::AppHarness;
using test::err;
using test::LogCapture;
using test::ok;

// Sends the short commands through an in-process harness and compares each answer with an exact
// JSON or error text. State that a command reads or changes, such as the transfer token slot, the
// package probe, the catalogue and the data folder lookup, is set up directly on the harness, and
// log lines are read back through a `LogCapture`. The scan test is the exception in its path: it
// delivers its requests to a `DispatchThread`, because it needs two commands in flight at once.
// The last test calls the error-text helpers without any command.
constexpr const char* kCommands = "kestrovan_lib::commands";

TEST(CancelTransfer, FiresTheTokenInTheSlotAndLeavesItThere) {
    AppHarness h;
    EXPECT_EQ(h.call("cancel_transfer"), ok("null"));
    EXPECT_FALSE(h.state->current_transfer_token.has_value());

    // Copies of a `std::stop_source` share one stop state. The slot gets a copy here, so a stop
    // requested through the slot also shows in `running`.
    std::stop_source running;
    h.state->current_transfer_token = running;
    EXPECT_EQ(h.call("cancel_transfer"), ok("null"));
    EXPECT_TRUE(running.stop_requested());
    // An assertion that ends the test, because the next line dereferences the optional.
    ASSERT_TRUE(h.state->current_transfer_token.has_value());
    EXPECT_TRUE(h.state->current_transfer_token->stop_requested());
    // Twice in a row changes nothing more.
    EXPECT_EQ(h.call("cancel_transfer"), ok("null"));
    EXPECT_TRUE(h.state->current_transfer_token.has_value());
}

TEST(CheckAppleDrivers, AnswersTheProbesStatusOrItsDeviceError) {
    AppHarness h;
    // `script` sets what the package probe reports and must run just before the call whose answer
    // is compared. A partial installation answers "inconclusive", and a failed probe becomes an
    // error with the prefix "registry: ".
    struct Case {
        std::function<void()> script;
        test::Answer answer;
    } cases[] = {
        {[&] { h.packages->answers(pkgstatus::PackageState::Installed); }, ok("\"installed\"")},
        {[&] { h.packages->answers(pkgstatus::PackageState::NotInstalled); },
         ok("\"notInstalled\"")},
        {[&] { h.packages->answers(pkgstatus::PackageState::Partial); }, ok("\"inconclusive\"")},
        {[&] { h.packages->fails("/var/lib/dpkg/status: Permission denied (os error 13)"); },
         err("registry: /var/lib/dpkg/status: Permission denied (os error 13)")},
    };
    // One capture spans the whole loop, so the count below is the total: four cases give four
    // entry lines, the failing probe included.
    LogCapture logs;
    for (const auto& c : cases) {
        c.script();
        EXPECT_EQ(h.call("check_apple_drivers_cmd"), c.answer);
    }
    EXPECT_EQ(logs.count("check_apple_drivers IPC invoked"), std::size(cases));
    EXPECT_EQ(h.packages->last_query().first, "usbmuxd");
}

// One command with the arguments to send and the entry line expected from it. `fields` is compared
// by position, so its order matters as well as its names and values.
struct EntryLine {
    const char* command;
    json args;
    const char* message;  // nullptr: the command writes no entry line
    std::vector<log::Field> fields;
};

TEST(EntryLines, EveryInlineCommandLogsItsNameFirstAtDebugLevel) {
    AppHarness h;
    const std::string folder = (h.dir / "Pictures" / "Trip").string();
    fs::create_directories(folder);
    // The UTF-8 bytes of the ellipsis character and a slash. A logged path keeps only its last
    // folder, so ".../Pictures/Trip" is expected as "…/Trip".
    const std::string ellipsis = "\xE2\x80\xA6/";
    const EntryLine lines[] = {
        {"app_info", json::object(), "app_info IPC invoked", {}},
        {"db_health", json::object(), "db_health IPC invoked", {}},
        {"reset_all_data", json::object(), "reset_all_data IPC invoked", {}},
        {"reset_device_data",
         {{"deviceId", "vol:A1"}},
         "reset_device_data IPC invoked",
         {{"udid", "vol:A1"}}},
        {"device_resume_info",
         {{"deviceId", " raw id "}},
         "device_resume_info IPC invoked",
         {{"udid", " raw id "}}},
        {"build_transfer_plan",
         {{"request", {{"deviceId", "mtp:x"}}}},
         "build_transfer_plan IPC invoked",
         {{"udid", "mtp:x"}}},
        {"count_media_in_folder",
         {{"path", folder}},
         "count_media_in_folder IPC invoked",
         {{"path", ellipsis + "Trip"}}},
        {"open_folder",
         {{"path", folder}},
         "open_folder IPC invoked",
         {{"path", ellipsis + "Trip"}}},
        {"cancel_transfer", json::object(), "cancel_transfer IPC invoked", {}},
        {"check_apple_drivers_cmd", json::object(), "check_apple_drivers IPC invoked", {}},
        {"list_known_devices", json::object(), nullptr, {}},
        {"copied_count", {{"udid", "u"}, {"destinationRoot", folder}}, nullptr, {}},
    };
    for (const auto& l : lines) {
        // A fresh capture for each command, opened before the call; otherwise `events.front()`
        // would still be the line of the first command in the table.
        LogCapture logs;
        auto answer = h.call(l.command, l.args);
        EXPECT_TRUE(answer.ok) << l.command << ": " << answer.payload;
        auto events = logs.events();
        std::vector<log::Event> entries;
        for (const auto& e : events)
            if (e.message.find("IPC invoked") != std::string::npos) entries.push_back(e);
        // These commands may log other things; only a line containing "IPC invoked" is ruled out.
        if (!l.message) {
            EXPECT_TRUE(entries.empty()) << l.command;
            continue;
        }
        ASSERT_FALSE(events.empty()) << l.command;
        const auto& first = events.front();
        EXPECT_EQ(first.message, l.message);
        EXPECT_EQ(first.level, log::Level::Debug) << l.command;
        EXPECT_EQ(first.target, kCommands) << l.command;
        // Equal sizes must hold before the loop indexes both lists with the same `i`.
        ASSERT_EQ(first.fields.size(), l.fields.size()) << l.command;
        for (std::size_t i = 0; i < l.fields.size(); ++i) {
            EXPECT_EQ(first.fields[i].name, l.fields[i].name) << l.command;
            EXPECT_EQ(first.fields[i].value, l.fields[i].value) << l.command;
        }
    }
}

TEST(CancelScan, StopsAnEnumerationRunningInAnotherDispatcherCall) {
    AppHarness h;
    h.volumes->set_files({test::fake_device_file("DCIM/100CANON/IMG_1.JPG", "x")});
    std::promise<void> entered;
    auto entered_future = entered.get_future();
    // Runs inside the enumeration. Setting the promise tells the test that the listing has begun;
    // a second enumeration would throw here, since a promise can be set only once.
    h.volumes->on_enumerate([&](std::stop_token token) {
        entered.set_value();
        // Holds the listing open until the scan token is fired.
        std::mutex m;
        // The `_any` variant is needed because only it has a `wait` that takes a stop token. With
        // a predicate that is always false, the wait can end only through a stop request.
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait(lock, token, [] { return false; });
    });

    // Declared after the harness and the promise, so it is destroyed before them; its handler uses
    // `h` by reference.
    shell::DispatchThread dispatcher(
        [&](shell::Request r) { return ipc_invoke_handler(h.state, std::move(r)); },
        [](const shell::Request& r) { r.respond.err("not found"); });
    auto deliver = [&](const std::string& command, json args) {
        // A promise can only be moved. Holding it by shared pointer keeps the responder's callable
        // copyable and the promise alive until the answer comes.
        auto p = std::make_shared<std::promise<test::Answer>>();
        auto f = p->get_future();
        dispatcher.deliver(shell::Request{command, std::move(args),
                                          shell::Responder([p](bool good, std::string s) {
                                              p->set_value({good, std::move(s)});
                                          }),
                                          nullptr});
        return f;
    };

    auto listing = deliver("enumerate_dcim", {{"udid", "vol:A1B2C3D4"}});
    // Waiting for the hook first makes sure that there is a running scan to cancel. The long limit
    // only guards against a hang.
    ASSERT_EQ(entered_future.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(h.state->device_service->has_scan_token("vol:A1B2C3D4"));
    // A wait of zero length just polls: the listing must still be open when the cancellation is
    // sent.
    EXPECT_NE(listing.wait_for(0s), std::future_status::ready);

    // The dispatcher thread is busy with the listing; the cancellation does
    // not queue behind it.
    auto cancel = deliver("cancel_scan", {{"udid", "vol:A1B2C3D4"}});
    ASSERT_EQ(cancel.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(cancel.get(), ok("null"));
    ASSERT_EQ(listing.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(listing.get(), err("operation cancelled"));
    // The token must already be gone by the time the listing's answer has arrived.
    EXPECT_FALSE(h.state->device_service->has_scan_token("vol:A1B2C3D4"));
}

TEST(FatalErrors, APoisonedCatalogueLockEndsEachCatalogueCommandWithItsText) {
    AppHarness h;
    try {
        // An exception that leaves the callback while the catalogue lock is held poisons the lock.
        // It also comes out of `with_conn`, hence the catch.
        h.state->database->with_conn([](sqlite::Connection&) -> int { throw Panic("boom"); });
    } catch (const Panic&) {
    }
    ASSERT_TRUE(h.state->database->is_poisoned());
    const std::pair<const char*, json> calls[] = {
        {"db_health", json::object()},
        {"reset_all_data", json::object()},
        {"reset_device_data", {{"deviceId", "d"}}},
        {"device_resume_info", {{"deviceId", "d"}}},
        {"list_known_devices", json::object()},
        {"copied_count", {{"udid", "d"}, {"destinationRoot", "/x"}}},
        {"build_transfer_plan", {{"request", {{"deviceId", "d"}}}}},
    };
    for (const auto& [command, args] : calls)
        EXPECT_EQ(h.call(command, args), err("database mutex poisoned")) << command;
    // The commands that need no catalogue go on answering.
    EXPECT_EQ(h.call("cancel_transfer"), ok("null"));
    // Reading the preferences must not depend on the catalogue lock either.
    EXPECT_TRUE(h.call("prefs_get").ok);
}

TEST(FatalErrors, ADataFolderTheSystemNoLongerReportsEndsTheCommandWithItsText) {
    AppHarness h;
    // Replaces the environment lookup, so every variable reads as unset and no data folder can be
    // found.
    h.state->data_dir_env.get = [](const char*) { return std::optional<std::string>{}; };
    for (const char* command : {"app_info", "prefs_get"})
        EXPECT_EQ(h.call(command), err("OS reports no roaming AppData directory")) << command;
    EXPECT_EQ(h.call("prefs_set", {{"prefs", json::object()}}),
              err("OS reports no roaming AppData directory"));
}

TEST(ErrorTexts, AreTheDisplayTextsWithInvalidUtf8Replaced) {
    EXPECT_EQ(db_error_text(DbError::sqlite(1, "no such table: assets")),
              "sqlite: no such table: assets");
    EXPECT_EQ(device_error_text(DeviceError::not_connected("vol:X")),
              DeviceError::not_connected("vol:X").display());
    // Each layer adds its own prefix: the database error gives "sqlite: disk I/O error", and the
    // application error puts "db: " before it.
    EXPECT_EQ(app_error_text(AppError::from_db(DbError::sqlite(1, "disk I/O error"))),
              "db: sqlite: disk I/O error");
    EXPECT_EQ(app_error_text(AppError::disk_full("No space left on device (os error 28)")),
              "disk full: No space left on device (os error 28)");
    // A lone 0xE9 byte at the end is not valid UTF-8, so it is replaced by the three bytes EF BF
    // BD, the encoding of U+FFFD.
    EXPECT_EQ(db_error_text(DbError::from_io(io_error_custom("/media/caf\xE9"))),
              "io: /media/caf\xEF\xBF\xBD");
    EXPECT_EQ(text_error_answer("not a directory: x"), "not a directory: x");
}

}  // namespace
}  // namespace kv
