// The whole back-end in its own process, `kestrovan-headless`, finding
// Debian's libimobiledevice by soname and reaching the emulated iPhone only
// through USBMUXD_SOCKET_ADDRESS: the commands a user's actions become, and
// the answers and events the page would show.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "codec/fixtures/image_fixtures.h"
#include "emulators/iphone/emulator_process.h"
#include "lib/headless_child.h"
#include "lib/held_video.h"
#include "support/support.h"
#include "support/tmpfs_mount.h"
#include "transfer/keys.h"

namespace kv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kUdid = "00008110-000A1B2C3D4E5F60";
const std::string kName = "Anna’s iPhone";
constexpr std::size_t MiB = 1024 * 1024;

json request(int id, const std::string& cmd, json args = json::object()) {
    return json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
}

std::string pattern(std::size_t n, unsigned seed) { return test::pattern_bytes(n, seed); }

struct Destination {
    std::map<std::string, std::string> copies;  // name -> content
    std::vector<std::string> leftovers;         // anything that is not a finished copy
};

Destination look_at(const fs::path& dest) {
    Destination d;
    if (!fs::exists(dest)) return d;
    for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string name = it->path().filename().string();
        if (name.rfind(".kestrovan-tmp-", 0) == 0 || name.find(".part") != std::string::npos ||
            name.rfind("kv-stream-", 0) == 0) {
            d.leftovers.push_back(fs::relative(it->path(), dest).string());
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) d.copies[name] = read_file(it->path());
    }
    return d;
}

struct Phone {
    TempDir dir;
    fs::path root = dir / "phone";
    fs::path dest = dir / "Photos";
    fs::path run = dir / "run";
    std::map<std::string, std::string> files;  // name -> content as served
    std::unique_ptr<IphoneEmulator> emulator;

    // A failing test shows what the phone saw (every decoded message when
    // KV_EMULATOR_VERBOSE is set).
    ~Phone() {
        if (emulator && ::testing::Test::HasFailure())
            std::cerr << "emulator log:\n" << emulator->log() << "\n";
    }

    void photo(const std::string& bucket, const std::string& name, const std::string& content) {
        write_file(root / "DCIM" / bucket / name, content);
        files[name] = content;
    }
    void heic(const std::string& bucket, const std::string& name) {
        const fs::path p = root / "DCIM" / bucket / name;
        fs::create_directories(p.parent_path());
        write_heic(p, HeicSpec{});
        files[name] = read_file(p);
    }

    void start(json extra = json::object(), json more_devices = json::array()) {
        fs::create_directories(root / "DCIM");
        fs::create_directories(run);
        ::chmod(run.c_str(), 0700);
        json d = {{"udid", kUdid}, {"name", kName}, {"root", root.string()}, {"trusted", true}};
        d.update(extra);
        json devices = json::array({d});
        for (auto& m : more_devices) devices.push_back(m);
        emulator = std::make_unique<IphoneEmulator>(dir / "emulator", devices);
    }

    json control(json r) const {
        r["udid"] = r.value("udid", kUdid);
        return emulator->control(r);
    }

    std::unique_ptr<HeadlessChild> driver(
        const std::string& name = "driver",
        const std::map<std::string, std::string>& more_env = {}) const {
        std::map<std::string, std::string> env = {
            {"XDG_DATA_HOME", dir.path().string()},
            {"XDG_RUNTIME_DIR", run.string()},
            {"HOME", dir.path().string()},
            {"NO_COLOR", "1"},
            {"PATH", "/usr/bin:/bin"},
            {"USBMUXD_SOCKET_ADDRESS", emulator->socket_address()}};
        for (const auto& [key, value] : more_env) env[key] = value;
        return std::make_unique<HeadlessChild>(KV_HEADLESS_BIN, std::vector<std::string>{"--no-poll"},
                                               env, dir / (name + ".stderr"));
    }

    json transfer(int id, const fs::path& to, bool convert = false) const {
        fs::create_directories(to);  // a transfer never makes its destination root
        return request(id, "start_transfer",
                       {{"args",
                         {{"udid", kUdid},
                          {"destinationRoot", to.string()},
                          {"destinationStyle", "flat"},
                          {"convertHeicToJpeg", convert}}}});
    }
};

json answer_of(HeadlessChild& child, int id, std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto a = child.answer(id, limit);
    if (!a) return json{{"err", "no answer"}};
    return *a;
}

// The loader looks beside the program and in the folder above before the
// system: neither may hold our stand-in, or these tests would test it.
TEST(HeadlessRealPhone, TheProgramFolderHoldsNoStandInSoTheSystemLibraryIsLoaded) {
    const fs::path bin = fs::path(KV_HEADLESS_BIN).parent_path();
    EXPECT_FALSE(fs::exists(bin / "libimobiledevice-1.0.so.6"));
    EXPECT_FALSE(fs::exists(bin.parent_path() / "libimobiledevice-1.0.so.6"));
}

