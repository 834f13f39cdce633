/*
 * Checks how a request is matched by name to a command and how its answer comes back. The fixture
 * fills a small table with an inline command that reads arguments, a task command and one that
 * throws; each test sends requests through ipc_invoke_handler and reads the reply from a future.
 * The handler's own result tells whether the name was found, while success or failure of the
 * command travels through the responder. A shared counter shows whether a body ran. The last test
 * looks at the real default table instead.
 */
#include "commands/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "commands/bodies.h"
#include "ipc/json_reader.h"
#include "platform/runtime/runtime.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

// Catches one answer as a pair of success flag and text. The responder keeps a pointer to this
// object, so it must stay in place until the answer has arrived. A promise takes a value once, so
// a second answer would throw.
struct Answered {
    std::promise<std::pair<bool, std::string>> p;
    // Must be declared after the promise, from which it is initialised.
    std::future<std::pair<bool, std::string>> f = p.get_future();
    shell::Responder responder() {
        return shell::Responder([this](bool ok, std::string s) {
            p.set_value({ok, std::move(s)});
        });
    }
};

// The request holds a responder that points into the given Answered, so that object has to outlive
// the request.
shell::Request make_request(std::string cmd, std::optional<nlohmann::json> args, Answered& a) {
    return shell::Request{std::move(cmd), std::move(args), a.responder(), nullptr};
}

class Dispatcher : public ::testing::Test {
  protected:
    // The runtime is set up here because a task command needs one to run on.
    std::shared_ptr<AppState> state = [] {
        auto s = std::make_shared<AppState>();
        s->runtime = std::make_shared<rt::Runtime>(2);
        return s;
    }();
    // Atomic because a task body may count on a runtime thread while the test reads on its own.
    std::atomic<int> body_runs{0};
    CommandTable table;

    void SetUp() override {
        // A counting stand-in with the argument collection of a real command.
        table.add_inline(
            "cancel_download", [this](const std::shared_ptr<AppState>&, const shell::Request& r) {
                // The arguments are read one after the other and the first bad one is answered, so
                // with both missing the error names udid. The counter is raised only after both
                // were read.
                auto udid = ipc::read_arg(r.args, r.command, "udid", ipc::read_string);
                if (!udid) return r.respond.err(udid.error());
                auto path = ipc::read_arg(r.args, r.command, "remotePath", ipc::read_string);
                if (!path) return r.respond.err(path.error());
                ++body_runs;
                r.respond.ok("null");
            });
        table.add_task("start_transfer",
                       [this](std::shared_ptr<AppState>, shell::Request r) -> rt::Task<void> {
                           ++body_runs;
                           r.respond.ok("\"late\"");
                           co_return;
                       });
        table.add_inline("panics", [](const std::shared_ptr<AppState>&, const shell::Request&) {
            throw Panic("database mutex poisoned");
        });
    }
};

TEST_F(Dispatcher, NamesAreMatchedExactly) {
    // Wrong case, a trailing space, an empty name and a longer name that begins with a real one
    // must each miss the table.
    for (const char* name : {"Cancel_download", "cancel_download ", "", "cancel_downloads"}) {
        Answered a;
        EXPECT_FALSE(
            ipc_invoke_handler(state, make_request(name, nlohmann::json::object(), a), table))
            << name;
        // An unknown name is reported by the return value alone; the responder must stay unused.
        // The zero wait only looks whether an answer is there.
        EXPECT_NE(a.f.wait_for(0ms), std::future_status::ready) << name;
    }
    EXPECT_EQ(body_runs.load(), 0);
}

