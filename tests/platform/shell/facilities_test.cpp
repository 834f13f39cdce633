// Facility calls as the page sends them (the page's own contract fixtures):
// the permission check, the router's answers and what reaches the window.
#include "platform/shell/facilities.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <vector>

namespace kv::shell {
namespace {

// Keeps one entry in `calls` for each recorded call, in arrival order, so a test compares a single
// vector. Window actions are recorded by bare name, while `notify:` and `open:` entries carry
// their arguments after a colon; the contract test relies on that colon to tell the two apart. The
// two queries, `is_maximized` and `notification_server_available`, leave no entry.
struct FakeWindow : Facilities {
    std::vector<std::string> calls;
    bool maximized = false;
    bool server = true;
    void minimize() override { calls.push_back("minimize"); }
    void maximize() override { calls.push_back("maximize"), maximized = true; }
    void unmaximize() override { calls.push_back("unmaximize"), maximized = false; }
    bool is_maximized() override { return maximized; }
    void destroy() override { calls.push_back("destroy"); }
    void close() override { calls.push_back("close"); }
    Expected<void, std::string> start_dragging() override {
        calls.push_back("start_dragging");
        return {};
    }
    // Answers before returning, with JSON text: the inner quotes belong to the payload, because
    // the contract test parses it and compares it with the fixture's folder.
    void choose_folder(const std::optional<std::string>&, Responder r) override {
        calls.push_back("choose_folder");
        r.ok("\"/home/lea/Pictures/Phone\"");
    }
    // With `hold`, the service's answers wait until `release`, as a slow
    // service's would.
    bool hold = false;
    std::vector<std::function<void()>> held;
    // Both notification callbacks pass through here. With `hold` false the answer runs inside the
    // call itself, so it has arrived by the time the router returns; `Harness::call` depends on
    // that.
    void later(std::function<void()> answer) {
        if (hold)
            held.push_back(std::move(answer));
        else
            answer();
    }
    // Takes the list out before running it, so an answer that queues another appends to a fresh
    // `held` instead of growing the vector being walked. With `hold` still set, such a new answer
    // waits for the next `release`.
    void release() {
        auto waiting = std::move(held);
        held.clear();
        for (auto& a : waiting) a();
    }
    // `server` is read when the answer runs, not when the question is asked, so a test that
    // changes it before `release` changes the answers already held. `done` is copied into the
    // closure because the parameter ends with this call.
    void notification_server_available(std::function<void(bool)> done) override {
        later([this, done] { done(server); });
    }
    // The entry is made at once, even if the answer is held or turns out to be a failure. A title
    // `T` without a body is recorded as `notify:T|`.
    void notify(const std::string& t, const std::string& b,
                std::function<void(Expected<void, std::string>)> done) override {
        calls.push_back("notify:" + t + "|" + b);
        later([this, done] {
            if (server)
                done({});
            else
                done(fail(std::string("no notification service")));
        });
    }
    Expected<void, std::string> open_address(const std::string& a) override {
        calls.push_back("open:" + a);
        return {};
    }
};

// `answers` lets a test tell no answer (0) and a repeated answer (2 or more) from the single one
// that is expected; `ok` and `payload` alone would show only the last.
struct Result {
    bool ok = false;
    std::string payload;
    int answers = 0;
};

// One harness carries its listeners and recorded calls from one `call` to the next, so a test that
// counts entries from zero needs a new one.
struct Harness {
    acl::Authority authority{acl::resolve_main_grant()};
    AppIdentity identity{"Kestrovan", "0.4.1", "com.kestrovan.windows"};
    ListenerRegistry listeners;
    FakeWindow window;

