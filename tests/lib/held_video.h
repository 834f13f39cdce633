// A transfer from a source whose one long video comes slowly, as a card or a
// phone sends a video of several GB for minutes after the photos taken
// before it. The photos the walk has already read must not wait for the
// video: they are placed under their names, recorded and reported while it
// is still being read, and a cancel during it keeps them, so that the next
// transfer copies only the video and what follows it.
//
// Shared by the end-to-end tests of each kind of source through
// `kestrovan-headless`; each test holds the video's read in its own way (the
// tests' FUSE filesystem for a card, the emulated phone's libusb for an MTP
// phone, the emulated iPhone's file service) while a flag file exists, and
// releases it by removing the file.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "lib/headless_child.h"
#include "support/support.h"
#include "transfer/keys.h"

namespace kv::test {

// How the transfer with the held video ends.
enum class HeldVideoEnding {
    Released,   // the source goes on at full speed: the run copies everything
    Cancelled,  // the user cancels while the video is held
};

inline const char* held_video_ending_name(HeldVideoEnding e) {
    return e == HeldVideoEnding::Released ? "Released" : "Cancelled";
}
inline void PrintTo(HeldVideoEnding e, std::ostream* os) { *os << held_video_ending_name(e); }

struct HeldVideoSource {
    std::vector<std::string> before;  // the walk's files before the video, in its order
    std::string video;
    std::vector<std::string> after;               // the walk's files after it
    std::map<std::string, std::string> contents;  // every file's bytes, by file name
    std::filesystem::path flag;       // while it exists, the video's read is held
    std::function<bool()> video_held;  // whether the source has begun to hold it
    std::filesystem::path data_home;  // the program's XDG_DATA_HOME
    std::filesystem::path dest;
    std::function<nlohmann::json(int request)> transfer;  // a start_transfer into `dest`
    // How long the source may take to begin holding the video's read and
    // the program to report the photos before it, from the transfer's
    // start: far longer than either needs on a loaded machine, far shorter
    // than the held read.
    std::chrono::seconds patience{30};
};

namespace held_video {

// The copy ledger's rows for `dest`, as file name -> bytes, from the
// catalogue the program keeps under `data_home`, read while it runs.
inline std::map<std::string, std::int64_t> ledger_of(const std::filesystem::path& data_home,
                                                     const std::filesystem::path& dest) {
    std::map<std::string, std::int64_t> rows;
    const std::filesystem::path file = data_home / "Kestrovan" / "kestrovan.db";
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "no catalogue at " << file;
        sqlite3_close(db);
        return rows;
    }
    sqlite3_busy_timeout(db, 10'000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT filename, bytes FROM transferred WHERE dest_root = ?1", -1,
                           &st, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(db);
        sqlite3_close(db);
        return rows;
    }
    const std::string root = normalize_dest_root(dest.string());
    sqlite3_bind_text(st, 1, root.c_str(), -1, SQLITE_TRANSIENT);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        EXPECT_EQ(rows.count(name), 0u) << "two rows for " << name;
        rows[name] = sqlite3_column_int64(st, 1);
    }
    EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

// The files under their final names below `dest`, by file name: neither the
// run's private folder nor a part file.
inline std::map<std::string, std::string> placed_files(const std::filesystem::path& dest) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> placed;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dest, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(".kestrovan-tmp-", 0) == 0) {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file() || name.find(".part") != std::string::npos) continue;
        EXPECT_EQ(placed.count(name), 0u) << "two copies named " << name;
        placed[name] = read_file(it->path());
    }
    return placed;
}

// Whatever was left in the destination besides the placed files.
inline std::vector<std::string> leftovers_in(const std::filesystem::path& dest) {
    namespace fs = std::filesystem;
    std::vector<std::string> left;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dest, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(".kestrovan-tmp-", 0) == 0 || name.find(".part") != std::string::npos) {
            left.push_back(fs::relative(it->path(), dest).string());
            it.disable_recursion_pending();
        }
    }
    return left;
}

