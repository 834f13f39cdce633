// The real program's window on a virtual display: what the page sees, what
// the window manager sees, and what reaches the desktop's services.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/process_support.h"
#include "window/fake_notifications.h"
#include "window/window_harness.h"

namespace kv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives the real program from outside and checks it from both sides. The fixture tests start a
// WindowProgram on a temporary directory and assert that it is ready before they use its page.
// They then mix scripts run in the page, requests to the driver, and desktop tools such as
// xdotool, wmctrl and xprop that act on the X window. Effects that come in their own time are
// polled for, as a condition in the page, a line in the log or text in a file. The WindowStart
// tests do without the fixture, because they run the program to its end or just read its binary.
class WindowTest : public ::testing::Test {
  protected:
    // As a fixture member it outlives the WindowProgram objects local to a test body. Programs
    // started on it one after the other share their stored data, which the restart test relies on.
    TempDir tmp;
};

TEST_F(WindowTest, PageRendersInAFramelessCentredWindowAndAppInfoAnswers) {
    WindowProgram p(tmp.path());
    ASSERT_TRUE(p.wait_ready());
    // The script runs as the body of an async function, so it may await; what it returns comes
    // back as JSON.
    auto info = p.eval("return await window.kv.post('app_info');");
    EXPECT_EQ(info["dataDir"], p.data_dir().string());
    EXPECT_EQ(info["version"], "0.4.1");
    EXPECT_EQ(p.eval("return document.getElementById('status').textContent;"),
              "ready: 0.4.1 " + p.data_dir().string());
    EXPECT_EQ(p.eval("return await window.kv.post('plugin:app|version');"), "0.4.1");
    EXPECT_EQ(p.eval("return await window.kv.post('plugin:app|identifier');"),
              "com.kestrovan.windows");
    EXPECT_EQ(p.eval("return location.href;"), "kestrovan://localhost/index.html");
    EXPECT_EQ(p.eval("return window.isSecureContext;"), true);
    // Browsers offer randomUUID in secure contexts alone, so this call would throw if the
    // application's own scheme did not count as one.
    EXPECT_EQ(p.eval("return typeof crypto.randomUUID();"), "string");

    auto w = p.window();
    EXPECT_EQ(w["width"], 960);
    EXPECT_EQ(w["height"], 720);
    // On the 1920 by 1080 display a window of 960 by 720 is centred with its corner at (480, 180);
    // the match must be exact.
    EXPECT_EQ(w["x"], (1920 - 960) / 2);
    EXPECT_EQ(w["y"], (1080 - 720) / 2);
    EXPECT_EQ(w["decorated"], false);
    // No title bar takes room: the page fills the whole window.
    EXPECT_EQ(p.eval("return [innerWidth, innerHeight];"), json::array({960, 720}));
    // The window manager is asked for no frame of its own.
    std::string hints;
    ASSERT_EQ(run_tool({"xprop", "-id", p.xid(), "_MOTIF_WM_HINTS"}, &hints), 0);
    // The property lists flags, functions and decorations in that order: 0x2 says that the
    // decorations field counts, and the third value, 0, asks for none.
    EXPECT_NE(hints.find("0x2, 0x0, 0x0"), std::string::npos) << hints;

    auto out = test_output_dir();
    EXPECT_EQ(p.request("snapshot", {{"path", (out / "window-page.png").string()}})["ok"], "");
    EXPECT_EQ(p.request("screen", {{"path", (out / "window-screen.png").string()}})["ok"], "");
    // An empty or cut-off picture would still be a file, so the size is checked as well as the
    // answer.
    EXPECT_GT(fs::file_size(out / "window-page.png"), 1000u);
    EXPECT_TRUE(fs::is_directory(p.data_dir() / "webview"));
    // Sent with fire, not eval: the command ends the program, so there may be no page left to give
    // a result.
    p.fire("window.kv.post('plugin:window|destroy', {label: 'main'});");
    EXPECT_EQ(p.wait_exit(), 0);
}

TEST_F(WindowTest, MinimumSizeHoldsAndTheWindowGrowsFreely) {
    WindowProgram p(tmp.path());
    ASSERT_TRUE(p.wait_ready());
    const auto id = p.xid();
    // Asks for less than the minimum in both directions; the window must stop at 880 by 640 or
    // above.
    run_tool({"xdotool", "windowsize", id, "400", "300"});
    ASSERT_TRUE(p.wait_for("true"));
    // Gives the window manager time to act on the request. Read too early, the size could still be
    // the old 960 by 720, which meets both bounds as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto w = p.window();
    EXPECT_GE(w["width"].get<int>(), 880);
    EXPECT_GE(w["height"].get<int>(), 640);
    run_tool({"xdotool", "windowsize", id, "1300", "950"});
    // The limits lie 50 pixels under the size asked for, yet far above the starting 960 by 720, so
    // they hold only after the window has really grown.
    EXPECT_TRUE(p.wait_for("innerWidth > 1250 && innerHeight > 900"));
    std::string hints;
    // xprop prints a "maximum size" line when the window sets such a limit, so its absence shows
    // that growth is not capped.
    run_tool({"xprop", "-id", id, "WM_NORMAL_HINTS"}, &hints);
    EXPECT_EQ(hints.find("maximum size"), std::string::npos) << hints;
}