TEST(HeadlessRealPhone, DiscoveryShowsTrustAndLockAndTheyClearOnceTheUserActs) {
    Phone p;
    p.photo("100APPLE", "IMG_0001.JPG", "x");
    p.start({{"locked", true}},
            json::array({{{"udid", "aaaaaaaabbbbbbbbccccccccddddddddeeeeeeee"},
                          {"name", "Ben's iPhone"},
                          {"root", p.root.string()},
                          {"dialog", "pending"}}}));
    const std::string other = "aaaaaaaabbbbbbbbccccccccddddddddeeeeeeee";
    auto child = p.driver();
    child->send(request(1, "discover_devices"));
    json listed = answer_of(*child, 1);
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    std::map<std::string, json> devices;
    for (const auto& d : listed["ok"]) devices[d["id"]] = d;
    ASSERT_EQ(devices.size(), 2u) << listed.dump();
    EXPECT_EQ(devices[kUdid]["name"], kName);
    EXPECT_EQ(devices[kUdid]["isLocked"], true);
    EXPECT_EQ(devices[kUdid]["requiresUserTrust"], false);
    EXPECT_EQ(devices[other]["name"], "Ben's iPhone");
    EXPECT_EQ(devices[other]["isLocked"], false);
    EXPECT_EQ(devices[other]["requiresUserTrust"], true);
    std::set<std::string> notices;
    for (const auto& l : child->seen()) {
        if (is_event(l, "device-locked") || is_event(l, "device-needs-trust"))
            notices.insert(l["event"].get<std::string>() + " " +
                           l["payload"]["udid"].get<std::string>() + " " +
                           l["payload"]["name"].get<std::string>());
    }
    EXPECT_EQ(notices, (std::set<std::string>{"device-locked " + kUdid + " " + kName,
                                              "device-needs-trust " + other + " Ben's iPhone"}));

    // A locked phone answers "locked" to the pairing wait at once.
    child->send(request(2, "pair_device", {{"udid", kUdid}}));
    EXPECT_EQ(answer_of(*child, 2), (json{{"id", 2}, {"ok", "locked"}}));

    // The user taps Trust once the pairing wait has begun: the phone has
    // answered that its dialog is still open (the limit guards a hang).
    child->send(request(3, "pair_device", {{"udid", other}}));
    for (int i = 0; i < 1500; ++i) {
        if (p.control({{"cmd", "state"}, {"udid", other}})["counters"].value("pair", 0) >= 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    p.control({{"cmd", "set"}, {"udid", other}, {"dialog", "accept"}});
    EXPECT_EQ(answer_of(*child, 3), (json{{"id", 3}, {"ok", "paired"}}));

    p.control({{"cmd", "set"}, {"locked", false}});
    child->send(request(4, "discover_devices"));
    listed = answer_of(*child, 4);
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    for (const auto& d : listed["ok"]) {
        EXPECT_EQ(d["isLocked"], false) << d.dump();
        EXPECT_EQ(d["requiresUserTrust"], false) << d.dump();
    }
    child->close_input();
    EXPECT_EQ(child->wait(), 0);
}

TEST(HeadlessRealPhone, StorageScanListingAndASingleDownloadAnswerWhatThePhoneHolds) {
    Phone p;
    p.heic("100APPLE", "IMG_0001.HEIC");
    p.photo("100APPLE", "IMG_0002.MOV", pattern(2 * MiB + 99, 2));
    p.photo("100APPLE", "IMG_0003.AAE", "<plist/>");
    p.photo("101APPLE", "Ünïcødé 写真.JPG", "named in three scripts");
    p.start({{"disk_usage",
              {{"TotalDataCapacity", 118'000'000'000LL},
               {"TotalDataAvailable", 64'000'000'000LL},
               {"TotalDiskCapacity", 128'000'000'000LL}}}});
    auto child = p.driver();
    child->send(request(1, "discover_devices"));
    ASSERT_TRUE(answer_of(*child, 1).contains("ok"));

    child->send(request(2, "device_storage_info", {{"udid", kUdid}}));
    json storage = answer_of(*child, 2);
    ASSERT_TRUE(storage.contains("ok")) << storage.dump();
    EXPECT_EQ(storage["ok"]["totalDataCapacity"], 118'000'000'000LL);
    EXPECT_EQ(storage["ok"]["totalDataAvailable"], 64'000'000'000LL);
    EXPECT_EQ(storage["ok"]["totalDiskCapacity"], 128'000'000'000LL);

    std::uint64_t bytes = 0;
    for (const auto& [name, content] : p.files) bytes += content.size();
    child->send(request(3, "scan_device", {{"udid", kUdid}}));
    json scan = answer_of(*child, 3);
    ASSERT_TRUE(scan.contains("ok")) << scan.dump();
    EXPECT_EQ(scan["ok"]["udid"], kUdid);
    EXPECT_EQ(scan["ok"]["deviceName"], kName);
    EXPECT_EQ(scan["ok"]["photos"], 2);
    EXPECT_EQ(scan["ok"]["videos"], 1);
    EXPECT_EQ(scan["ok"]["other"], 1);
    EXPECT_EQ(scan["ok"]["bytes"], bytes);
    EXPECT_EQ(scan["ok"]["index"]["inserted"], 3) << scan.dump();
    // Scanning again updates the same rows.
    child->send(request(4, "scan_device", {{"udid", kUdid}}));
    json again = answer_of(*child, 4);
    ASSERT_TRUE(again.contains("ok")) << again.dump();
    EXPECT_EQ(again["ok"]["index"]["inserted"], 0);
    EXPECT_EQ(again["ok"]["index"]["updated"], 3);
    child->send(request(5, "list_known_devices"));
    json known = answer_of(*child, 5);
    EXPECT_NE(known.dump().find(kName), std::string::npos) << known.dump();

    child->send(request(6, "enumerate_dcim", {{"udid", kUdid}}));
    json listing = answer_of(*child, 6);
    ASSERT_TRUE(listing.contains("ok")) << listing.dump();
    std::set<std::string> paths;
    for (const auto& a : listing["ok"]) paths.insert(a["remotePath"]);
    EXPECT_EQ(paths, (std::set<std::string>{"DCIM/100APPLE/IMG_0001.HEIC",
                                            "DCIM/100APPLE/IMG_0002.MOV",
                                            "DCIM/100APPLE/IMG_0003.AAE",
                                            "DCIM/101APPLE/Ünïcødé 写真.JPG"}));

    const fs::path local = p.dir / "one" / "IMG_0002.MOV";
    child->send(request(7, "download_file",
                        {{"udid", kUdid},
                         {"remotePath", "DCIM/100APPLE/IMG_0002.MOV"},
                         {"localPath", local.string()}}));
    json download = answer_of(*child, 7);
    ASSERT_TRUE(download.contains("ok")) << download.dump();
    EXPECT_EQ(download["ok"]["bytes"], 2 * MiB + 99);
    EXPECT_EQ(read_file(local), p.files["IMG_0002.MOV"]);
    bool final_progress = false;
    for (const auto& l : child->seen())
        if (is_event(l, "transfer-progress") && l["payload"].contains("remotePath") &&
            l["payload"]["bytesDownloaded"] == 2 * MiB + 99 &&
            l["payload"]["totalBytes"] == 2 * MiB + 99)
            final_progress = true;
    EXPECT_TRUE(final_progress);

    child->send(request(8, "download_file",
                        {{"udid", kUdid},
                         {"remotePath", "DCIM/100APPLE/IMG_0404.JPG"},
                         {"localPath", (p.dir / "one" / "IMG_0404.JPG").string()}}));
    EXPECT_EQ(answer_of(*child, 8)["err"],
              "libimobiledevice ffi error: afc_file_open(DCIM/100APPLE/IMG_0404.JPG) returned 8");
    EXPECT_EQ(look_at(p.dir / "one").leftovers, std::vector<std::string>{});
    child->close_input();
    EXPECT_EQ(child->wait(), 0);
}

TEST(HeadlessRealPhone, ATransferCopiesEveryFileOnceWithAndWithoutHeicConversion) {
    Phone p;
    p.heic("100APPLE", "IMG_0001.HEIC");
    p.heic("100APPLE", "IMG_0002.HEIC");
    p.photo("100APPLE", "IMG_0003.JPG", pattern(300000, 3));
    p.photo("101APPLE", "IMG_0004.MOV", pattern(3 * MiB + 7, 4));
    p.start();
    auto child = p.driver();
    child->send(request(1, "discover_devices"));
    ASSERT_TRUE(answer_of(*child, 1).contains("ok"));

    std::uint64_t bytes = 0;
    for (const auto& [name, content] : p.files) bytes += content.size();
    child->send(p.transfer(2, p.dest));
    json first = answer_of(*child, 2);
    ASSERT_TRUE(first.contains("ok")) << first.dump();
    EXPECT_EQ(first["ok"], (json{{"completed", 4},
                                 {"skipped", 0},
                                 {"failed", json::array()},
                                 {"deleteFailures", json::array()},
                                 {"bytesTransferred", bytes}}));
    Destination copied = look_at(p.dest);
    EXPECT_EQ(copied.copies, p.files);
    EXPECT_TRUE(copied.leftovers.empty());

    // The same phone again: nothing is copied a second time.
    child->send(p.transfer(3, p.dest));
    json second = answer_of(*child, 3);
    ASSERT_TRUE(second.contains("ok")) << second.dump();
    EXPECT_EQ(second["ok"]["completed"], 0);
    EXPECT_EQ(second["ok"]["skipped"], 4);
    EXPECT_EQ(second["ok"]["bytesTransferred"], 0);
    EXPECT_EQ(look_at(p.dest).copies, p.files);

    // Into another folder with conversion: the HEICs arrive as JPEGs.
    const fs::path converted = p.dir / "Converted";
    child->send(p.transfer(4, converted, true));
    json third = answer_of(*child, 4);
    ASSERT_TRUE(third.contains("ok")) << third.dump();
    EXPECT_EQ(third["ok"]["completed"], 4);
    Destination jpegs = look_at(converted);
    EXPECT_TRUE(jpegs.leftovers.empty());
    std::set<std::string> names;
    for (const auto& [name, content] : jpegs.copies) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.JPG",
                                            "IMG_0004.MOV"}));
    for (const auto* name : {"IMG_0001.JPG", "IMG_0002.JPG"}) {
        SCOPED_TRACE(name);
        if (!fs::exists(converted / name)) continue;
        const DecodedJpeg jpeg = decode_jpeg(converted / name);
        EXPECT_EQ(jpeg.picture.width, 64);
        EXPECT_EQ(jpeg.picture.height, 48);
        EXPECT_EQ(marked_corner(jpeg.picture), "top-left");
    }
    EXPECT_EQ(jpegs.copies["IMG_0004.MOV"], p.files["IMG_0004.MOV"]);
    child->close_input();
    EXPECT_EQ(child->wait(), 0);
}

// Files the phone refuses, loses or changes while the transfer runs are
// named in the answer with the reason, the others are copied, and the next
// run takes what can be taken then.
TEST(HeadlessRealPhone, FilesRefusedVanishedOrChangedAreReportedFailedAndTheRestIsCopied) {
    Phone p;
    for (int i = 1; i <= 6; ++i)
        p.photo("100APPLE", "IMG_000" + std::to_string(i) + ".JPG", pattern(5000 + i, i));
    p.start();
    const std::string bucket = "DCIM/100APPLE/";
    p.control({{"cmd", "fault"}, {"op", "open"}, {"path", bucket + "IMG_0002.JPG"}, {"status", 10}});
    // Listed, then gone when its download looks at it.
    p.control({{"cmd", "trigger"},
               {"on", "info"},
               {"count", 2},
               {"path", bucket + "IMG_0004.JPG"},
               {"action", "delete"}});
    p.control({{"cmd", "trigger"},
               {"on", "open"},
               {"count", 1},
               {"path", bucket + "IMG_0006.JPG"},
               {"action", "grow"},
               {"bytes", 10}});
    auto child = p.driver();
    child->send(request(1, "discover_devices"));
    ASSERT_TRUE(answer_of(*child, 1).contains("ok"));
    child->send(p.transfer(2, p.dest));
    json first = answer_of(*child, 2);
    ASSERT_TRUE(first.contains("ok")) << first.dump();
    EXPECT_EQ(first["ok"]["completed"], 3);
    std::map<std::string, std::string> failed;
    for (const auto& f : first["ok"]["failed"]) failed[f["filename"]] = f["error"];
    EXPECT_EQ(failed,
              (std::map<std::string, std::string>{
                  {"IMG_0002.JPG",
                   "libimobiledevice ffi error: afc_file_open(DCIM/100APPLE/IMG_0002.JPG) returned 10"},
                  {"IMG_0004.JPG",
                   "libimobiledevice ffi error: afc_file_open(DCIM/100APPLE/IMG_0004.JPG) returned 8"},
                  {"IMG_0006.JPG",
                   "io: DCIM/100APPLE/IMG_0006.JPG changed on the device while it was copied; it "
                   "is copied again next time"}}));
    Destination d = look_at(p.dest);
    EXPECT_TRUE(d.leftovers.empty());
    EXPECT_EQ(d.copies.size(), 3u);
    for (const auto* name : {"IMG_0001.JPG", "IMG_0003.JPG", "IMG_0005.JPG"})
        EXPECT_EQ(d.copies[name], p.files[name]) << name;

    p.control({{"cmd", "clear"}});
    child->send(p.transfer(3, p.dest));
    json second = answer_of(*child, 3);
    ASSERT_TRUE(second.contains("ok")) << second.dump();
    EXPECT_EQ(second["ok"]["completed"], 2);
    EXPECT_EQ(second["ok"]["skipped"], 3);
    EXPECT_EQ(second["ok"]["failed"], json::array());
    d = look_at(p.dest);
    EXPECT_EQ(d.copies.size(), 5u);
    EXPECT_EQ(d.copies["IMG_0002.JPG"], p.files["IMG_0002.JPG"]);
    EXPECT_EQ(d.copies["IMG_0006.JPG"], read_file(p.root / "DCIM/100APPLE/IMG_0006.JPG"));
    child->close_input();
    EXPECT_EQ(child->wait(), 0);
}

// The copy ledger's rows for one destination root, as (file name, bytes).
std::vector<std::pair<std::string, std::int64_t>> ledger_rows(const fs::path& data_home,
                                                              const fs::path& dest) {
    std::vector<std::pair<std::string, std::int64_t>> rows;
    sqlite3* db = nullptr;
    const fs::path file = data_home / "Kestrovan" / "kestrovan.db";
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "no catalogue at " << file;
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT filename, bytes FROM transferred WHERE dest_root = ?1 "
                           "ORDER BY filename",
                           -1, &st, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(db);
        sqlite3_close(db);
        return rows;
    }
    const std::string root = normalize_dest_root(dest.string());
    sqlite3_bind_text(st, 1, root.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW)
        rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                          sqlite3_column_int64(st, 1));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

// What a run left: every file under a final name is a whole copy of the
// phone's file of that name, nothing half-made remains, and every ledger row
// is a file copied as it is whose `bytes` is its size on disk.
void expect_only_whole_copies(const Phone& p, const fs::path& dest,
                              const std::set<std::string>& expected_names) {
    const Destination d = look_at(dest);
    EXPECT_EQ(d.leftovers, std::vector<std::string>{});
    std::set<std::string> names;
    for (const auto& [name, content] : d.copies) {
        names.insert(name);
        auto it = p.files.find(name);
        if (it == p.files.end()) {
            ADD_FAILURE() << name << " is no file of the phone";
            continue;
        }
        EXPECT_EQ(content.size(), it->second.size()) << name;
        EXPECT_TRUE(content == it->second) << name << " is not the phone's file";
    }
    EXPECT_EQ(names, expected_names);
    std::set<std::string> recorded;
    for (const auto& [name, bytes] : ledger_rows(p.dir.path(), dest)) {
        recorded.insert(name);
        std::error_code ec;
        const auto on_disk = fs::file_size(dest / name, ec);
        EXPECT_FALSE(ec) << name << " is recorded but not on disk";
        EXPECT_EQ(bytes, static_cast<std::int64_t>(on_disk)) << name;
    }
    EXPECT_EQ(recorded, expected_names);
}

std::map<std::string, std::string> failed_of(const json& answer) {
    std::map<std::string, std::string> failed;
    if (!answer.contains("ok")) return failed;
    for (const auto& f : answer["ok"]["failed"]) failed[f["filename"]] = f["error"];
    return failed;
}

const std::string kChangedText =
    " changed on the device while it was copied; it is copied again next time";

// A phone that ends a file early, lies about a size, or refuses a folder's
// listing or a file's information: the transfer names exactly what it did not
// copy, with the reason, records nothing that is not whole, and the next run
// once the phone behaves copies exactly the rest.
TEST(HeadlessRealPhone, WhatThePhoneCutShortMisstatedOrRefusedIsNamedFailedAndCopiedNextTime) {
    Phone p;
    p.photo("100APPLE", "IMG_0001.JPG", pattern(5001, 1));
    p.photo("100APPLE", "IMG_0002.MOV", pattern(3'000'000, 2));
    p.photo("100APPLE", "IMG_0003.JPG", pattern(200'000, 3));
    for (int i = 1; i <= 3; ++i)
        p.photo("101APPLE", "IMG_010" + std::to_string(i) + ".JPG", pattern(7000 + i, 10 + i));
    p.photo("102APPLE", "IMG_0201.JPG", pattern(9001, 20));
    p.start();
    std::set<std::string> all;
    for (const auto& [name, content] : p.files) all.insert(name);

    struct Case {
        const char* what;
        json control;
        std::map<std::string, std::string> failed;  // name in the answer -> reason
        std::set<std::string> not_copied;
    };
    const std::string ffi = "libimobiledevice ffi error: ";
    const std::vector<Case> cases = {
        {"a file the phone ends after a third of its listed size",
         {{"cmd", "shape"}, {"path", "DCIM/100APPLE/IMG_0002.MOV"}, {"serve", 1'000'000}},
         {{"IMG_0002.MOV", "io: DCIM/100APPLE/IMG_0002.MOV" + kChangedText}},
         {"IMG_0002.MOV"}},
        {"a file listed longer than the phone sends it",
         {{"cmd", "shape"}, {"path", "DCIM/100APPLE/IMG_0003.JPG"}, {"listed_size", 204'096}},
         {{"IMG_0003.JPG", "io: DCIM/100APPLE/IMG_0003.JPG" + kChangedText}},
         {"IMG_0003.JPG"}},
        {"a file listed shorter than the phone sends it",
         {{"cmd", "shape"}, {"path", "DCIM/100APPLE/IMG_0003.JPG"}, {"listed_size", 150'000}},
         {{"IMG_0003.JPG", "io: DCIM/100APPLE/IMG_0003.JPG" + kChangedText}},
         {"IMG_0003.JPG"}},
        {"a bucket folder whose listing the phone refuses",
         {{"cmd", "fault"}, {"op", "read_dir"}, {"path", "DCIM/101APPLE"}, {"status", 10}},
         {{"DCIM/101APPLE", ffi + "afc_read_directory(DCIM/101APPLE) returned 10"}},
         {"IMG_0101.JPG", "IMG_0102.JPG", "IMG_0103.JPG"}},
        {"a file whose information the phone refuses",
         {{"cmd", "fault"}, {"op", "info"}, {"path", "DCIM/102APPLE/IMG_0201.JPG"}, {"status", 10}},
         {{"DCIM/102APPLE/IMG_0201.JPG",
           ffi + "afc_get_file_info(DCIM/102APPLE/IMG_0201.JPG) returned 10"}},
         {"IMG_0201.JPG"}},
        // Its second information request is the download's, at the opening.
        {"a file that grows between its listing and its copy",
         {{"cmd", "trigger"},
          {"on", "info"},
          {"count", 2},
          {"path", "DCIM/100APPLE/IMG_0001.JPG"},
          {"action", "grow"},
          {"bytes", 10}},
         {{"IMG_0001.JPG", "io: DCIM/100APPLE/IMG_0001.JPG" + kChangedText}},
         {"IMG_0001.JPG"}},
    };
    // The phone's files as they are now, for a case that changed one.
    auto read_phone = [&p] {
        for (const auto& e : fs::recursive_directory_iterator(p.root))
            if (e.is_regular_file()) p.files[e.path().filename().string()] = read_file(e.path());
    };

    auto child = p.driver();
    child->send(request(1, "discover_devices"));
    ASSERT_TRUE(answer_of(*child, 1).contains("ok"));
    int id = 10;
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(c.what);
        const fs::path dest = p.dir / ("Photos-" + std::to_string(n));
        std::set<std::string> copied_first;
        for (const auto& name : all)
            if (!c.not_copied.count(name)) copied_first.insert(name);

        p.control(c.control);
        child->send(p.transfer(++id, dest));
        const json first = answer_of(*child, id);
        ASSERT_TRUE(first.contains("ok")) << first.dump();
        read_phone();
        EXPECT_EQ(first["ok"]["completed"], copied_first.size()) << first.dump();
        EXPECT_EQ(failed_of(first), c.failed) << first.dump();
        expect_only_whole_copies(p, dest, copied_first);

        p.control({{"cmd", "clear"}});
        child->send(p.transfer(++id, dest));
        const json rest = answer_of(*child, id);
        ASSERT_TRUE(rest.contains("ok")) << rest.dump();
        EXPECT_EQ(rest["ok"]["completed"], c.not_copied.size()) << rest.dump();
        EXPECT_EQ(rest["ok"]["skipped"], copied_first.size()) << rest.dump();
        EXPECT_EQ(rest["ok"]["failed"], json::array());
        expect_only_whole_copies(p, dest, all);

        child->send(p.transfer(++id, dest));
        const json again = answer_of(*child, id);
        ASSERT_TRUE(again.contains("ok")) << again.dump();
        EXPECT_EQ(again["ok"]["completed"], 0);
        EXPECT_EQ(again["ok"]["skipped"], all.size());
        EXPECT_EQ(again["ok"]["failed"], json::array());
        expect_only_whole_copies(p, dest, all);
    }
    child->close_input();
    EXPECT_EQ(child->wait(), 0);
}

// A refusal from a phone that usbmuxd no longer lists is the phone gone, not
// a folder it keeps back or an empty camera roll: the transfer ends as a lost
// device instead of answering success with the camera roll unread.
TEST(HeadlessRealPhone, AFolderRefusedAsThePhoneLeavesEndsTheTransferAsADisconnectedDevice) {
    struct Case {
        const char* folder;
        int status;
    };
    for (const Case& c : {Case{"DCIM/101APPLE", 10}, Case{"DCIM", 8}}) {
        SCOPED_TRACE(c.folder);
        Phone p;
        p.photo("100APPLE", "IMG_0001.JPG", pattern(4001, 1));
        p.photo("101APPLE", "IMG_0101.JPG", pattern(4101, 2));
        p.photo("102APPLE", "IMG_0201.JPG", pattern(4201, 3));
        p.start();
        p.control({{"cmd", "trigger"},
                   {"on", "read_dir"},
                   {"path", c.folder},
                   {"count", 1},
                   {"action", "detach"}});
        p.control({{"cmd", "fault"}, {"op", "read_dir"}, {"path", c.folder}, {"status", c.status}});
        auto child = p.driver();
        child->send(request(1, "discover_devices"));
        ASSERT_TRUE(answer_of(*child, 1).contains("ok"));
        child->send(p.transfer(2, p.dest));
        const json gone = answer_of(*child, 2);
        EXPECT_EQ(gone.value("err", gone.dump()),
                  "device: device disconnected: afc_read_directory(" + std::string(c.folder) +
                      ") returned " + std::to_string(c.status));
        expect_only_whole_copies(p, p.dest, {});

        p.control({{"cmd", "clear"}});
        p.control({{"cmd", "plug"}});
        child->send(request(3, "discover_devices"));
        ASSERT_EQ(answer_of(*child, 3)["ok"].size(), 1u);
        child->send(p.transfer(4, p.dest));
        const json all = answer_of(*child, 4);
        ASSERT_TRUE(all.contains("ok")) << all.dump();
        EXPECT_EQ(all["ok"]["completed"], 3);
        EXPECT_EQ(all["ok"]["failed"], json::array());
        expect_only_whole_copies(p, p.dest, {"IMG_0001.JPG", "IMG_0101.JPG", "IMG_0201.JPG"});
        child->send(p.transfer(5, p.dest));
        const json none = answer_of(*child, 5);
        ASSERT_TRUE(none.contains("ok")) << none.dump();
        EXPECT_EQ(none["ok"]["completed"], 0);
        EXPECT_EQ(none["ok"]["skipped"], 3);
        child->close_input();
        EXPECT_EQ(child->wait(), 0);
    }
}

// The single-file download is held to the file's size the same way: a file
// the phone ends early or sends longer than its size never takes the local
// name, and a file already there stays as it was.
TEST(HeadlessRealPhone, ASingleDownloadOfAFileWhoseLengthIsNotItsSizePlacesNothing) {
    Phone p;
    p.photo("100APPLE", "IMG_0002.MOV", pattern(3'000'000, 2));
    p.photo("100APPLE", "IMG_0003.JPG", pattern(200'000, 3));
    p.start();
    const fs::path one = p.dir / "one";
    write_file(one / "IMG_0003.JPG", "kept");
    struct Case {
        const char* what;
        json control;
        const char* remote;
        const char* local;
    };
    const std::vector<Case> cases = {
        {"ended early",
         {{"cmd", "shape"}, {"path", "DCIM/100APPLE/IMG_0002.MOV"}, {"serve", 1'000'000}},
         "DCIM/100APPLE/IMG_0002.MOV",
         "IMG_0002.MOV"},
        {"longer than its size",
         {{"cmd", "shape"}, {"path", "DCIM/100APPLE/IMG_0003.JPG"}, {"listed_size", 150'000}},
         "DCIM/100APPLE/IMG_0003.JPG",
         "IMG_0003.JPG"},
    };
    auto child = p.driver();
    child->send(request(1, "discover_devices"));
    ASSERT_TRUE(answer_of(*child, 1).contains("ok"));
    int id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        p.control({{"cmd", "clear"}});
        p.control(c.control);
        child->send(request(
            ++id, "download_file",
            {{"udid", kUdid}, {"remotePath", c.remote}, {"localPath", (one / c.local).string()}}));
        const json answer = answer_of(*child, id);
        EXPECT_EQ(answer.value("err", answer.dump()),
                  std::string("io: ") + c.remote + kChangedText);
    }
    const Destination d = look_at(one);
    EXPECT_EQ(d.leftovers, std::vector<std::string>{});
    EXPECT_EQ(d.copies, (std::map<std::string, std::string>{{"IMG_0003.JPG", "kept"}}));

    // Once the phone gives the file whole, the same download copies it.
    p.control({{"cmd", "clear"}});
    child->send(request(++id, "download_file",
                        {{"udid", kUdid},
                         {"remotePath", "DCIM/100APPLE/IMG_0002.MOV"},
                         {"localPath", (one / "IMG_0002.MOV").string()}}));
    const json whole = answer_of(*child, id);
    ASSERT_TRUE(whole.contains("ok")) << whole.dump();
    EXPECT_EQ(whole["ok"]["bytes"], 3'000'000);
    EXPECT_TRUE(read_file(one / "IMG_0002.MOV") == p.files["IMG_0002.MOV"]);
    child->close_input();
    EXPECT_EQ(child->wait(), 0);
}

// The cable pulled out in the middle of a file: the transfer ends with the
// disconnected answer, nothing partial stands under a final name, and the
// next run after plugging back in copies the rest and nothing twice.
TEST(HeadlessRealPhone, AnUnplugMidFileEndsTheTransferAndTheNextRunCopiesTheRest) {
    Phone p;
    for (int i = 1; i <= 5; ++i)
        p.photo("100APPLE", "IMG_000" + std::to_string(i) + ".MOV",
                pattern(2 * MiB + static_cast<std::size_t>(i), static_cast<unsigned>(i)));
    p.start();
    p.control({{"cmd", "trigger"},
               {"on", "bytes"},
               {"path", "DCIM/100APPLE/IMG_0003.MOV"},
               {"count", MiB + 10},
               {"action", "unplug"}});
    auto child = p.driver();
    child->send(request(1, "discover_devices"));
    ASSERT_TRUE(answer_of(*child, 1).contains("ok"));
    child->send(p.transfer(2, p.dest));
    json cut = answer_of(*child, 2);
    ASSERT_TRUE(cut.contains("err")) << cut.dump();
    // The short reply that carried the last bytes before the cut counts.
    EXPECT_EQ(cut["err"],
              "device: device disconnected: afc_file_read returned 30 after 1048586 bytes");
    Destination after_cut = look_at(p.dest);
    EXPECT_TRUE(after_cut.leftovers.empty());
    EXPECT_EQ(after_cut.copies.size(), 2u);
    for (const auto& [name, content] : after_cut.copies) EXPECT_EQ(content, p.files[name]) << name;

    // Gone from the list while unplugged, back once plugged in again.
    child->send(request(3, "discover_devices"));
    EXPECT_EQ(answer_of(*child, 3)["ok"], json::array());
    p.control({{"cmd", "plug"}});
    child->send(request(4, "discover_devices"));
    EXPECT_EQ(answer_of(*child, 4)["ok"].size(), 1u);
    child->send(p.transfer(5, p.dest));
    json rest = answer_of(*child, 5);
    ASSERT_TRUE(rest.contains("ok")) << rest.dump();
    EXPECT_EQ(rest["ok"]["completed"], 3);
    EXPECT_EQ(rest["ok"]["skipped"], 2);
    Destination all = look_at(p.dest);
    EXPECT_EQ(all.copies, p.files);
    EXPECT_TRUE(all.leftovers.empty());
    child->close_input();
    EXPECT_EQ(child->wait(), 0);
}

// Six photos; `action` ("unplug", "lock") happens as the second file is
// closed, so the transfer ends on the files after it. Answers the driver once
// that transfer has ended as a disconnected device, or null.
std::unique_ptr<HeadlessChild> cut_after_two_files(Phone& p, const std::string& action) {
    for (int i = 1; i <= 6; ++i)
        p.photo("100APPLE", "IMG_000" + std::to_string(i) + ".JPG", pattern(1000 + i, i));
    p.start();
    p.control({{"cmd", "trigger"}, {"on", "close"}, {"count", 2}, {"action", action}});
    auto child = p.driver();
    child->send(request(1, "discover_devices"));
    if (!answer_of(*child, 1).contains("ok")) {
        ADD_FAILURE() << "the phone was not discovered";
        return nullptr;
    }
    child->send(p.transfer(2, p.dest));
    json cut = answer_of(*child, 2);
    EXPECT_EQ(cut.value("err", cut.dump()),
              "device: device disconnected: too many consecutive file failures — device may be "
              "disconnected");
    return child;
}

// Between two files: the next file's connection finds no phone.
TEST(HeadlessRealPhone, AnUnplugBetweenFilesEndsTheTransferAsADisconnectedDevice) {
    Phone p;
    auto child = cut_after_two_files(p, "unplug");
    ASSERT_TRUE(child);
    Destination after = look_at(p.dest);
    EXPECT_EQ(after.copies.size(), 2u);
    EXPECT_TRUE(after.leftovers.empty());
    child->close_input();
    EXPECT_EQ(child->wait(), 0);
}

TEST(HeadlessRealPhone, APhoneLockedMidTransferEndsItAndTheRestFollowsOnceUnlocked) {
    Phone p;
    auto child = cut_after_two_files(p, "lock");
    ASSERT_TRUE(child);
    EXPECT_EQ(look_at(p.dest).copies.size(), 2u);

    child->send(request(3, "discover_devices"));
    json listed = answer_of(*child, 3);
    ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["ok"][0]["isLocked"], true);

    p.control({{"cmd", "set"}, {"locked", false}});
    child->send(p.transfer(4, p.dest));
    json rest = answer_of(*child, 4);
    ASSERT_TRUE(rest.contains("ok")) << rest.dump();
    EXPECT_EQ(rest["ok"]["completed"], 4);
    EXPECT_EQ(look_at(p.dest).copies, p.files);
    child->close_input();
    EXPECT_EQ(child->wait(), 0);
}

TEST(HeadlessRealPhone, CancellingATransferFromASlowPhoneLeavesOnlyWholeFiles) {
    Phone p;
    for (int i = 1; i <= 4; ++i)
        p.photo("100APPLE", "IMG_000" + std::to_string(i) + ".MOV",
                pattern(4 * MiB, static_cast<unsigned>(i)));
    // Each file takes about 0.4 s: the cancel lands well inside the second.
    p.start({{"read_delay_ms", 100}});
    auto child = p.driver();
    child->send(request(1, "discover_devices"));
    ASSERT_TRUE(answer_of(*child, 1).contains("ok"));
    child->send(p.transfer(2, p.dest));
    // Cancel while the second file is on its way.
    for (int i = 0; i < 600; ++i) {
        auto c = p.control({{"cmd", "state"}})["counters"];
        if (c.value("open", 0) >= 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    child->send(request(3, "cancel_transfer"));
    json cancelled = answer_of(*child, 2);
    ASSERT_TRUE(cancelled.contains("err")) << cancelled.dump();
    EXPECT_EQ(cancelled["err"], "device: operation cancelled");
    Destination d = look_at(p.dest);
    EXPECT_TRUE(d.leftovers.empty());
    EXPECT_LT(d.copies.size(), 4u);
    for (const auto& [name, content] : d.copies) EXPECT_EQ(content, p.files[name]) << name;
    child->close_input();
    EXPECT_EQ(child->wait(), 0);
}

// What the driver's program wrote to its log files, once checked that no
// answer, event, line on stderr or in the log names a file by the path the
// run reaches it through: it means something in the program's process only.
std::string log_without_descriptor_paths(const Phone& p, HeadlessChild& child) {
    const std::string descriptor_path = "/proc/self/fd";
    for (const json& line : child.seen())
        EXPECT_EQ(line.dump().find(descriptor_path), std::string::npos) << line.dump();
    const std::string err = read_file(p.dir / "driver.stderr");
    EXPECT_EQ(err.find(descriptor_path), std::string::npos) << err;
    std::string logged;
    for (const auto& e : fs::recursive_directory_iterator(p.dir.path()))
        if (e.is_regular_file() && e.path().filename().string().rfind("kestrovan.log", 0) == 0)
            logged += read_file(e.path());
    EXPECT_EQ(logged.find(descriptor_path), std::string::npos) << logged;
    return logged;
}

// A destination that fills: the answer says so and names the file by the
// user's path. The run reaches its folder through a descriptor, by a path
// that means something in the program's process only; no answer, event,
// line on stderr or in the log file ever names it.
TEST(HeadlessRealPhone, AFullDestinationIsNamedByTheUsersPathAndNeverByADescriptorPath) {
    if (!TmpfsMount::can_mount()) GTEST_SKIP() << "needs root (mounts a small tmpfs)";
    Phone p;
    p.photo("100APPLE", "IMG_0001.MOV", pattern(3 * MiB, 1));
    p.photo("100APPLE", "IMG_0002.JPG", pattern(1000, 2));
    p.start();
    TmpfsMount small("size=2m");
    const fs::path dest = small.path() / "Photos";
    auto child = p.driver();
    child->send(request(1, "discover_devices"));
    ASSERT_TRUE(answer_of(*child, 1).contains("ok"));
    child->send(p.transfer(2, dest));
    const json full = answer_of(*child, 2);
    child->close_input();
    EXPECT_EQ(child->wait(), 0);

    ASSERT_TRUE(full.contains("err")) << full.dump();
    const std::string said = full["err"].get<std::string>();
    EXPECT_EQ(said.rfind("disk full: No space left on device", 0), 0u) << said;
    EXPECT_NE(said.find("(" + dest.string() + "/"), std::string::npos) << said;
    EXPECT_TRUE(look_at(dest).copies.count("IMG_0001.MOV") == 0);

    // The log file holds the walk's failure, in the user's words.
    const std::string logged = log_without_descriptor_paths(p, *child);
    EXPECT_NE(logged.find("streaming transfer failed"), std::string::npos) << logged;
}

// At the debug level the log names every file a run makes and converts:
// each by the user's path, none by the descriptor path the run reaches it
// through, on stderr as in the log file.
TEST(HeadlessRealPhone, ADebugLogNamesEveryConvertedPhotoByTheUsersPath) {
    Phone p;
    for (int i = 1; i <= 4; ++i) p.heic("100APPLE", "IMG_000" + std::to_string(i) + ".HEIC");
    p.start();
    const fs::path dest = p.dir / "Converted";
    auto child = p.driver("driver", {{"KESTROVAN_LOG", "debug"}});
    child->send(request(1, "discover_devices"));
    ASSERT_TRUE(answer_of(*child, 1).contains("ok"));
    child->send(p.transfer(2, dest, true));
    const json done = answer_of(*child, 2);
    child->close_input();
    EXPECT_EQ(child->wait(), 0);
    ASSERT_TRUE(done.contains("ok")) << done.dump();
    EXPECT_EQ(done["ok"]["completed"], 4);

    const std::string logged = log_without_descriptor_paths(p, *child);
    // Each conversion once, its JPEG named where it is made: the run's
    // private folder in the user's destination.
    const std::string success =
        "heic2jpg: success destination=" + dest.string() + "/.kestrovan-tmp-";
    std::size_t successes = 0;
    for (std::size_t at = logged.find(success); at != std::string::npos;
         at = logged.find(success, at + 1))
        ++successes;
    EXPECT_EQ(successes, 4u) << logged;
}

class AnIphoneWithALongVideo : public ::testing::TestWithParam<HeldVideoEnding> {};

// Six photos, a long video that the phone's file service sends as slowly as
// the test wants, three more photos (an iPhone numbers photos and videos in
// one series): while the video is read, the six are already under their
// names, recorded and reported. Then either the phone goes on and the run
// copies all ten, or the user cancels and the next transfer copies the video
// and the three after it.
TEST_P(AnIphoneWithALongVideo, ThePhotosBeforeItArePlacedRecordedAndReportedWhileItIsRead) {
    Phone p;
    HeldVideoSource s;
    s.flag = p.dir / "hold-the-video";
    s.data_home = p.dir.path();
    s.dest = p.dest;
    s.transfer = [&p](int request) { return p.transfer(request, p.dest); };
    unsigned n = 1;
    const auto add = [&](const char* ext, std::size_t size) {
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%04u.%s", n, ext);
        p.photo("100APPLE", name, pattern(size, n));
        s.contents[name] = p.files[name];
        ++n;
        return std::string(name);
    };
    for (int i = 0; i < 6; ++i) s.before.push_back(add("JPG", 30'000 + 2'000 * i));
    s.video = add("MOV", 4 * MiB);
    for (int i = 0; i < 3; ++i) s.after.push_back(add("JPG", 35'000 + 1'000 * i));
    write_file(s.flag, "");
    p.start();
    const std::string video_path = "DCIM/100APPLE/" + s.video;
    ASSERT_TRUE(p.control({{"cmd", "shape"}, {"path", video_path}, {"held_while", s.flag.string()}})
                    .value("ok", false));
    s.video_held = [&] { return p.control({{"cmd", "state"}})["counters"].value("held", 0) > 0; };

    auto child = p.driver();
    child->send(request(1, "discover_devices"));
    ASSERT_TRUE(answer_of(*child, 1).contains("ok"));
    transfer_with_held_video(*child, s, GetParam());
    child->close_input();
    EXPECT_EQ(child->wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Endings, AnIphoneWithALongVideo,
                         ::testing::Values(HeldVideoEnding::Released, HeldVideoEnding::Cancelled),
                         [](const auto& p) { return std::string(held_video_ending_name(p.param)); });

}  // namespace
}  // namespace kv::test