    Result call(const std::string& key, const nlohmann::json& args, std::string label = "main",
                acl::ExecutionContext ctx = acl::ExecutionContext::Local) {
        // Shared with the responder's callback, which may be kept beyond this function when the
        // window holds its answers. The caller gets a copy taken on return, so an answer that
        // comes later is not seen in it: use `call` only while `window.hold` is false.
        auto result = std::make_shared<Result>();
        Responder r([result](bool ok, std::string payload) {
            result->ok = ok;
            result->payload = std::move(payload);
            result->answers++;
        });
        route_facility_call(authority, identity, listeners, window, label, ctx, key, args, r);
        return *result;
    }
};

// A file that cannot be opened is reported with its directory, and the parse then throws on the
// empty input, which ends the calling test as a failure.
nlohmann::json contract_calls() {
    std::ifstream in(KV_WEB_CONTRACT_DIR "/calls.json");
    EXPECT_TRUE(in.good()) << KV_WEB_CONTRACT_DIR;
    return nlohmann::json::parse(in);
}

TEST(Facilities, EveryFacilityCallOfThePageIsAnsweredAsItsFixtureSays) {
    Harness h;
    int checked = 0;
    for (const auto& c : contract_calls()) {
        const std::string cmd = c["message"]["cmd"];
        // The fixtures also hold commands that are not facility calls; they are passed over and
        // not counted.
        if (!acl::is_facility_key(cmd)) continue;
        ++checked;
        auto r = h.call(cmd, c["message"]["args"]);
        EXPECT_EQ(r.answers, 1) << cmd;
        // The one fixture here that must be refused, so it is settled before the assertion that
        // the call succeeded.
        if (cmd == "plugin:window|set_progress_bar") {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.payload, "Command plugin:window|set_progress_bar not allowed by ACL");
            continue;
        }
        ASSERT_TRUE(r.ok) << cmd << ": " << r.payload;
        auto got = nlohmann::json::parse(r.payload);
        const auto& want = c["answer"];
        // For most calls only the JSON type has to agree, since a value such as a listener id
        // depends on the calls made before it. The version, the chosen folder and the notification
        // answers are fixed by the harness and the fake window, so those are compared whole;
        // changing them in the fixture means changing them here too.
        EXPECT_EQ(got.type(), want.type()) << cmd << ": " << r.payload;
        if (cmd == "plugin:app|version" || cmd == "plugin:dialog|open" ||
            cmd.starts_with("plugin:notification")) {
            EXPECT_EQ(got, want) << cmd;
        }
    }
    // Without a lower bound the test would pass even if the filter above let nothing through.
    EXPECT_GE(checked, 15);
    // Each window call reached the window, in order.
    const std::vector<std::string> window_calls = {"minimize",     "maximize", "unmaximize",
                                                   "destroy",      "close",    "start_dragging",
                                                   "choose_folder"};
    // Dropping the entries with a colon leaves the window actions. They follow the order of the
    // calls in the fixture file, so reordering that file changes the list expected above.
    std::vector<std::string> seen;
    for (const auto& c : h.window.calls)
        if (c.find(':') == std::string::npos) seen.push_back(c);
    EXPECT_EQ(seen, window_calls);
}

TEST(Facilities, ListenIdsAndTheCloseListener) {
    Harness h;
    auto a = h.call("plugin:event|listen", {{"event", "kestrovan://close-requested"}});
    auto b = h.call("plugin:event|listen", {{"event", "kestrovan://close-requested"}});
    // Stops here on a refusal, because `std::stoll` below would throw on an error text; a
    // successful payload is the id as a plain number.
    ASSERT_TRUE(a.ok && b.ok);
    EXPECT_NE(a.payload, b.payload);
    EXPECT_TRUE(h.listeners.listening("kestrovan://close-requested"));
    h.call("plugin:event|unlisten",
           {{"event", "kestrovan://close-requested"}, {"eventId", std::stoll(a.payload)}});
    // Both registrations are for the same event, so removing the first id leaves the second one
    // listening.
    EXPECT_TRUE(h.listeners.listening("kestrovan://close-requested"));
    // An id of another event removes nothing.
    h.call("plugin:event|unlisten",
           {{"event", "device-change"}, {"eventId", std::stoll(b.payload)}});
    EXPECT_TRUE(h.listeners.listening("kestrovan://close-requested"));
    h.call("plugin:event|unlisten",
           {{"event", "kestrovan://close-requested"}, {"eventId", std::stoll(b.payload)}});
    EXPECT_FALSE(h.listeners.listening("kestrovan://close-requested"));
    // A new page starts with none, and ids are never reused.
    auto c = h.call("plugin:event|listen", {{"event", "device-change"}});
    // Drops the listeners but not the numbering, so an id remembered from before cannot match a
    // listener registered afterwards.
    h.listeners.clear();
    EXPECT_FALSE(h.listeners.listening("device-change"));
    auto d = h.call("plugin:event|listen", {{"event", "device-change"}});
    // Compared as numbers, since as text "10" would sort before "9".
    EXPECT_GT(std::stoll(d.payload), std::stoll(c.payload));
}

TEST(Facilities, RefusalsAndBadArguments) {
    Harness h;
    // `label` is the window the call comes from, while a `label` inside `args` names the window it
    // is aimed at. Caller `other` aiming at `main` is refused by the permission check; caller
    // `main` aiming at `settings` passes it and gets `window not found: settings`.
    struct Case {
        std::string key;
        nlohmann::json args;
        std::string label;
        acl::ExecutionContext ctx;
        std::string error;
    } cases[] = {
        {"plugin:window|minimize",
         {{"label", "main"}},
         "other",
         acl::ExecutionContext::Local,
         "Command plugin:window|minimize not allowed by ACL"},
        {"plugin:window|minimize",
         {{"label", "main"}},
         "main",
         acl::ExecutionContext::Remote,
         "Command plugin:window|minimize not allowed by ACL"},
        {"plugin:window|minimize",
         {{"label", "settings"}},
         "main",
         acl::ExecutionContext::Local,
         "window not found: settings"},
        {"plugin:event|emit",
         {{"event", "device-change"}},
         "main",
         acl::ExecutionContext::Local,
         "Command plugin:event|emit not found"},
        {"plugin:event|emit_to",
         {},
         "main",
         acl::ExecutionContext::Local,
         "Command plugin:event|emit_to not found"},
        {"plugin:fs|read_file",
         {{"path", "/etc/passwd"}},
         "main",
         acl::ExecutionContext::Local,
         "Command plugin:fs|read_file not found"},
        {"plugin:updater|download_and_install",
         {},
         "main",
         acl::ExecutionContext::Local,
         "Command plugin:updater|download_and_install not found"},
        {"plugin:webview|internal_toggle_devtools",
         {},
         "main",
         acl::ExecutionContext::Local,
         "Command plugin:webview|internal_toggle_devtools not found"},
        {"plugin:event|listen",
         {{"event", 3}},
         "main",
         acl::ExecutionContext::Local,
         "invalid args `event` for command `listen`: expected a non-empty string"},
        {"plugin:event|unlisten",
         {{"event", "x"}},
         "main",
         acl::ExecutionContext::Local,
         "invalid args `eventId` for command `unlisten`: expected an integer"},
        {"plugin:notification|notify",
         {{"options", {{"body", "b"}}}},
         "main",
         acl::ExecutionContext::Local,
         "invalid args `options.title` for command `notify`: expected a string"},
        {"plugin:shell|open",
         {{"path", "file:///etc/passwd"}},
         "main",
         acl::ExecutionContext::Local,
         "the address is outside the scope of the shell's open command"},
        {"plugin:shell|open",
         {{"path", "javascript:alert(1)"}},
         "main",
         acl::ExecutionContext::Local,
         "the address is outside the scope of the shell's open command"},
        {"plugin:dialog|open",
         {{"options", {{"directory", false}}}},
         "main",
         acl::ExecutionContext::Local,
         "only one folder can be chosen"},
        {"plugin:dialog|open",
         {{"options", {{"directory", true}, {"multiple", true}}}},
         "main",
         acl::ExecutionContext::Local,
         "only one folder can be chosen"},
    };
    // The rows share one harness, so the two checks after the loop cover them all: had any refused
    // call reached the window or registered a listener for `x`, it would still show there.
    for (const auto& c : cases) {
        auto r = h.call(c.key, c.args, c.label, c.ctx);
        EXPECT_FALSE(r.ok) << c.key;
        EXPECT_EQ(r.payload, c.error) << c.key;
        EXPECT_EQ(r.answers, 1) << c.key;
    }
    EXPECT_TRUE(h.window.calls.empty());
    EXPECT_FALSE(h.listeners.listening("x"));
}

TEST(Facilities, NotificationsFollowTheServerAndAddressesGoOutUnchanged) {
    Harness h;
    h.window.server = false;
    EXPECT_EQ(h.call("plugin:notification|is_permission_granted", {}).payload, "false");
    // The two permission calls answer in different shapes: the first gives a JSON boolean, this
    // one a JSON string, hence the escaped quotes.
    EXPECT_EQ(h.call("plugin:notification|request_permission", {}).payload, "\"denied\"");
    h.call("plugin:shell|open", {{"path", "mailto:a@b"}});
    // The body is optional, unlike the title, whose absence is refused in the test above.
    h.call("plugin:notification|notify", {{"options", {{"title", "T"}}}});
    EXPECT_EQ(h.window.calls, (std::vector<std::string>{"open:mailto:a@b", "notify:T|"}));
    EXPECT_EQ(h.call("plugin:app|name", {}).payload, "\"Kestrovan\"");
    EXPECT_EQ(h.call("plugin:app|identifier", {}).payload, "\"com.kestrovan.windows\"");
}

TEST(Facilities, NotificationCallsAreAnsweredWhenTheServiceAnswersNotBefore) {
    Harness h;
    h.window.hold = true;
    // Shared by all the responders, so the order of its entries is the order in which the answers
    // came.
    auto results = std::make_shared<std::vector<std::pair<bool, std::string>>>();
    // Goes to the router directly because `Harness::call` returns a copy of its result, which
    // would miss an answer given later.
    auto call_later = [&](const std::string& key, const nlohmann::json& args) {
        Responder r([results](bool ok, std::string payload) {
            results->emplace_back(ok, std::move(payload));
        });
        route_facility_call(h.authority, h.identity, h.listeners, h.window, "main",
                            acl::ExecutionContext::Local, key, args, r);
    };
    call_later("plugin:notification|is_permission_granted", {});
    call_later("plugin:notification|request_permission", {});
    call_later("plugin:notification|notify", {{"options", {{"title", "T"}, {"body", "B"}}}});
    // The router has returned and nothing is answered yet: it did not wait.
    EXPECT_TRUE(results->empty());
    // One held answer per call shows that `request_permission` asks the service as well, rather
    // than granting by itself.
    EXPECT_EQ(h.window.held.size(), 3u);
    h.window.release();
    const std::vector<std::pair<bool, std::string>> expected = {
        {true, "true"}, {true, "\"granted\""}, {true, "null"}};
    EXPECT_EQ(*results, expected);

    // A service that is gone: the permission is denied and a notification
    // fails with the service's text.
    results->clear();
    // `hold` is still set, so these two calls also wait for `release`.
    h.window.server = false;
    call_later("plugin:notification|request_permission", {});
    call_later("plugin:notification|notify", {{"options", {{"title", "T"}}}});
    h.window.release();
    const std::vector<std::pair<bool, std::string>> refused = {{true, "\"denied\""},
                                                               {false, "no notification service"}};
    EXPECT_EQ(*results, refused);
}

TEST(Facilities, AnAddressOfAMillionCharactersIsAnsweredLikeAnyOther) {
    // The page may hand over any address; a long one in scope goes out whole,
    // one out of scope is refused, and the caller gets one answer each time.
    for (std::size_t length : {std::size_t{40000}, std::size_t{1} << 20}) {
        // A new harness for each length keeps the count of recorded calls at exactly one.
        Harness h;
        const std::string inside = "https://example.org/" + std::string(length, 'x');
        auto r = h.call("plugin:shell|open", {{"path", inside}});
        EXPECT_TRUE(r.ok) << r.payload;
        EXPECT_EQ(r.answers, 1);
        ASSERT_EQ(h.window.calls.size(), 1u);
        // Compares the full text, so a cut at any point shows: the prefix has 20 characters, which
        // makes the longer address 1,048,596.
        EXPECT_EQ(h.window.calls[0], "open:" + inside);
        auto refused = h.call("plugin:shell|open", {{"path", "ftp://" + std::string(length, 'x')}});
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.payload, "the address is outside the scope of the shell's open command");
        // Still one entry: the refused address never reached the window.
        EXPECT_EQ(h.window.calls.size(), 1u);
    }
}

}  // namespace
}  // namespace kv::shell