TEST_F(WindowTest, EventsFromABackEndThreadArriveIntact) {
    WindowProgram p(tmp.path());
    ASSERT_TRUE(p.wait_ready());
    // The array hangs on window because each eval has its own local scope; later scripts could not
    // see a local variable.
    p.eval("window.got = []; await window.kv.listen('device-change', (x) => window.got.push(x));");
    // Quotes, backslashes, a closing script tag, U+2028 and a byte that is
    // not UTF-8, inside a JSON string of the payload.
    const std::string payload =
        "[{\"id\":\"d1\",\"name\":\"a\\\"b\\\\c</script><script>x()</script>\xE2\x80\xA8 "
        "\xFF end\",\"n\":9007199254740991}]";
    auto r = p.emit("device-change", payload);
    EXPECT_EQ(r["ok"], "");
    ASSERT_TRUE(p.wait_for("window.got.length === 1"));
    auto got = p.eval("return window.got[0];");
    // The one byte that is not UTF-8 arrives as U+FFFD (EF BF BD). The rest, including the script
    // tags and U+2028, must be unchanged.
    EXPECT_EQ(got[0]["name"], "a\"b\\c</script><script>x()</script>\xE2\x80\xA8 \xEF\xBF\xBD end");
    // This is 2^53 - 1, the largest integer up to which a JavaScript number is exact, so a
    // conversion to a narrower type on the way would show.
    EXPECT_EQ(got[0]["n"], 9007199254740991LL);
    EXPECT_EQ(p.eval("return typeof window.x;"), "undefined");
    // Not JSON: refused to the emitter, nothing reaches the page.
    auto bad = p.emit("device-change", "{oops");
    // The emitter learns the outcome from the key: "ok" with an empty string above, "err" here.
    EXPECT_TRUE(bad.contains("err"));
    // An event nobody listens to is not delivered.
    p.emit("scan-progress", "{\"total\":1}");
    // Serves as a marker. Events keep their order, so once this one is in the page an earlier
    // scan-progress would be there too, and the count of zero below does not depend on timing.
    p.emit("device-change", "[]");
    ASSERT_TRUE(p.wait_for("window.got.length === 2"));
    EXPECT_EQ(p.eval("return window.__kvEvents.filter(e => e.event === 'scan-progress').length;"),
              0);
}

TEST_F(WindowTest, EventsThatComeWhileThePageIsBusyReachItTogetherAndWhole) {
    WindowProgram p(tmp.path());
    ASSERT_TRUE(p.wait_ready());
    // Each event notes the page task it came in: a microtask queued by the
    // first event of a task runs once that task is over.
    p.eval(
        "window.turns = []; let turn = 0, marked = false;"
        "await window.kv.listen('transfer-progress', (x) => {"
        "  if (!marked) { marked = true; queueMicrotask(() => { turn++; marked = false; }); }"
        "  window.turns.push([turn, x.n]); });");
    // The page is busy while the back-end sends; one call per event would
    // be one page task per event.
    p.fire("const end = Date.now() + 500; while (Date.now() < end) {}");
    // Sends 300 events whose payload n counts up from 0 while the page's loop of 500 ms is still
    // running.
    p.request("emit_seq", {{"event", "transfer-progress"}, {"count", 300}});
    ASSERT_TRUE(p.wait_for("window.turns.length === 300"));
    // Each entry is [turn, n]. Comparing n with the index catches a lost, doubled or swapped event
    // in one pass.
    EXPECT_EQ(p.eval("return window.turns.every(([, n], i) => n === i);"), true);
    // Counts the distinct turn numbers, which is the number of page tasks used. If the 300 events
    // came in two tasks, the entries would carry turns 0 and 1 and the result would be 2; one task
    // per event would give 300.
    const int tasks = p.eval("return new Set(window.turns.map(([t]) => t)).size;").get<int>();
    EXPECT_LE(tasks, 10);
    // Later events still come, also one at a time.
    p.request("emit_seq", {{"event", "transfer-progress"}, {"count", 1}});
    ASSERT_TRUE(p.wait_for("window.turns.length === 301"));
    // The numbering starts again with each emit_seq request, so the single later event sits at
    // index 300 but carries n = 0.
    EXPECT_EQ(p.eval("return window.turns[300][1];"), 0);
}

TEST_F(WindowTest, AnswersAndEventsKeepTheirOrder) {
    WindowProgram p(tmp.path());
    ASSERT_TRUE(p.wait_ready());
    p.eval(
        "window.seq = []; await window.kv.listen('transfer-progress', (x) => "
        "window.seq.push(x.n));");
    // Unlike in the test before, the page is left idle, so the events may come in many deliveries;
    // the order must hold across them too.
    p.request("emit_seq", {{"event", "transfer-progress"}, {"count", 500}});
    ASSERT_TRUE(p.wait_for("window.seq.length === 500"));
    EXPECT_EQ(p.eval("return window.seq.every((n, i) => n === i);"), true);
    // Events a command raised before it answered are in the page before the
    // answer resolves the page's promise.
    auto r = p.eval(
        "window.seen = []; await window.kv.listen('scan-progress', (x) => window.seen.push(x.n));"
        "const n = await window.kv.post('driver_emit_then_answer', {event: 'scan-progress', count: "
        "200});"
        "return [n, window.seen.length, window.seen.every((v, i) => v === i)];");
    EXPECT_EQ(r, json::array({200, 200, true}));
}