TEST_F(Dispatcher, ARefusedArgumentIsAnsweredWithTheBridgeTextAndTheBodyNeverRuns) {
    // A missing key, a null and a value of the wrong type each have their own wording. Having no
    // arguments at all is worded as a bytes payload, not as a missing key.
    struct Case {
        std::optional<nlohmann::json> args;
        std::string error;
    } cases[] = {
        {nlohmann::json::parse(R"({"udid":"u","remotePath":5})"),
         "invalid args `remotePath` for command `cancel_download`: invalid type: integer `5`, "
         "expected a string"},
        {nlohmann::json::parse(R"({"remotePath":"/a"})"),
         "invalid args `udid` for command `cancel_download`: command cancel_download missing "
         "required key udid"},
        {nlohmann::json::parse(R"({"udid":null,"remotePath":"/a"})"),
         "invalid args `udid` for command `cancel_download`: invalid type: null, expected a "
         "string"},
        {std::nullopt,
         "invalid args `udid` for command `cancel_download`: command cancel_download expected a "
         "value for key "
         "udid but received a bytes payload"},
    };
    for (auto& c : cases) {
        Answered a;
        // True even though the argument is refused: the command was found, and the refusal goes
        // out as its answer.
        ASSERT_TRUE(ipc_invoke_handler(state, make_request("cancel_download", c.args, a), table));
        auto [ok, text] = a.f.get();
        EXPECT_FALSE(ok);
        EXPECT_EQ(text, c.error);
    }
    EXPECT_EQ(body_runs.load(), 0);
}

TEST_F(Dispatcher, ExtraKeysAreIgnored) {
    Answered a;
    ASSERT_TRUE(ipc_invoke_handler(
        state,
        make_request("cancel_download",
                     nlohmann::json::parse(R"({"udid":"u","remotePath":"/a","x":[1]})"), a),
        table));
    // The additional key "x" changes neither the answer nor the single run of the body.
    EXPECT_EQ(a.f.get(), std::make_pair(true, std::string("null")));
    EXPECT_EQ(body_runs.load(), 1);
}

TEST_F(Dispatcher, TaskCommandsReturnAtOnceAndAnswerLater) {
    Answered a;
    EXPECT_TRUE(ipc_invoke_handler(state, make_request("start_transfer", std::nullopt, a), table));
    // The bounded wait comes before get, which would otherwise block for good if the task never
    // answered.
    ASSERT_EQ(a.f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(a.f.get().second, "\"late\"");
}

// The thrown Panic must become an error answer with its own text and not escape the handler. The
// second request, on the same table and state, shows that later commands still work.
TEST_F(Dispatcher, AFatalErrorInAnInlineCommandIsAnsweredAndTheDispatcherGoesOn) {
    Answered a;
    EXPECT_TRUE(
        ipc_invoke_handler(state, make_request("panics", nlohmann::json::object(), a), table));
    EXPECT_EQ(a.f.get(), std::make_pair(false, std::string("database mutex poisoned")));
    Answered b;
    EXPECT_TRUE(ipc_invoke_handler(
        state,
        make_request("cancel_download", nlohmann::json::parse(R"({"udid":"u","remotePath":"/a"})"),
                     b),
        table));
    EXPECT_TRUE(b.f.get().first);
}

TEST(DefaultCommandTable, RoutesEveryCommandOfThePage) {
    const char* all[] = {"app_info",
                         "db_health",
                         "prefs_get",
                         "prefs_set",
                         "discover_devices",
                         "scan_device",
                         "cancel_scan",
                         "pair_device",
                         "cancel_pair",
                         "enumerate_dcim",
                         "device_storage_info",
                         "download_file",
                         "cancel_download",
                         "preview_transfer",
                         "build_transfer_plan",
                         "start_transfer",
                         "cancel_transfer",
                         "copied_count",
                         "device_resume_info",
                         "list_known_devices",
                         "reset_device_data",
                         "reset_all_data",
                         "count_media_in_folder",
                         "open_folder",
                         "check_apple_drivers_cmd",
                         "install_apple_drivers_cmd",
                         "wait_for_apple_drivers_cmd"};
    const auto& t = default_command_table();
    // Equal counts here, together with finding each listed name below, leave no room for a command
    // in the table that the list lacks. A new command therefore has to be added to this list too.
    EXPECT_EQ(t.names().size(), std::size(all));
    // The commands that must run as tasks; the others in the list must be inline.
    const std::set<std::string> tasks = {"scan_device",
                                         "pair_device",
                                         "download_file",
                                         "preview_transfer",
                                         "start_transfer",
                                         "install_apple_drivers_cmd",
                                         "wait_for_apple_drivers_cmd"};
    for (const char* n : all) {
        const CommandEntry* e = t.find(n);
        ASSERT_NE(e, nullptr) << n;
        // Works in both directions: a listed task without a task body fails, and so does an inline
        // command that has one.
        EXPECT_EQ(static_cast<bool>(e->task_body), tasks.count(n) == 1) << n;
    }
}

}  // namespace
}  // namespace kv