// What the progress events from line `from` on reported.
struct Reports {
    std::uint64_t completed = 0;  // the highest count
    std::vector<std::string> copied;  // each file reported finished as copied, in order
};

inline Reports reports_since(const std::vector<nlohmann::json>& lines, std::size_t from) {
    Reports r;
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (!is_event(lines[i], "transfer-progress")) continue;
        const nlohmann::json& p = lines[i]["payload"];
        r.completed = std::max(r.completed, p.value("completed", std::uint64_t{0}));
        const auto last = p.find("lastFinished");
        if (last != p.end() && last->is_object() && last->value("outcome", "") == "copied")
            r.copied.push_back(last->value("filename", ""));
    }
    return r;
}

// The answer of request `id`, among the lines already read from `from` on or
// the next ones (within a minute).
inline std::optional<nlohmann::json> answer_since(HeadlessChild& child, std::size_t from, int id) {
    for (std::size_t i = from; i < child.seen().size(); ++i)
        if (is_answer(child.seen()[i], id)) return child.seen()[i];
    return child.answer(id);
}

inline std::vector<std::string> names_of(const std::map<std::string, std::string>& m) {
    std::vector<std::string> out;
    for (const auto& [name, _] : m) out.push_back(name);
    return out;
}
inline std::vector<std::string> names_of(const std::map<std::string, std::int64_t>& m) {
    std::vector<std::string> out;
    for (const auto& [name, _] : m) out.push_back(name);
    return out;
}
inline std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Every file of `names` is placed whole and has its ledger row with its
// size, and no other file is placed or recorded.
inline void expect_placed_and_recorded(const HeldVideoSource& s,
                                       const std::vector<std::string>& names) {
    const auto placed = placed_files(s.dest);
    const auto rows = ledger_of(s.data_home, s.dest);
    EXPECT_EQ(names_of(placed), sorted(names)) << "the files under their final names";
    EXPECT_EQ(names_of(rows), sorted(names)) << "the files the ledger records";
    for (const auto& name : names) {
        const std::string& content = s.contents.at(name);
        const auto at = placed.find(name);
        if (at != placed.end()) {
            EXPECT_TRUE(at->second == content)
                << name << " is not whole: " << at->second.size() << " of " << content.size()
                << " bytes";
        }
        const auto row = rows.find(name);
        if (row != rows.end()) {
            EXPECT_EQ(row->second, static_cast<std::int64_t>(content.size())) << name;
        }
    }
}

}  // namespace held_video

// Starts the transfer (request 2) on a program that has discovered the
// source, with `s.flag` in place, and waits until the source holds the
// video's read and the photos before it are reported; checks that they, and
// only they, are placed and recorded meanwhile. `start` is set to the index
// in `child.seen()` of the first line after the request. The flag stays.
inline void begin_held_video_transfer(HeadlessChild& child, const HeldVideoSource& s,
                                      std::size_t& start) {
    namespace fs = std::filesystem;
    using nlohmann::json;
    using namespace held_video;
    ASSERT_TRUE(fs::exists(s.flag)) << "the video's read must be held from its start";
    start = child.seen().size();
    child.send(s.transfer(2));

    // Until the source holds the video's read and the photos before it are
    // reported. Bounded: on a program that holds the photos back this is a
    // failure, and the rest still shows what a cancel then costs. The
    // program's lines are read meanwhile, so that it never waits on its
    // output.
    const auto give_up = std::chrono::steady_clock::now() + s.patience;
    bool held_read = false;
    bool reported_all = false;
    std::optional<json> ended;
    while (!(held_read && reported_all) && !ended && std::chrono::steady_clock::now() < give_up) {
        held_read = held_read || s.video_held();
        const auto line = child.next_line(std::chrono::milliseconds(50));
        if (!line) {
            // Nothing for 50 ms, or the output ended: then this does not spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } else if (is_answer(*line, 2)) {
            ended = line;
        } else if (is_event(*line, "transfer-progress") &&
                   (*line)["payload"].value("completed", std::uint64_t{0}) >= s.before.size()) {
            reported_all = true;
        }
    }
    const Reports held = reports_since(child.seen(), start);
    ASSERT_FALSE(ended) << "the transfer ended while the video was held: " << ended->dump();
    ASSERT_TRUE(held_read) << "within " << s.patience.count()
                           << " s the source never began to hold the video's read";
    EXPECT_TRUE(reported_all) << "within " << s.patience.count()
                              << " s of the transfer's start, with the video's read held, "
                              << held.completed << " of the " << s.before.size()
                              << " photos before it were reported";
    ASSERT_TRUE(fs::exists(s.flag));
    // While the video is still held: the photos before it, and only they.
    EXPECT_EQ(held.completed, s.before.size());
    EXPECT_EQ(held.copied, s.before) << "the files reported finished as copied";
    expect_placed_and_recorded(s, s.before);
}