TEST_F(WindowTest, CommandsAndFacilityCallsAnswerAsTheContractSays) {
    WindowProgram p(tmp.path());
    ASSERT_TRUE(p.wait_ready());
    // settle turns both outcomes into arrays, so a refused command does not reject the whole
    // script and the calls after it still run. The type of the error is kept to show that the page
    // gets a plain string, not an Error object.
    auto r = p.eval(R"js(
        const settle = (pr) => pr.then((v) => ['ok', v], (e) => ['err', e, typeof e]);
        const kv = window.kv;
        return [
          await settle(kv.post('plugin:window|set_progress_bar', {label: 'main', value: {status: 'normal', progress: 78}})),
          await settle(kv.post('plugin:image|new', {})),
          await settle(kv.post('plugin:event|emit', {event: 'device-change', payload: []})),
          await settle(kv.post('no_such_command')),
          await settle(kv.post('plugin:window|is_maximized', {label: 'main'})),
          await settle(kv.post('plugin:shell|open', {path: 'file:///etc/passwd'})),
          await settle(kv.post('prefs_get')),
          await settle(kv.post('cancel_transfer')),
          await settle(kv.post('plugin:notification|is_permission_granted', {})),
        ];)js");
    // Two wordings are told apart here and below: "not allowed by ACL" for a command that is
    // refused, and "not found" for one that does not exist.
    EXPECT_EQ(r[0], json::array({"err", "Command plugin:window|set_progress_bar not allowed by ACL",
                                 "string"}));
    EXPECT_EQ(r[1], json::array({"err", "Command plugin:image|new not found", "string"}));
    EXPECT_EQ(r[2], json::array({"err", "Command plugin:event|emit not found", "string"}));
    // Just the outcome is checked here, as for the shell call in r[5]; the wording of these errors
    // is left open.
    EXPECT_EQ(r[3][0], "err");
    EXPECT_EQ(r[4], json::array({"ok", false}));
    EXPECT_EQ(r[5][0], "err");
    EXPECT_EQ(r[6][0], "ok");
    EXPECT_TRUE(r[6][1].contains("organizationStyle")) << r[6];
    // No transfer is running, so cancelling has nothing to stop and still succeeds, with null as
    // its answer.
    EXPECT_EQ(r[7], json::array({"ok", nullptr}));
    // The answer depends on a notification service being on the session bus; the test without such
    // a service expects false from the same call.
    EXPECT_EQ(r[8], json::array({"ok", true}));
    // A refusal disturbs nothing: the page still works.
    EXPECT_EQ(p.eval("return (await window.kv.post('app_info')).version;"), "0.4.1");
}

TEST_F(WindowTest, APageThatIsNotOursIsRefused) {
    WindowProgram p(tmp.path());
    ASSERT_TRUE(p.wait_ready());
    // The base address gives the document a foreign origin although its HTML is handed over
    // directly, so nothing has to be fetched.
    p.request("load_foreign", {{"html", "<html><body><p id=f>foreign</p></body></html>"},
                               {"base", "https://foreign.example/"}});
    ASSERT_TRUE(p.wait_for("document.getElementById('f')"));
    // Posts straight to WebKit's message handler, since the foreign page does not have the
    // application's own script with window.kv. This way the check on the receiving side is what
    // answers.
    auto r = p.eval(R"js(
        const h = window.webkit.messageHandlers.kestrovan;
        const settle = (pr) => pr.then((v) => ['ok', v], (e) => ['err', String(e)]);
        return [await settle(h.postMessage({cmd: 'app_info', args: {}})),
                await settle(h.postMessage({cmd: 'plugin:app|version', args: {}})),
                await settle(h.postMessage({cmd: 'reset_all_data', args: {}}))];)js");
    EXPECT_EQ(r[0], json::array({"err", "Command app_info not allowed by ACL"}));
    EXPECT_EQ(r[1], json::array({"err", "Command plugin:app|version not allowed by ACL"}));
    // The refusal has the same form for a harmless question and for a command that would delete
    // data: the page decides, not the command.
    EXPECT_EQ(r[2], json::array({"err", "Command reset_all_data not allowed by ACL"}));
    EXPECT_TRUE(p.wait_for_log("message from a page that is not ours refused"));
}

TEST_F(WindowTest, NavigationAwayAndDroppedFilesAreRefused) {
    WindowProgram p(tmp.path());
    ASSERT_TRUE(p.wait_ready());
    // The file really exists, so a page that stays where it is cannot be explained by a missing
    // target.
    const auto dropped = tmp.path() / "dropped.txt";
    std::ofstream(dropped) << "a dropped file";
    // A dropped file is a navigation to its file address.
    p.request("load_uri", {{"uri", "file://" + dropped.string()}});
    // Setting location.href merely starts a navigation. The script ends normally and the page
    // stays able to run the next one.
    p.eval("location.href = 'https://other.example/';");
    p.eval("location.href = 'file:///etc/passwd';");
    p.eval("window.open('https://other.example/');");
    p.eval(R"js(const f = document.createElement('iframe'); f.id = 'sub';
                f.src = 'https://other.example/'; document.body.append(f);)js");
    // A refused navigation leaves no change in the page to wait for, so a fixed pause gives the
    // attempts above time to take effect if they were going to.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(p.eval("return location.href;"), "kestrovan://localhost/index.html");
    // Asks the window as well as the page, so both views of the current address must agree.
    EXPECT_EQ(p.window()["uri"], "kestrovan://localhost/index.html");
    // The subframe never left its empty document (a foreign one could not be read).
    EXPECT_EQ(p.eval("return document.getElementById('sub').contentWindow.location.href;"),
              "about:blank");
    EXPECT_EQ(p.eval("return (await window.kv.post('app_info')).version;"), "0.4.1");
    EXPECT_TRUE(p.wait_for_log("navigation refused"));
}

