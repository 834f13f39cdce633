// The start as the user sees it: the real program, with saved preferences and
// a card present, watched frame by frame from the moment its window is on the
// screen until the card is shown ready to copy.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "window/window_harness.h"

namespace kv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

json text_table(const std::string& code) {
    std::ifstream in(std::string(KV_WEB_CONTRACT_DIR) + "/../../texts/" + code + ".json");
    EXPECT_TRUE(in.good()) << code;
    return json::parse(in);
}

// The English phrases a page in `code` must never show: every text the
// language translates, cut at its placeholders, without the pieces that the
// translations themselves carry (product and brand names).
std::vector<std::string> untranslated_phrases(const std::string& code) {
    const json en = text_table("en"), other = text_table(code);
    std::string all_translated;
    for (const auto& [key, value] : other.items())
        all_translated += value.get<std::string>() + "\n";
    static const std::regex placeholder(R"(\{\{[^}]*\}\})");
    std::set<std::string> phrases;
    for (const auto& [key, value] : en.items()) {
        if (!other.contains(key) || other[key] == value) continue;
        const std::string text = value.get<std::string>();
        for (std::sregex_token_iterator it(text.begin(), text.end(), placeholder, -1), end;
             it != end; ++it) {
            std::string piece = *it;
            piece.erase(0, piece.find_first_not_of(" .,:;…·—-()"));
            piece.erase(piece.find_last_not_of(" .,:;…·—-()") + 1);
            const bool latin = std::any_of(piece.begin(), piece.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            });
            if (piece.size() >= 5 && latin && all_translated.find(piece) == std::string::npos)
                phrases.insert(piece);
        }
    }
    return {phrases.begin(), phrases.end()};
}

// Lines the connect view shows in English whatever the language, by design;
// they are taken out of the page's text before it is searched for English.
const char* const kEnglishInEveryLanguage[] = {
    "Plug in your iPhone or Android phone, or insert an SD card. We'll detect it automatically.",
    "For phones, use a good USB cable and unlock the device. For SD cards, use a card reader.",
    "Waiting for a device…",
    "Step 1 of 3",
};

std::string without_fixed_english(std::string text) {
    for (const std::string line : kEnglishInEveryLanguage)
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line))
            text.erase(at, line.size());
    return text;
}

fs::path make_card(const fs::path& root) {
    const auto dcim = root / "DCIM" / "100TEST";
    fs::create_directories(dcim);
    for (int i = 1; i <= 3; ++i) {
        std::ofstream f(dcim / ("IMG_000" + std::to_string(i) + ".JPG"), std::ios::binary);
        f << "\xFF\xD8\xFF\xE0" << std::string(3000, 'x') << "\xFF\xD9";
    }
    return root;
}

// What the document holds at one moment; `shown` once the page has put
// anything of its own on the screen.
struct PageState {
    bool shown = false;
    std::string dir, lang, theme, text;
};

constexpr const char* kPageState = R"js(
    const root = document.getElementById('root');
    const e = document.documentElement;
    return { shown: !!root && root.childElementCount > 0, dir: e.getAttribute('dir') || '',
             lang: e.getAttribute('lang') || '', theme: e.getAttribute('data-theme') || '',
             text: document.body ? document.body.innerText : '' };)js";

std::optional<PageState> page_state(WindowProgram& p) {
    auto a = p.request("eval", {{"js", kPageState}});
    // No document of ours yet.
    if (!a.contains("ok") || !a["ok"].is_object()) return std::nullopt;
    const auto& o = a["ok"];
    return PageState{o.value("shown", false), o.value("dir", ""), o.value("lang", ""),
                     o.value("theme", ""), without_fixed_english(o.value("text", ""))};
}

bool viewable(const std::string& xid) {
    std::string out;
    return run_tool({"xwininfo", "-id", xid}, &out) == 0 &&
           out.find("Map State: IsViewable") != std::string::npos;
}

// A frame is dark when it is dark as a whole and light pixels (text, icons)
// are a small part of it: a light page, a white web view and the window's
// own light background all fail both.
struct Darkness {
    double mean = 0;         // mean of (r + g + b) / 3
    double light_share = 0;  // pixels with (r + g + b) / 3 above 160
};

Darkness darkness(const ScreenGrab& g) {
    Darkness d;
    if (g.rgb.empty()) return d;
    double sum = 0;
    std::size_t light = 0;
    for (unsigned px : g.rgb) {
        const double l =
            (double((px >> 16) & 0xff) + double((px >> 8) & 0xff) + double(px & 0xff)) / 3;
        sum += l;
        if (l > 160) ++light;
    }
    d.mean = sum / double(g.rgb.size());
    d.light_share = double(light) / double(g.rgb.size());
    return d;
}

void save_png(const ScreenGrab& g, const fs::path& path) {
    std::vector<guchar> bytes;
    bytes.reserve(g.rgb.size() * 3);
    for (unsigned px : g.rgb)
        for (int shift : {16, 8, 0}) bytes.push_back(static_cast<guchar>((px >> shift) & 0xff));
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(bytes.data(), GDK_COLORSPACE_RGB, FALSE, 8, g.width,
                                             g.height, g.width * 3, nullptr, nullptr);
    gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(pb);
}