namespace held_video {

// Every file of the source, in the walk's order.
inline std::vector<std::string> all_files(const HeldVideoSource& s) {
    std::vector<std::string> all = s.before;
    all.push_back(s.video);
    all.insert(all.end(), s.after.begin(), s.after.end());
    return all;
}

// After a cancel during the video, with the source sending at full speed
// again: the next transfer (request 4) copies the video and what follows
// it, nothing twice.
inline void expect_the_rest_copied_next(HeadlessChild& child, const HeldVideoSource& s) {
    using nlohmann::json;
    const std::size_t next = child.seen().size();
    child.send(s.transfer(4));
    const auto rest = answer_since(child, next, 4);
    ASSERT_TRUE(rest && rest->contains("ok")) << (rest ? rest->dump() : "no answer");
    EXPECT_EQ((*rest)["ok"]["completed"], 1 + s.after.size()) << rest->dump();
    EXPECT_EQ((*rest)["ok"]["skipped"], s.before.size()) << rest->dump();
    EXPECT_EQ((*rest)["ok"]["failed"], json::array());
    expect_placed_and_recorded(s, all_files(s));
    EXPECT_EQ(leftovers_in(s.dest), std::vector<std::string>{});
}

}  // namespace held_video

// Runs the transfer (request 2, with 3 and 4 for the cancel and the next
// transfer) on a program that has discovered the source, with `s.flag` in
// place: the video's read is held from its start. Removes the flag.
inline void transfer_with_held_video(HeadlessChild& child, const HeldVideoSource& s,
                                     HeldVideoEnding ending) {
    namespace fs = std::filesystem;
    using nlohmann::json;
    using namespace held_video;
    std::size_t start = 0;
    begin_held_video_transfer(child, s, start);
    if (::testing::Test::HasFatalFailure()) return;

    const std::vector<std::string> all = all_files(s);
    if (ending == HeldVideoEnding::Released) {
        fs::remove(s.flag);
        const auto done = answer_since(child, start, 2);
        ASSERT_TRUE(done && done->contains("ok")) << (done ? done->dump() : "no answer");
        EXPECT_EQ((*done)["ok"]["completed"], all.size());
        EXPECT_EQ((*done)["ok"]["failed"], json::array());
        const Reports end = reports_since(child.seen(), start);
        EXPECT_EQ(end.copied, all) << "the files reported finished as copied";
        expect_placed_and_recorded(s, all);
        EXPECT_EQ(leftovers_in(s.dest), std::vector<std::string>{});
        return;
    }

    child.send(json{{"id", 3}, {"cmd", "cancel_transfer"}, {"args", json::object()}});
    const auto cancel_answer = answer_since(child, start, 3);
    EXPECT_EQ(cancel_answer, (json{{"id", 3}, {"ok", nullptr}}));
    // The run is stopped now: what the source sends from here on is dropped.
    fs::remove(s.flag);
    const auto cancelled = answer_since(child, start, 2);
    EXPECT_EQ(cancelled, (json{{"id", 2}, {"err", "device: operation cancelled"}}));
    expect_placed_and_recorded(s, s.before);
    EXPECT_EQ(leftovers_in(s.dest), std::vector<std::string>{});
    expect_the_rest_copied_next(child, s);
}

}  // namespace kv::test