TEST_F(WindowTest, TheBareApplicationAddressShowsTheEntryPageAndItsBridgeAnswers) {
    WindowProgram p(tmp.path());
    ASSERT_TRUE(p.wait_ready());
    // A marker on the old window object: a newly loaded document starts without it, so its absence
    // below proves that a load took place and that the old page is not being tested again.
    p.eval("window.oldDocument = true;");
    // Navigation lets it through, the scheme handler serves the entry page
    // for the empty path, and the bridge counts the document as ours.
    p.request("load_uri", {{"uri", "kestrovan://localhost"}});
    ASSERT_TRUE(p.wait_for("!window.oldDocument && window.kv && window.kv.ready"));
    // The address stays as it was asked for; serving the entry page does not turn it into
    // /index.html.
    EXPECT_EQ(p.eval("return location.href;"), "kestrovan://localhost");
    EXPECT_EQ(p.eval("return (await window.kv.post('app_info')).version;"), "0.4.1");
    EXPECT_EQ(p.eval("return await window.kv.post('plugin:app|version');"), "0.4.1");
    EXPECT_FALSE(p.log_text().find("navigation refused") != std::string::npos) << p.log_text();
}

TEST_F(WindowTest, SystemCloseAsksThePageFirstAndClosesAtOnceWhenNotListened) {
    WindowProgram p(tmp.path());
    ASSERT_TRUE(p.wait_ready());
    char hex_id[32];
    // xid() gives the window's number as decimal text, which stoul reads in base 10; wmctrl gets
    // it in hexadecimal, so 16777219 becomes 0x1000003.
    std::snprintf(hex_id, sizeof hex_id, "0x%lx", std::stoul(p.xid()));
    // The window manager's close, as its close button or Alt+F4 sends it.
    ASSERT_EQ(run_tool({"wmctrl", "-i", "-c", hex_id}), 0);
    // The page listens for close requests from the start and counts them. The window stays open
    // because the page is asked and does not go on to close it.
    ASSERT_TRUE(p.wait_for("window.kv.closeRequests === 1"));
    EXPECT_EQ(p.eval("return document.getElementById('status').textContent;"), "close requested");
    // The page's own close command is a system close too.
    p.eval("await window.kv.post('plugin:window|close', {label: 'main'});");
    ASSERT_TRUE(p.wait_for("window.kv.closeRequests === 2"));
    EXPECT_EQ(p.window()["visible"], true);
    // Without a listener the window goes at once.
    p.eval("await window.kv.unlistenClose();");
    ASSERT_EQ(run_tool({"wmctrl", "-i", "-c", hex_id}), 0);
    EXPECT_EQ(p.wait_exit(), 0);
}

TEST_F(WindowTest, AfterTheWebProcessDiesThePageIsLoadedAgainAndGuardsTheCloseOnceItListens) {
    WindowProgram p(tmp.path());
    ASSERT_TRUE(p.wait_ready());
    char hex_id[32];
    std::snprintf(hex_id, sizeof hex_id, "0x%lx", std::stoul(p.xid()));
    // Marks the first page, so that the wait after the kill cannot be met by the old document.
    p.eval("window.firstPage = true;");
    auto web = p.web_processes();
    // Exactly one web process must exist, or web[0] might not be the one that draws this page.
    ASSERT_EQ(web.size(), 1u);
    // As the kernel ends a process that ran out of memory.
    ASSERT_EQ(kill(web[0], SIGKILL), 0);
    // Waits until the program itself has noticed the loss before looking for the new page.
    ASSERT_TRUE(p.wait_for_log("the page's web process ended"));
    // A new process with a new page, which listens again.
    ASSERT_TRUE(p.wait_for("!window.firstPage && window.kv && window.kv.ready"));
    EXPECT_EQ(p.web_processes().size(), 1u);
    EXPECT_NE(p.web_processes()[0], web[0]);
    // hex_id is still valid: the program and its X window lived on, and just the web process was
    // replaced.
    ASSERT_EQ(run_tool({"wmctrl", "-i", "-c", hex_id}), 0);
    // The counter lives in the page, so it began again at zero; a value of 1 shows that the new
    // page was asked.
    ASSERT_TRUE(p.wait_for("window.kv.closeRequests === 1"));
    EXPECT_EQ(p.window()["visible"], true);
    EXPECT_EQ(p.eval("return (await window.kv.post('app_info')).version;"), "0.4.1");
}

// The page is listening for close requests here, as the system close test shows, and yet the
// program ends without an answer from it. Exit status 0 marks this as a normal end.
TEST_F(WindowTest, DestroyClosesWithoutACloseRequest) {
    WindowProgram p(tmp.path());
    ASSERT_TRUE(p.wait_ready());
    p.fire("window.kv.post('plugin:window|destroy', {label: 'main'});");
    EXPECT_EQ(p.wait_exit(), 0);
}