TEST(FirstFrame, EveryFrameOfAStartWithSavedDarkHebrewAndADestinationIsDarkRightToLeftAndHebrew) {
    TempDir tmp;
    const auto card = make_card(tmp.path() / "card");
    const auto dest = tmp.path() / "Pictures";
    fs::create_directories(dest);
    fs::create_directories(tmp.path() / "data" / "Kestrovan");
    std::ofstream(tmp.path() / "data" / "Kestrovan" / "prefs.json")
        << json{{"destination", dest.string()}, {"theme", "dark"}, {"language", "he"}}.dump();
    const auto english = untranslated_phrases("he");
    ASSERT_GT(english.size(), 50u);
    const json he = text_table("he");
    const std::string ready_label = he["configure.start.label"];
    const std::string no_folder_he = he["configure.destination.empty"];

    WindowOptions options;
    options.name = "first-frame";
    options.real_page = true;
    options.args = {"--volume", card.string()};
    WindowProgram p(tmp.path(), options);

    // The window, as soon as the window manager has put it on the screen.
    std::string xid;
    // A guard only: a start normally shows the card within a few seconds,
    // and a busy machine makes that many times longer.
    const auto guard = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < guard) {
        auto w = p.request("window");
        if (w.contains("ok") && w["ok"].value("xid", 0ul) != 0) {
            xid = std::to_string(w["ok"]["xid"].get<unsigned long>());
            if (viewable(xid)) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(xid.empty()) << "no window";
    ASSERT_TRUE(viewable(xid));

    const auto out = test_output_dir();
    const auto on_screen = Clock::now();
    auto ms_since = [&](Clock::time_point t) {
        return static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(t - on_screen).count());
    };
    auto rect = window_geometry(xid);
    ASSERT_TRUE(rect.has_value());

    // Frames are taken on a thread of their own, as fast as the screen can
    // be read: asking the page for its state waits while the page loads,
    // and the frames of that time are the ones that matter most.
    struct Frame {
        long long ms = 0;
        Darkness dark;
    };
    std::mutex frames_mutex;
    std::vector<Frame> frames;
    std::vector<std::string> frame_failures;
    std::jthread camera([&](std::stop_token stop) {
        int saved_offenders = 0;
        bool saved_first_drawn = false;
        for (int n = 0; !stop.stop_requested(); ++n) {
            const auto at = Clock::now();
            const ScreenGrab g = grab_screen(*rect);
            if (g.width < 100) continue;
            const Frame f{ms_since(at), darkness(g)};
            if (n < 6) save_png(g, out / ("first-frame-" + std::to_string(n) + ".png"));
            // The first frame with anything light on it: the page's first text.
            if (!saved_first_drawn && f.dark.light_share > 0.001) {
                saved_first_drawn = true;
                save_png(g, out / "first-frame-first-drawn.png");
            }
            std::lock_guard lock(frames_mutex);
            frames.push_back(f);
            if (f.dark.mean > 70 || f.dark.light_share > 0.12) {
                const auto shot = out / ("first-frame-offending-" + std::to_string(n) + ".png");
                if (saved_offenders++ < 3) save_png(g, shot);
                frame_failures.push_back(
                    "frame " + std::to_string(n) + " at " + std::to_string(f.ms) +
                    " ms is not dark: mean " + std::to_string(f.dark.mean) + ", light share " +
                    std::to_string(f.dark.light_share) + " (" + shot.string() + ")");
            }
        }
    });

    // Meanwhile the document, as often as it answers: once anything of the
    // page is shown, it is right-to-left, Hebrew and dark, with no English.
    int states = 0, shown_states = 0, offending_states = 0;
    std::optional<long long> first_shown, ready_at;
    while (Clock::now() < guard && (!ready_at || ms_since(Clock::now()) < *ready_at + 1000)) {
        const auto s = page_state(p);
        const auto at = ms_since(Clock::now());
        ++states;
        if (!s || !s->shown) continue;
        ++shown_states;
        if (!first_shown) first_shown = at;
        std::vector<std::string> why;
        if (s->dir != "rtl" || s->lang != "he" || s->theme != "dark")
            why.push_back("dir=" + s->dir + " lang=" + s->lang + " theme=" + s->theme);
        for (const auto& phrase : english)
            if (s->text.find(phrase) != std::string::npos)
                why.push_back("English on the page: \"" + phrase + "\"");
        if (s->text.find(no_folder_he) != std::string::npos)
            why.push_back("the card says no folder is selected");
        if (!why.empty()) {
            std::string all;
            for (const auto& w : why) all += "\n  " + w;
            ADD_FAILURE() << "the page at " << at << " ms:" << all;
            if (++offending_states >= 5) break;
        }
        if (!ready_at && s->text.find(ready_label) != std::string::npos &&
            s->text.find("Pictures") != std::string::npos &&
            p.eval("return !document.querySelector('.btn-hero').disabled;") == true)
            ready_at = at;
    }
    camera.request_stop();
    camera.join();
    // The page's own clock: when it first drew text or pictures, after the
    // start of its load.
    const auto painted = p.eval(
        "const e = performance.getEntriesByName('first-contentful-paint')[0]; "
        "return e ? Math.round(e.startTime) : -1;");
    save_png(grab_screen(*rect), out / "first-frame-last.png");

    for (std::size_t i = 0; i < frame_failures.size() && i < 10; ++i)
        ADD_FAILURE() << frame_failures[i];
    EXPECT_TRUE(frame_failures.empty())
        << frame_failures.size() << " of " << frames.size() << " frames were not dark";
    // The watch saw the start through: the card ready to copy into the saved
    // destination, over many frames.
    EXPECT_TRUE(ready_at.has_value()) << "the card never showed ready with the saved destination";
    EXPECT_GT(frames.size(), 20u);
    EXPECT_GT(shown_states, 0);
    std::printf(
        "first frame: %zu frames and %d page states watched (%d with the page shown); "
        "page first shown at %lld ms, the card ready at %lld ms after the window was on "
        "the screen; first contentful paint %s ms into the page's load\n",
        frames.size(), states, shown_states, first_shown.value_or(-1), ready_at.value_or(-1),
        painted.dump().c_str());
}

}  // namespace
}  // namespace kv::test