TEST_F(WindowTest, MaximizeRestoreMinimizeAndDrag) {
    WindowProgram p(tmp.path());
    ASSERT_TRUE(p.wait_ready());
    // The button's title names what a click would do next, so it also tells the state: "Maximize"
    // while restored, "Restore" while maximised.
    EXPECT_EQ(p.eval("return document.getElementById('max').title;"), "Maximize");
    p.eval("document.getElementById('max').click();");
    ASSERT_TRUE(p.wait_for("document.getElementById('max').title === 'Restore'"));
    EXPECT_EQ(p.window()["maximized"], true);
    p.request("snapshot", {{"path", (test_output_dir() / "window-maximized.png").string()}});
    p.eval("document.getElementById('max').click();");
    ASSERT_TRUE(p.wait_for("document.getElementById('max').title === 'Maximize'"));
    // The title can change before the page has its old width back. The drag below starts from the
    // window's position, so the restore must be finished first.
    ASSERT_TRUE(p.wait_for("innerWidth === 960"));

    // Dragging the title bar moves the window.
    auto before = p.window();
    // Grabs the window 300 pixels right of and 18 below its corner; the point must lie on the part
    // of the title bar that drags.
    const int x = before["x"].get<int>() + 300, y = before["y"].get<int>() + 18;
    run_tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
    run_tool({"xdotool", "mousedown", "1"});
    // Moves in ten steps of 12 by 6 pixels, 120 by 60 in all, so that the window manager sees a
    // drag under way and not a single jump.
    for (int i = 1; i <= 10; ++i)
        run_tool({"xdotool", "mousemove", std::to_string(x + 12 * i), std::to_string(y + 6 * i)});
    run_tool({"xdotool", "mouseup", "1"});
    // The window manager moves the window in its own time: wait until it has
    // (the limit guards against a hang, it is no timing check).
    auto after = p.window();
    // Captures after by reference, so each new reading in the loop below is what the next call
    // judges. The tolerance of 12 pixels is one horizontal step.
    auto moved = [&] {
        return std::abs(after["x"].get<int>() - before["x"].get<int>() - 120) <= 12 &&
               std::abs(after["y"].get<int>() - before["y"].get<int>() - 60) <= 12;
    };
    // At most 1200 rounds of 50 ms, about a minute; the loop ends early as soon as the window has
    // arrived.
    for (int i = 0; i < 1200 && !moved(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        after = p.window();
    }
    // The same bounds as in moved(), checked again so that a loop that ran out fails here and
    // reports the distance measured.
    EXPECT_NEAR(after["x"].get<int>() - before["x"].get<int>(), 120, 12);
    EXPECT_NEAR(after["y"].get<int>() - before["y"].get<int>(), 60, 12);

    // Minimising hides the page.
    EXPECT_EQ(p.eval("return document.hidden;"), false);
    p.eval("await window.kv.post('plugin:window|minimize', {label: 'main'});");
    ASSERT_TRUE(p.wait_for("document.hidden === true"));
    EXPECT_EQ(p.window()["iconified"], true);
}

TEST_F(WindowTest, AWindowCoveredByAnotherCountsAsHiddenUntilItIsUncovered) {
    WindowProgram p(tmp.path());
    ASSERT_TRUE(p.wait_ready());
    p.eval(
        "window.changes = []; document.addEventListener('visibilitychange', "
        "() => window.changes.push(document.visibilityState));");
    EXPECT_EQ(p.eval("return [document.hidden, document.visibilityState];"),
              json::array({false, "visible"}));
    {
        // A window of the same size opens over it, centred as it is.
        TempDir other;
        // Has a directory of its own, because a second program on the same one would hand over to
        // the first and end instead of opening a window.
        WindowProgram cover(other.path(), "cover");
        ASSERT_TRUE(cover.wait_ready());
        ASSERT_TRUE(p.wait_for("document.hidden"));
        EXPECT_EQ(p.eval("return document.visibilityState;"), "hidden");
        cover.fire("window.kv.post('plugin:window|destroy', {label: 'main'});");
        // Waits for the covering program to be gone, so that its window cannot still lie over the
        // other when the page is expected to be visible again.
        EXPECT_EQ(cover.wait_exit(), 0);
    }
    ASSERT_TRUE(p.wait_for("!document.hidden"));
    // One change each way and no more: flicker between the two states would add entries.
    EXPECT_EQ(p.eval("return window.changes;"), json::array({"hidden", "visible"}));
}

TEST_F(WindowTest, ASecondLaunchRestoresAndFocusesTheWindowAndEndsWithZero) {
    WindowProgram p(tmp.path());
    ASSERT_TRUE(p.wait_ready());
    p.eval("await window.kv.post('plugin:window|minimize', {label: 'main'});");
    ASSERT_TRUE(p.wait_for("document.hidden === true"));
    // Gets the same data and runtime directories as the running program, which is how it meets the
    // first instance. run_process returns once this launch has ended, so its exit status can be
    // read.
    auto second = run_process(KV_KESTROVAN_BIN, {"--ignored", "file.jpg"},
                              window_env(p.data_home(), p.runtime_dir()));
    EXPECT_EQ(second.exit_status, 0) << second.err;
    ASSERT_TRUE(p.wait_for("document.hidden === false"));
    auto w = p.window();
    EXPECT_EQ(w["iconified"], false);
    ASSERT_TRUE(p.wait_for("document.hasFocus()"));
    EXPECT_TRUE(p.wait_for_log("second instance launched; focusing main window"));
}

TEST_F(WindowTest, StoredDataSurvivesARestart) {
    {
        WindowProgram p(tmp.path(), "first");
        ASSERT_TRUE(p.wait_ready());
        p.eval("localStorage.setItem('kv-test', 'kept'); indexedDB.open('kv-db');");
        p.fire("window.kv.post('plugin:window|destroy', {label: 'main'});");
        // The first program must have ended before the next starts on the same directory;
        // otherwise the next would count as a second launch and open no window of its own.
        ASSERT_EQ(p.wait_exit(), 0);
    }
    WindowProgram p(tmp.path(), "second");
    ASSERT_TRUE(p.wait_ready());
    EXPECT_EQ(p.eval("return localStorage.getItem('kv-test');"), "kept");
    EXPECT_TRUE(fs::exists(p.data_dir() / "webview" / "localstorage"));
}

TEST_F(WindowTest, NotificationReachesTheDaemonWithItsMarkupEscaped) {
    WindowProgram p(tmp.path());
    ASSERT_TRUE(p.wait_ready());
    // Watch the session bus for the call the daemon receives.
    auto log = tmp.path() / "monitor.txt";
    pid_t pid = 0;
    {
        std::vector<std::string> args = {
            "/usr/bin/dbus-monitor", "interface='org.freedesktop.Notifications',member='Notify'"};
        std::vector<char*> argv;
        // argv points into the strings of args, so args must stay alive and unchanged until
        // posix_spawn has returned. The list has to end with a null pointer.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Sends the child's standard output, descriptor 1, to the log file, which monitored()
        // reads while the child is still writing.
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Searches no PATH, hence the full path in argv[0]. It returns an error number, with 0 for
        // success. The child gets the test's own environment, so that environment must name the
        // bus the program uses.
        ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
    }
    // Reads the whole file afresh on each call, because the monitor keeps adding to it.
    auto monitored = [&] {
        std::ifstream in(log);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    // The monitor gives up its bus name once it watches: a call sent before
    // that would pass unseen.
    for (int i = 0; i < 2400 && monitored().find("member=NameLost") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // FAIL leaves the test function at once, so the monitor is stopped and reaped first; otherwise
    // it would go on running after the test.
    if (monitored().find("member=NameLost") == std::string::npos) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        FAIL() << "the monitor never watched the bus";
    }
    EXPECT_EQ(p.eval("return await window.kv.post('plugin:notification|request_permission', {});"),
              "granted");
    auto r = p.eval(
        "return await window.kv.post('plugin:notification|notify', {options: {title: 'Done & "
        "<b>dusted</b>', body: '12 photos <i>copied</i> to \"Pics\" & more'}});");
    EXPECT_EQ(r, nullptr);
    std::string text;
    // "more" is the last word of the body, and the title comes before the body in the call, so
    // once it is in the log both texts are complete.
    for (int i = 0; i < 1200 && text.find("more") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        text = monitored();
    }
    // Ends the monitor before the checks; waitpid collects it so that no zombie is left.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    // The title is escaped like the body: & becomes &amp;, and < and > become &lt; and &gt;. In
    // the body the quotes turn into &quot; as well.
    EXPECT_NE(text.find("Done &amp; &lt;b&gt;dusted&lt;/b&gt;"), std::string::npos) << text;
    EXPECT_NE(text.find("12 photos &lt;i&gt;copied&lt;/i&gt; to &quot;Pics&quot; &amp; more"),
              std::string::npos)
        << text;
}

TEST_F(WindowTest, ASlowNotificationServiceNeverHoldsTheWindowUp) {
    // The service takes the calls and keeps them unanswered, as one that is
    // still starting does; meanwhile the window answers everything else.
    FakeNotificationService service;
    // Holding begins before the program starts, so that no call can be answered early.
    service.hold();
    WindowOptions options;
    // Points the program at the bus of this fake service instead of the desktop's own.
    options.env["DBUS_SESSION_BUS_ADDRESS"] = service.address();
    WindowProgram p(tmp.path(), options);
    ASSERT_TRUE(p.wait_ready());
    // Neither promise is awaited, since the eval would then hang until the service is released.
    // The outcomes go into window.perm and window.sent, which later scripts read.
    p.eval(R"js(window.perm = 'pending'; window.sent = 'pending';
        window.kv.post('plugin:notification|is_permission_granted', {})
          .then((v) => { window.perm = v; }, (e) => { window.perm = 'error: ' + e; });
        window.kv.post('plugin:notification|notify', {options: {title: 'Kestrovan — Transfer complete', body: '3 files transferred.'}})
          .then(() => { window.sent = 'shown'; }, (e) => { window.sent = 'error: ' + e; });)js");
    // Both calls must have reached the service before the window is tried. Without these waits the
    // answers below could come before anything was being held.
    ASSERT_TRUE(service.wait_for_calls("GetServerInformation", 1, std::chrono::seconds(60)));
    ASSERT_TRUE(service.wait_for_calls("Notify", 1, std::chrono::seconds(60)));
    EXPECT_EQ(p.eval("return (await window.kv.post('app_info')).version;"), "0.4.1");
    EXPECT_EQ(p.eval("return await window.kv.post('plugin:window|is_maximized', {label: 'main'});"),
              false);
    // Still pending after the window has answered two other commands, so those answers did not
    // wait for the service.
    EXPECT_EQ(p.eval("return [window.perm, window.sent];"), json::array({"pending", "pending"}));
    service.release();
    ASSERT_TRUE(p.wait_for("window.perm === true && window.sent === 'shown'"))
        << p.eval("return [window.perm, window.sent];");
    auto notes = service.notifications();
    // Exactly one: the delay must not lead to the notification being sent twice.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].app_name, "Kestrovan");
    EXPECT_EQ(notes[0].summary, "Kestrovan — Transfer complete");
    EXPECT_EQ(notes[0].body, "3 files transferred.");
}

TEST_F(WindowTest, WithoutANotificationServiceThePermissionIsDeniedAndNotifyFails) {
    // Gives the program a working session bus with no notification service on it, so what fails is
    // the service and not the connection.
    FakeNotificationService bus_only(false);
    WindowOptions options;
    options.env["DBUS_SESSION_BUS_ADDRESS"] = bus_only.address();
    WindowProgram p(tmp.path(), options);
    ASSERT_TRUE(p.wait_ready());
    auto r = p.eval(R"js(
        const settle = (pr) => pr.then((v) => ['ok', v], (e) => ['err', typeof e]);
        return [await settle(window.kv.post('plugin:notification|is_permission_granted', {})),
                await settle(window.kv.post('plugin:notification|request_permission', {})),
                await settle(window.kv.post('plugin:notification|notify', {options: {title: 'T'}}))];)js");
    // The two permission questions still resolve, with false and "denied"; only notify itself
    // rejects, again with a plain string.
    EXPECT_EQ(r, json::parse(R"([["ok", false], ["ok", "denied"], ["err", "string"]])"));
}

TEST_F(WindowTest, FolderDialogAnswersTheChosenFolderOrNull) {
    WindowProgram p(tmp.path());
    ASSERT_TRUE(p.wait_ready());
    // The space in the name checks that the path comes back as it is, without being cut or
    // escaped.
    const auto chosen = tmp.path() / "Pictures Export";
    fs::create_directories(chosen);
    // The script stores the promise and does not return it: the dialog stays open until xdotool
    // acts, so waiting here would block the test. A separate done flag is needed because null is a
    // proper result and could not be told from "no answer yet".
    p.eval(
        "window.pick = window.kv.post('plugin:dialog|open', {options: {directory: true, multiple: "
        "false}})"
        ".then((v) => { window.picked = v; window.pickedDone = true; }, (e) => { window.picked = "
        "'error: ' + e; window.pickedDone = true; }); ");
    std::string found;
    for (int i = 0; i < 600 && found.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        run_tool({"xdotool", "search", "--name", "Choose a folder"}, &found);
    }
    ASSERT_FALSE(found.empty()) << "no dialog";
    // xdotool prints one window number per line; the first is used.
    const std::string dialog = found.substr(0, found.find('\n'));
    p.request("screen", {{"path", (test_output_dir() / "window-folder-dialog.png").string()}});
    run_tool({"xdotool", "windowactivate", "--sync", dialog});
    // In GTK's file chooser Ctrl+L opens the field for typing a path.
    run_tool({"xdotool", "key", "--clearmodifiers", "ctrl+l"});
    run_tool({"xdotool", "type", "--delay", "5", chosen.string()});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    p.request("screen", {{"path", (test_output_dir() / "window-folder-typed.png").string()}});
    run_tool({"xdotool", "key", "Return"});
    // The wait is short because running out of time is no failure here, just the sign that one
    // more step is needed.
    if (!p.wait_for("window.pickedDone", std::chrono::seconds(3))) {
        // Return opened the folder; the Select button accepts it.
        run_tool({"xdotool", "key", "alt+s"});
    }

    ASSERT_TRUE(p.wait_for("window.pickedDone"));
    EXPECT_EQ(p.eval("return window.picked;"), chosen.string());

    // The flag is reset before the second dialog opens, or the wait at the end would be met by the
    // first answer. window.picked still holds the first path, so null can come only from this
    // dialog.
    p.eval(
        "window.pickedDone = false; window.kv.post('plugin:dialog|open', {options: {directory: "
        "true, multiple: false}})"
        ".then((v) => { window.picked = v; window.pickedDone = true; });");
    // The loop runs only while found is empty, so the first dialog's number has to go.
    found.clear();
    for (int i = 0; i < 600 && found.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        run_tool({"xdotool", "search", "--name", "Choose a folder"}, &found);
    }
    ASSERT_FALSE(found.empty());
    run_tool({"xdotool", "windowactivate", "--sync", found.substr(0, found.find('\n'))});
    // Escape cancels the dialog, and a cancelled choice must reach the page as null and not as an
    // error.
    run_tool({"xdotool", "key", "Escape"});
    ASSERT_TRUE(p.wait_for("window.pickedDone"));
    EXPECT_EQ(p.eval("return window.picked;"), nullptr);
}

// A stand-in for the system's browser: the default handler of web links in
// the test's own configuration, writing each address it is given to a file.
fs::path install_fake_browser(const fs::path& root) {
    // Just the path is made here. The file appears with the first address opened, and
    // read_when_ready takes a missing file as empty text.
    const auto opened = root / "opened.txt";
    fs::create_directories(root / "data" / "applications");
    fs::create_directories(root / "config");
    // The desktop entry puts the address in place of %u, where it becomes $1 of the small shell
    // script (the word sh before it is $0). Quoting "$1" keeps characters such as ? and & intact,
    // and >> keeps earlier addresses, one per line. The stream is a temporary, so the file is
    // closed at the end of the statement.
    std::ofstream(root / "data" / "applications" / "kv-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\n"
        << "Exec=/bin/sh -c 'echo \"$1\" >> " << opened.string() << "' sh %u\n"
        << "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    // Names the entry above as the default for http and https. Both files are to be in place
    // before the program starts, as the callers see to.
    std::ofstream(root / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=kv-test-browser.desktop\n"
        << "x-scheme-handler/https=kv-test-browser.desktop\n";
    return opened;
}

// The file's text once it holds `until`, or after `limit`: a guard against a
// hang where the text must come, the time allowed where it must not.
std::string read_when_ready(const fs::path& p, const std::string& until,
                            std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::string text;
    // Turns the limit into a number of tries: 60 s at 50 ms each makes 1200. A limit under 50 ms
    // makes none and gives empty text.
    for (auto i = limit / std::chrono::milliseconds(50);
         i > 0 && text.find(until) == std::string::npos; --i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Opened anew in each round, so a file that did not exist before is picked up, and the
        // text is always read from its start.
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        text = ss.str();
    }
    return text;
}

TEST_F(WindowTest, WebAddressesGoToTheSystemBrowserAndNothingElseDoes) {
    const auto opened = install_fake_browser(tmp.path());
    WindowProgram p(tmp.path());
    ASSERT_TRUE(p.wait_ready());
    // The shell facility, within its scope.
    EXPECT_EQ(
        p.eval("return await window.kv.post('plugin:shell|open', {path: 'https://x.y/a?b=1'});"),
        nullptr);
    // Compared as a whole: the address must come once, unchanged, with nothing else in the file.
    EXPECT_EQ(read_when_ready(opened, "https://x.y/a?b=1"), "https://x.y/a?b=1\n");
    // A link the user clicks opens in the browser; the page stays.
    p.eval(R"js(const a = document.createElement('a'); a.id = 'link'; a.textContent = 'privacy';
                a.href = 'https://example.org/privacy'; a.style.fontSize = '30px';
                document.querySelector('main').prepend(a);)js");
    // Takes the middle of the link in page coordinates. Adding the window's corner gives screen
    // coordinates, which works because the page fills the window with no frame around it: a link
    // at (60, 40) in a window at (480, 180) is clicked at (540, 220).
    auto rect = p.eval(
        "const r = document.getElementById('link').getBoundingClientRect();"
        "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];");
    auto w = p.window();
    run_tool({"xdotool", "mousemove", std::to_string(w["x"].get<int>() + rect[0].get<int>()),
              std::to_string(w["y"].get<int>() + rect[1].get<int>())});
    // A real mouse click is needed, since a navigation started by a script is refused, as the end
    // of this test shows.
    run_tool({"xdotool", "click", "1"});
    // Searches instead of comparing, because the file still holds the address from the shell call.
    EXPECT_NE(read_when_ready(opened, "example.org").find("https://example.org/privacy\n"),
              std::string::npos);
    EXPECT_EQ(p.eval("return location.href;"), "kestrovan://localhost/index.html");
    // A script's own navigation is refused, not handed on.
    p.eval("location.href = 'https://script.example/';");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // This text must not come, so the call normally uses up its whole limit; five seconds replace
    // the usual minute.
    EXPECT_EQ(read_when_ready(opened, "script.example", std::chrono::seconds(5)).find("script.example"),
              std::string::npos);
    EXPECT_EQ(p.eval("return location.href;"), "kestrovan://localhost/index.html");
}

TEST_F(WindowTest, AnAddressOfFortyThousandCharactersInScopeOpensAndTheWindowCarriesOn) {
    const auto opened = install_fake_browser(tmp.path());
    WindowProgram p(tmp.path());
    ASSERT_TRUE(p.wait_ready());
    // 23 characters, then 40000, then 6 make 40029. The distinct ending shows whether the tail was
    // cut off.
    const std::string address = "https://example.org/?q=" + std::string(40000, 'a') + "&end=1";
    auto r = p.eval(
        "return await window.kv.post('plugin:shell|open', {path: " + json(address).dump() + "});");
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(read_when_ready(opened, "&end=1"), address + "\n");
    // Out of scope, however long: refused, and the window still answers.
    auto refused = p.eval(
        "return await window.kv.post('plugin:shell|open', {path: 'file:///' + 'a'.repeat(1 << 20)})"
        ".then(() => 'opened', (e) => e);");
    EXPECT_EQ(refused, "the address is outside the scope of the shell's open command");
    EXPECT_EQ(p.eval("return (await window.kv.post('app_info')).version;"), "0.4.1");
}

TEST(WindowStart, NoDisplayEndsWithStatusOneAfterTheLogIsWritten) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "run");
    // Leaves access to the owner alone, as the XDG rules demand of a runtime directory.
    fs::permissions(tmp.path() / "run", fs::perms::owner_all);
    auto env = window_env(tmp.path() / "data", tmp.path() / "run");
    // Both variables go, so that neither X11 nor Wayland can be tried.
    env.erase("DISPLAY");
    env.erase("WAYLAND_DISPLAY");
    auto r = run_process(KV_KESTROVAN_BIN, {}, env);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_NE(r.err.find("cannot open the display"), std::string::npos) << r.err;
    std::string log;
    // Joins whatever files are in the log directory, so the test needs no file name. If the
    // directory is missing the iterator throws, which fails the test too.
    for (auto& e : fs::directory_iterator(tmp.path() / "data" / "Kestrovan" / "logs")) {
        std::ifstream in(e.path());
        std::stringstream ss;
        ss << in.rdbuf();
        log += ss.str();
    }
    EXPECT_NE(log.find("kestrovan starting"), std::string::npos);
    // The message must be in the log on disk as well as on standard error, so the log has to be
    // written out before the early exit.
    EXPECT_NE(log.find("the display could not be opened"), std::string::npos) << log;
}

TEST(WindowStart, TheProgramSetsNoneOfWebKitsTestSwitches) {
    // The renderer choice may turn GPU buffers off (renderer_test.cpp); the
    // sandbox and compositing are never the program's business.
    std::ifstream in(KV_KESTROVAN_BIN, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string image = ss.str();
    // If the file could not be read the image would be empty, and the searches below would find
    // nothing and pass.
    ASSERT_GT(image.size(), 100000u);
    for (const char* v :
         {"WEBKIT_DISABLE_SANDBOX", "WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_FORCE_SANDBOX"})
        EXPECT_EQ(image.find(v), std::string::npos) << v;
}

TEST(WindowStart, TheProgramRefusesAutomation) {
    TempDir tmp;
    auto r = run_process(KV_KESTROVAN_BIN, {"--automation"},
                         window_env(tmp.path() / "data", tmp.path() / "run"));
    // Status 2 sets a refused argument apart from the 1 that a missing display gives.
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.err.find("automation is not part of this program"), std::string::npos);
    // The refusal comes before anything is stored: not even the data directory has been made.
    EXPECT_FALSE(fs::exists(tmp.path() / "data" / "Kestrovan"));
}

}  // namespace
}  // namespace kv::test
