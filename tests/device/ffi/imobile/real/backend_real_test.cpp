// The Apple backend through Debian's own libimobiledevice, libusbmuxd,
// libplist and OpenSSL, found by soname as the program finds them, against
// the emulated iPhone behind a private usbmuxd socket. What the library does
// between our calls (pair records, the TLS session, AFC packets) is the real
// library's, so these tests show what our stand-in library can only assume.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/ffi/imobile/backend.h"
#include "device/ffi/imobile/protocol.h"
#include "device/service.h"
#include "emulators/iphone/emulator_process.h"
#include "support/support.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Lines = std::vector<std::string>;

// The names give the usual role of each id, but the state comes from the JSON a test passes to
// start. kLocked, for example, is trusted in the discovery test and not yet trusted in the pairing
// one.
const std::string kTrusted = "00008110-000A1B2C3D4E5F60";
const std::string kUntrusted = "aaaaaaaabbbbbbbbccccccccddddddddeeeeeeee";
const std::string kLocked = "00008030-001122334455667A";
constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kMtime = 1'715'000'000;  // seconds; the phone sends nanoseconds
constexpr std::size_t MiB = 1024 * 1024;

// Records trust and lock notices as short text lines for comparison. Device changes and transfer
// progress are ignored, so they cannot disturb the expected lines.
struct Notices : DeviceEventSink {
    std::mutex m;
    std::vector<std::string> lines;
    void device_change(const std::vector<DeviceInfo>&) override {}
    void device_needs_trust(const DeviceNotice& n) override { add("needs-trust " + n.udid); }
    void device_locked(const DeviceNotice& n) override { add("locked " + n.udid); }
    void transfer_progress(const DownloadProgress&) override {}
    void add(std::string s) {
        // Every access to lines goes through this mutex, so a notice raised on another thread
        // cannot collide with take.
        std::lock_guard g(m);
        lines.push_back(std::move(s));
    }
    // Hands out the notices gathered since the last take and empties the list, so each check sees
    // only what the step before it caused. Sorting makes the result independent of the order in
    // which phones were visited: "locked ..." comes before "needs-trust ...".
    Lines take() {
        std::lock_guard g(m);
        Lines out = std::move(lines);
        // A moved-from vector has no promised contents, so it is emptied explicitly before new
        // notices arrive.
        lines.clear();
        std::sort(out.begin(), out.end());
        return out;
    }
};

std::string pattern(std::size_t n, unsigned seed) { return test::pattern_bytes(n, seed); }

void set_mtime(const fs::path& p, std::int64_t seconds, long nanos) {
    // The first entry is the access time and the second the modification time; both get the same
    // value, and the second is what the listing tests check.
    timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// One emulated phone setup with the real backend and service on top. Members are destroyed in
// reverse order, so the service and backend go while the emulator still runs, and tmp, declared
// first, goes last. Keep that order when adding members.
struct Phone {
    test::TempDir tmp;
    fs::path root = tmp / "phone";
    fs::path program_dir = tmp / "app/bin";  // nothing beside the program: the system's copy
    std::unique_ptr<test::IphoneEmulator> emulator;
    std::shared_ptr<DeviceBackend> backend;
    std::shared_ptr<DeviceService> service;
    std::shared_ptr<Notices> notices = std::make_shared<Notices>();

    // A failing test shows what the phone saw (every decoded message when
    // KV_EMULATOR_VERBOSE is set).
    ~Phone() {
        if (emulator && ::testing::Test::HasFailure())
            std::cerr << "emulator log:\n" << emulator->log() << "\n";
    }

    // Puts a file into the phone's storage. The time is set after writing, since writing would
    // replace it, and its fraction of 123456789 nanoseconds gives the conversion to whole seconds
    // something to drop.
    void file(const std::string& rel, const std::string& content, std::int64_t seconds = kMtime) {
        test::write_file(root / rel, content);
        set_mtime(root / rel, seconds, 123456789);
    }

    // Brings everything up in the order it depends on: folders, emulator, the socket address for
    // this process, backend, service, event sink. The sink is attached before any discovery, so no
    // notice is lost.
    void start(json devices) {
        // The DCIM folder exists even when a test adds no files, which makes an empty camera roll
        // the default.
        fs::create_directories(root / "DCIM");
        fs::create_directories(program_dir);
        emulator = std::make_unique<test::IphoneEmulator>(tmp / "emulator", devices);
        // Must come before the backend is used, so that the library connects to the emulator's
        // private socket and not to a usbmuxd of the machine.
        emulator->point_this_process_here();
        auto made = imobile::make_imobile_backend(imobile::ImobileSearch{program_dir});
        ASSERT_TRUE(made) << made.error().display();
        backend = *made;
        // Only the Apple part is filled in. The backend pointer is also kept in this struct,
        // because api() needs it after parts has been moved away.
        DeviceServiceParts parts;
        parts.apple = backend;
        service = new_device_service(std::move(parts));
        service->set_event_sink(notices);
    }

    // Starts a single trusted phone. Keys in extra are laid over the defaults: a new key such as
    // "read_delay_ms" is added, and one that already exists, such as "name", is replaced.
    void start_one(json extra = json::object()) {
        json d = {{"udid", kTrusted}, {"name", "Anna’s iPhone"}, {"root", root.string()},
                  {"trusted", true}};
        d.update(extra);
        // The explicit json::array keeps the lone phone inside a list, which is the form start
        // passes on.
        start(json::array({d}));
    }

    json control(json request) const { return emulator->control(request); }
    json state(const std::string& udid) const {
        return control({{"cmd", "state"}, {"udid", udid}});
    }

    const imobile::ImobileApi& api() const {
        // Casting to a reference throws std::bad_cast if the backend is of another type, so a
        // wrong backend cannot slip through as a null pointer.
        return dynamic_cast<imobile::ImobileBackend&>(*backend).api();
    }
};

// Whether the phone has been asked to pair at least `times` times, within a
// guard against a hang (not a timing check).
bool asked_to_pair(const Phone& p, const std::string& udid, int times) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A phone that has not been asked yet may have no "pair" counter; value() then reads it as 0.
    while (p.state(udid)["counters"].value("pair", 0) < times) {
        // Giving up returns false instead of throwing, so the calling thread still goes on to its
        // accept or cancel and the blocked pairing call can end.
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Indexes a listing by id. Two entries with the same id would collapse into one, and operator[] on
// an absent id makes a default DeviceInfo, so check the size or count where either matters.
std::map<std::string, DeviceInfo> by_id(const std::vector<DeviceInfo>& devices) {
    std::map<std::string, DeviceInfo> out;
    for (const auto& d : devices) out[d.id] = d;
    return out;
}

TEST(RealImobileLibrary, TheBackendRunsOnDebiansLibraryFoundBySonameNotOnOurStandIn) {
    Phone p;
    p.start_one();
    Dl_info info{};
    // dladdr names the file that the loaded function really came from, which proves more than the
    // name the library was asked for by.
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(p.api().idevice_new), &info), 0);
    // The resolved path is compared, so symbolic links on the way to the library do not matter.
    const std::string path = fs::canonical(info.dli_fname).string();
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(path.rfind("/usr/lib/", 0), 0u) << path;
    EXPECT_NE(path.find("libimobiledevice-1.0.so.6"), std::string::npos) << path;
    EXPECT_EQ(path.find("kvfake"), std::string::npos) << path;
}

TEST(RealImobileLibrary, DiscoveryListsEachPhoneWithItsNameAndItsTrustAndLockState) {
    Phone p;
    const std::string root = p.root.string();
    // The three phones share one storage folder, since only their lockdown state matters here.
    p.start(json::array({
        {{"udid", kTrusted}, {"name", "Anna’s iPhone"}, {"root", root}, {"trusted", true}},
        {{"udid", kUntrusted}, {"name", "Ben's iPhone"}, {"root", root}, {"dialog", "pending"}},
        {{"udid", kLocked}, {"name", "Locked one"}, {"root", root}, {"trusted", true},
         {"locked", true}},
    }));
    auto listed = p.service->discover_devices();
    ASSERT_TRUE(listed) << listed.error().display();
    auto devices = by_id(*listed);
    // Stops here if a phone is absent, because the lookups below would otherwise create blank
    // entries for it.
    ASSERT_EQ(devices.size(), 3u);
    // The name is read over the plain connection, so untrusted and locked
    // phones still show theirs.
    EXPECT_EQ(devices[kTrusted].name, "Anna’s iPhone");
    EXPECT_EQ(devices[kUntrusted].name, "Ben's iPhone");
    EXPECT_EQ(devices[kLocked].name, "Locked one");
    for (auto& [id, d] : devices) {
        SCOPED_TRACE(id);
        EXPECT_EQ(d.transport, Transport::Usb);
        EXPECT_EQ(d.source, DeviceSource::Ios);
        EXPECT_EQ(d.kind, DeviceKind::Phone);
    }
    // The pairs read (locked, needs trust). At most one of the two is set for each phone: the
    // locked one is not also reported as untrusted.
    EXPECT_EQ(std::make_pair(devices[kTrusted].is_locked, devices[kTrusted].requires_user_trust),
              std::make_pair(false, false));
    EXPECT_EQ(
        std::make_pair(devices[kUntrusted].is_locked, devices[kUntrusted].requires_user_trust),
        std::make_pair(false, true));
    EXPECT_EQ(std::make_pair(devices[kLocked].is_locked, devices[kLocked].requires_user_trust),
              std::make_pair(true, false));
    // The trusted phone raises no notice. Taking the lines here also clears them, so the later
    // emptiness check covers only the second discovery.
    EXPECT_EQ(p.notices->take(), (Lines{"locked " + kLocked, "needs-trust " + kUntrusted}));
    EXPECT_EQ(p.service->last_seen()[kLocked].status, "locked");

    // The user unlocks one phone and taps Trust on the other: the library
    // pairs during the next handshake by itself, and both states clear.
    p.control({{"cmd", "set"}, {"udid", kLocked}, {"locked", false}});
    p.control({{"cmd", "set"}, {"udid", kUntrusted}, {"dialog", "accept"}});
    // The same service is asked again without a restart, so the new states must come from fresh
    // handshakes and not from what it remembered.
    listed = p.service->discover_devices();
    ASSERT_TRUE(listed);
    devices = by_id(*listed);
    for (const auto& id : {kTrusted, kUntrusted, kLocked}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(devices[id].is_locked);
        EXPECT_FALSE(devices[id].requires_user_trust);
        EXPECT_EQ(p.service->last_seen()[id].status, "ready");
    }
    EXPECT_TRUE(p.notices->take().empty());
    // The record exists now because the handshake paired during discovery; pair_device was never
    // called in this test.
    EXPECT_TRUE(p.state(kUntrusted)["pair_record"]);

    // A phone that forgot this computer (its trust was reset) needs trust
    // again although the computer still keeps its record.
    p.control({{"cmd", "forget"}, {"udid", kTrusted}});
    listed = p.service->discover_devices();
    ASSERT_TRUE(listed);
    EXPECT_TRUE(by_id(*listed)[kTrusted].requires_user_trust);

    // Unplugged: gone from the list.
    p.control({{"cmd", "unplug"}, {"udid", kLocked}});
    listed = p.service->discover_devices();
    ASSERT_TRUE(listed);
    // Three phones less the unplugged one. The one that forgot the computer stays listed, because
    // needing trust does not remove a phone.
    EXPECT_EQ(listed->size(), 2u);
    EXPECT_EQ(by_id(*listed).count(kLocked), 0u);
}

TEST(RealImobileLibrary, NoPhonePluggedInIsAnEmptyListAndAMissingSocketToo) {
    Phone p;
    p.start(json::array());
    auto listed = p.service->discover_devices();
    ASSERT_TRUE(listed) << listed.error().display();
    EXPECT_TRUE(listed->empty());
    ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + (p.tmp / "nothing-here").string()).c_str(), 1);
    // Nothing listens at that path now, as on a computer where usbmuxd is not running. To the user
    // this is the same as no phone, so it must not become an error.
    listed = p.service->discover_devices();
    ASSERT_TRUE(listed) << listed.error().display();
    EXPECT_TRUE(listed->empty());
}

TEST(RealImobileLibrary, PairingWaitsForTheTrustDialogAndAnswersPairedOnceTheUserAccepts) {
    Phone p;
    p.start(json::array({{{"udid", kUntrusted},
                          {"name", "Ben's iPhone"},
                          {"root", p.root.string()},
                          {"dialog", "pending"}}}));
    ASSERT_TRUE(p.service->discover_devices());
    // pair_device blocks the test's own thread until the pairing ends, so the user's tap has to
    // come from a second one.
    std::thread user([&] {
        // The user taps Trust once the phone has answered that its dialog is
        // still open, so the pairing wait has begun.
        EXPECT_TRUE(asked_to_pair(p, kUntrusted, 1));
        p.control({{"cmd", "set"}, {"udid", kUntrusted}, {"dialog", "accept"}});
    });
    auto outcome = p.service->pair_device(kUntrusted);
    // Joined before any ASSERT, since a failing ASSERT returns from the test and destroying a
    // thread that is still joinable ends the whole program.
    user.join();
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(to_text(*outcome), "paired");
    EXPECT_TRUE(p.state(kUntrusted)["pair_record"]);
    EXPECT_GE(p.state(kUntrusted)["trusted_hosts"].get<int>(), 1);

    // Once paired, the next pairing answers at the first question.
    outcome = p.service->pair_device(kUntrusted);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(to_text(*outcome), "paired");
}

TEST(RealImobileLibrary, PairingALockedPhoneAnswersLockedAndADeniedOneWaitsUntilCancelled) {
    Phone p;
    const std::string root = p.root.string();
    p.start(json::array({
        {{"udid", kLocked}, {"name", "Locked one"}, {"root", root}, {"locked", true}},
        {{"udid", kUntrusted}, {"name", "Ben's iPhone"}, {"root", root}, {"dialog", "deny"}},
    }));
    ASSERT_TRUE(p.service->discover_devices());
    // Discovery already reported both phones; dropping those lines leaves only what pair_device
    // itself reports.
    p.notices->take();
    // A locked phone ends the pairing with an outcome, not an error, and raises the locked notice
    // once more.
    auto outcome = p.service->pair_device(kLocked);
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(to_text(*outcome), "locked");
    EXPECT_EQ(p.notices->take(), (Lines{"locked " + kLocked}));

    // "Don't Trust" leaves the phone needing trust: the wait goes on until
    // the user gives up.
    std::thread user([&] {
        // Asked again after a refusal: the wait went on. A cancel sent before
        // the wait began would stop nothing.
        EXPECT_TRUE(asked_to_pair(p, kUntrusted, 2));
        p.service->cancel_pair(kUntrusted);
    });
    // Returns only through the cancel above, because the phone goes on refusing. The outcome is
    // again a normal value, and no pair record is left behind.
    outcome = p.service->pair_device(kUntrusted);
    user.join();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(to_text(*outcome), "cancelled");
    EXPECT_FALSE(p.state(kUntrusted)["pair_record"]);
}

TEST(RealImobileLibrary, StorageFiguresComeFromTheDiskUsageDomainAndAZeroFigureIsAbsent) {
    Phone p;
    p.start_one({{"disk_usage",
                  {{"TotalDataCapacity", 118'000'000'000LL},
                   {"TotalDataAvailable", 0},
                   {"TotalDiskCapacity", 128'000'000'000LL}}}});
    // No discovery ran before this call, so storage can be read from the udid alone.
    auto info = p.service->get_storage_info_device(kTrusted);
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_EQ(info->total_data_capacity, std::optional<std::uint64_t>(118'000'000'000ULL));
    // The phone did send this figure, as 0. It is reported as absent, so a caller must be ready
    // for a missing value even when the others are present.
    EXPECT_EQ(info->total_data_available, std::nullopt);
    EXPECT_EQ(info->total_disk_capacity, std::optional<std::uint64_t>(128'000'000'000ULL));

    // Locking between two readings shows that the second asks the phone again: it fails with the
    // lock text instead of repeating the earlier figures.
    p.control({{"cmd", "set"}, {"udid", kTrusted}, {"locked", true}});
    info = p.service->get_storage_info_device(kTrusted);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().display(),
              "libimobiledevice ffi error: device is locked — unlock iPhone to continue");
}

// Four entries must not appear: the empty file, the folder with a photo's name, and the files
// under .MISC and 999_ABC. The .AAE file is listed, as media of unknown type.
TEST(RealImobileLibrary, TheCameraRollListsEveryBucketFileWithItsSizeAndTimeAndNothingElse) {
    Phone p;
    p.file("DCIM/100APPLE/IMG_0001.HEIC", pattern(3000, 1));
    p.file("DCIM/100APPLE/IMG_0002.MOV", pattern(2 * MiB + 17, 2), kMtime + 60);
    p.file("DCIM/100APPLE/Ünïcødé 写真.JPG", "named in three scripts");
    p.file("DCIM/100APPLE/odd #1 (copy) it's & 50%.PNG", "odd characters");
    p.file("DCIM/100APPLE/IMG_0003.AAE", "<plist/>");
    p.file("DCIM/100APPLE/EMPTY.JPG", "");
    fs::create_directories(p.root / "DCIM/100APPLE/Sub.JPG");  // a folder is no photo
    p.file("DCIM/101APPLE/IMG_0100.JPG", "second bucket");
    p.file("DCIM/.MISC/Info.plist", "not a bucket");
    p.file("DCIM/999_ABC/IMG_0200.JPG", "not a bucket either");
    // Over 4 GiB, sparse here: sizes and offsets must not be cut to 32 bits.
    {
        // 5 GiB + 3 is 5368709123 bytes. Cut to 32 bits it would read 1073741827, so the size
        // check further down would fail.
        const fs::path big = p.root / "DCIM/101APPLE/IMG_0101.MOV";
        test::write_file(big, "");
        fs::resize_file(big, 5ULL * 1024 * MiB + 3);
        // Set after resizing, because changing the length also changes the modification time.
        set_mtime(big, kMtime + 120, 0);
    }
    p.start_one();

    std::vector<ScanProgress> reports;
    auto listed = p.service->enumerate_dcim_device(
        kTrusted, [&](const ScanProgress& s) { reports.push_back(s); });
    ASSERT_TRUE(listed) << listed.error().display();
    std::map<std::string, RemoteAsset> assets;
    for (const auto& a : *listed) assets[a.remote_path] = a;
    std::vector<std::string> paths;
    // Walking the map gives the paths in byte order, whatever order the phone listed them in. The
    // expected list follows it: "I" sorts before "o", and "o" before the first byte of "Ü".
    for (const auto& [path, a] : assets) paths.push_back(path);
    EXPECT_EQ(paths, (Lines{"DCIM/100APPLE/IMG_0001.HEIC", "DCIM/100APPLE/IMG_0002.MOV",
                            "DCIM/100APPLE/IMG_0003.AAE",
                            "DCIM/100APPLE/odd #1 (copy) it's & 50%.PNG",
                            "DCIM/100APPLE/Ünïcødé 写真.JPG", "DCIM/101APPLE/IMG_0100.JPG",
                            "DCIM/101APPLE/IMG_0101.MOV"}));
    const RemoteAsset& heic = assets["DCIM/100APPLE/IMG_0001.HEIC"];
    EXPECT_EQ(heic.bytes, 3000);
    EXPECT_EQ(heic.modified_at, kMtime);  // nanoseconds on the wire, whole seconds here
    EXPECT_EQ(heic.filename, "IMG_0001.HEIC");
    // The path relative to DCIM, without the file name: just the bucket here.
    EXPECT_EQ(heic.relative_path, "100APPLE");
    EXPECT_EQ(heic.media_type, MediaType::Photo);
    EXPECT_EQ(assets["DCIM/100APPLE/IMG_0002.MOV"].modified_at, kMtime + 60);
    EXPECT_EQ(assets["DCIM/100APPLE/IMG_0002.MOV"].media_type, MediaType::Video);
    EXPECT_EQ(assets["DCIM/100APPLE/IMG_0003.AAE"].media_type, MediaType::Unknown);
    EXPECT_EQ(assets["DCIM/101APPLE/IMG_0101.MOV"].bytes, 5LL * 1024 * MiB + 3);
    EXPECT_EQ(assets["DCIM/101APPLE/IMG_0100.JPG"].relative_path, "101APPLE");
    ASSERT_FALSE(reports.empty());
    // The last report has to cover the full result: four photos (HEIC, PNG and two JPG), two MOV
    // videos and one other file make seven.
    EXPECT_EQ(reports.back().total, 7u);
    EXPECT_EQ(reports.back().photos, 4u);
    EXPECT_EQ(reports.back().videos, 2u);
    EXPECT_EQ(reports.back().other, 1u);
}

// The real library hands "." and ".." back in every listing; our reader must
// drop them, or every bucket would also list itself and its parent.
TEST(RealImobileLibrary, TheRealListingCarriesDotEntriesWhichTheReaderDrops) {
    // Goes below the service to compare the library's raw answer with our reader's on the same
    // connection.
    Phone p;
    p.file("DCIM/100APPLE/IMG_0001.JPG", "x");
    p.start_one();
    auto conn = imobile::AfcConnection::open(p.api(), kTrusted);
    ASSERT_TRUE(conn) << conn.error().display();
    char** raw = nullptr;
    ASSERT_EQ(p.api().afc_read_directory(conn->client(), "DCIM/100APPLE", &raw), 0);
    Lines names;
    // The listing is an array of C strings ended by a null pointer. The names are copied out here,
    // since the array is released right afterwards.
    for (char** n = raw; n && *n; ++n) names.emplace_back(*n);
    p.api().afc_dictionary_free(raw);
    EXPECT_EQ(names, (Lines{".", "..", "IMG_0001.JPG"}));
    auto ours = imobile::afc_list_directory(p.api(), conn->client(), "DCIM/100APPLE");
    ASSERT_TRUE(ours);
    EXPECT_EQ(*ours, (Lines{"IMG_0001.JPG"}));
    auto missing = imobile::afc_list_directory(p.api(), conn->client(), "DCIM/404APPLE");
    ASSERT_FALSE(missing);
    // The reader passes on the bare AFC status. 8 is also what opening a file that is not there
    // returns in the download tests.
    EXPECT_EQ(missing.error(), 8);
}

TEST(RealImobileLibrary, AnEmptyOrMissingCameraRollListsNothing) {
    Phone p;
    p.start_one();
    // An empty callback is allowed: progress is then simply not reported.
    auto listed = p.service->enumerate_dcim_device(kTrusted, {});
    ASSERT_TRUE(listed) << listed.error().display();
    EXPECT_TRUE(listed->empty());
    // start created this folder, so the first listing saw an empty one and the next sees none at
    // all. Both must answer an empty list, not an error.
    fs::remove(p.root / "DCIM");
    listed = p.service->enumerate_dcim_device(kTrusted, {});
    ASSERT_TRUE(listed) << listed.error().display();
    EXPECT_TRUE(listed->empty());
}

TEST(RealImobileLibrary, ListingALockedOrUntrustedPhoneFailsWithTheTextTheUserSees) {
    Phone p;
    const std::string root = p.root.string();
    p.start(json::array({
        {{"udid", kLocked}, {"name", "Locked one"}, {"root", root}, {"trusted", true},
         {"locked", true}},
        {{"udid", kUntrusted}, {"name", "Ben's iPhone"}, {"root", root}, {"dialog", "pending"}},
    }));
    // Camera roll listing fails for these phones, while discovery in the earlier test still lists
    // them. The texts are those of lockdown_error_message with the library prefix in front.
    auto locked = p.service->enumerate_dcim_device(kLocked, {});
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().display(),
              "libimobiledevice ffi error: device is locked — unlock iPhone to continue");
    auto untrusted = p.service->enumerate_dcim_device(kUntrusted, {});
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().display(),
              "libimobiledevice ffi error: device requires trust on iPhone (lockdownd rc=-19)");
}

// A phone pulled out while its folders are read must not pass for a phone
// with fewer photos: a listing that lost its connection fails as a lost
// device, whichever request the cable took with it.
TEST(RealImobileLibrary, APhoneUnpluggedWhileItsFoldersAreReadFailsTheListingAsLost) {
    struct Case {
        std::string on;
        int count;
    };
    // The counts place the cut inside the walk, once requests of that kind have already been
    // answered, so part of the listing is in hand when the phone disappears.
    for (const Case& c : {Case{"read_dir", 2}, Case{"info", 3}}) {
        SCOPED_TRACE(c.on);
        Phone p;
        for (int i = 1; i <= 4; ++i)
            p.file("DCIM/100APPLE/IMG_000" + std::to_string(i) + ".JPG", "photo");
        p.file("DCIM/101APPLE/IMG_0100.JPG", "photo");
        p.start_one();
        p.control({{"cmd", "trigger"},
                   {"udid", kTrusted},
                   {"on", c.on},
                   {"count", c.count},
                   {"action", "unplug"}});
        auto listed = p.service->enumerate_dcim_device(kTrusted, {});
        // The size in the message is read only if the assertion fails, which is exactly when
        // listed holds a value.
        ASSERT_FALSE(listed) << listed->size() << " files listed";
        EXPECT_TRUE(listed.error().is(DeviceError::Kind::DeviceGone)) << listed.error().debug();
        // Shows that the unplugging really happened, so the error cannot have come from some other
        // cause.
        EXPECT_EQ(p.state(kTrusted)["triggers_fired"], 1);
    }
}

// The counterpart to the unplugged phone: here the connection still works and only one folder
// answers with status 10, so the listing goes on without it.
TEST(RealImobileLibrary, AFolderThePhoneRefusesIsSkippedAndTheOtherBucketsAreListed) {
    Phone p;
    p.file("DCIM/100APPLE/IMG_0001.JPG", "one");
    p.file("DCIM/101APPLE/IMG_0100.JPG", "two");
    p.start_one();
    p.control({{"cmd", "fault"},
               {"udid", kTrusted},
               {"op", "read_dir"},
               {"path", "DCIM/100APPLE"},
               {"status", 10}});
    auto listed = p.service->enumerate_dcim_device(kTrusted, {});
    ASSERT_TRUE(listed) << listed.error().display();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].remote_path, "DCIM/101APPLE/IMG_0100.JPG");
}

// Adds a target folder and a download call to Phone. p must stay declared before dest, because
// dest is built from p.tmp.
struct Download {
    Phone p;
    fs::path dest = p.tmp / "out";
    DeviceResult<std::uint64_t> run(const std::string& remote, const std::string& local_name) {
        return p.service->download_file_device(kTrusted, remote, dest / local_name);
    }
    // What a download left behind, temporary files included. A target folder that was never
    // created counts as nothing left.
    Lines left() const { return fs::exists(dest) ? test::tree(dest) : Lines{}; }
};

TEST(RealImobileLibrary, ADownloadCopiesTheExactBytesIncludingFilesOfSeveralReads) {
    Download d;
    // 3 MiB + 4321 is 3150049 bytes, no round number of blocks, so the last read is a short one
    // and a lost tail would show in the comparison.
    const std::string big = pattern(3 * MiB + 4321, 7);
    d.p.file("DCIM/100APPLE/IMG_0002.MOV", big);
    d.p.file("DCIM/100APPLE/Ünïcødé 写真.JPG", "named in three scripts");
    d.p.file("DCIM/100APPLE/EMPTY.JPG", "");
    d.p.start_one();
    auto n = d.run("DCIM/100APPLE/IMG_0002.MOV", "IMG_0002.MOV");
    ASSERT_TRUE(n) << n.error().display();
    EXPECT_EQ(*n, big.size());
    EXPECT_EQ(test::read_file(d.dest / "IMG_0002.MOV"), big);
    n = d.run("DCIM/100APPLE/Ünïcødé 写真.JPG", "Ünïcødé 写真.JPG");
    ASSERT_TRUE(n) << n.error().display();
    EXPECT_EQ(test::read_file(d.dest / "Ünïcødé 写真.JPG"), "named in three scripts");
    n = d.run("DCIM/100APPLE/EMPTY.JPG", "EMPTY.JPG");
    ASSERT_TRUE(n) << n.error().display();
    // An empty file is left out of the camera roll listing, yet downloading it by path succeeds
    // and creates a file of 0 bytes.
    EXPECT_EQ(*n, 0u);
    EXPECT_EQ(d.left(), (Lines{"EMPTY.JPG", "IMG_0002.MOV", "Ünïcødé 写真.JPG"}));
    EXPECT_EQ(d.p.state(kTrusted)["counters"]["close"], 3);  // every device file closed
}

TEST(RealImobileLibrary, ADownloadThatFailsLeavesNoPartFileAndSaysWhy) {
    // Each case sets up one fault, runs the same download and compares the full error text. The
    // texts separate three groups: the open fails with its status, a failed read counts as a
    // disconnect with the bytes received so far, and a changed size is an io error.
    struct Case {
        std::string name;
        json setup;  // a control request, or null
        std::string want;
    };
    const std::string path = "DCIM/100APPLE/IMG_0001.JPG";
    // Some triggers rely on the order of the download's steps. Deleting at the first info request
    // makes the open fail with 8, so info comes before open. Growing by 100 bytes at the open
    // makes 3145728 bytes into 3145828 after the size was read. The unplugging at MiB + 5 gives
    // the 1048581 bytes in the last text.
    const std::vector<Case> cases = {
        {"missing file", nullptr,
         "libimobiledevice ffi error: afc_file_open(DCIM/100APPLE/IMG_0404.JPG) returned 8"},
        {"permission denied",
         {{"cmd", "fault"}, {"op", "open"}, {"path", path}, {"status", 10}},
         "libimobiledevice ffi error: afc_file_open(DCIM/100APPLE/IMG_0001.JPG) returned 10"},
        {"vanished after listing",
         {{"cmd", "trigger"}, {"on", "info"}, {"count", 1}, {"path", path}, {"action", "delete"}},
         "libimobiledevice ffi error: afc_file_open(DCIM/100APPLE/IMG_0001.JPG) returned 8"},
        {"read refused",
         {{"cmd", "fault"}, {"op", "read"}, {"path", path}, {"status", 4}},
         "device disconnected: afc_file_read returned 4 after 0 bytes"},
        {"grew while read",
         {{"cmd", "trigger"}, {"on", "open"}, {"count", 1}, {"path", path}, {"action", "grow"},
          {"bytes", 100}},
         "io: DCIM/100APPLE/IMG_0001.JPG changed on the device while it was copied; it is "
         "copied again next time"},
        {"unplugged mid-file",
         {{"cmd", "trigger"}, {"on", "bytes"}, {"count", MiB + 5}, {"path", path},
          {"action", "unplug"}},
         // The real library hands over the short last reply before the
         // broken stream shows.
         "device disconnected: afc_file_read returned 30 after 1048581 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Download d;
        d.p.file(path, pattern(3 * MiB, 3));
        // Stands under the very name the download will use, so a copy that wrote straight to its
        // target would damage it.
        test::write_file(d.dest / "IMG_0001.JPG", "the earlier copy");
        d.p.start_one();
        if (!c.setup.is_null()) {
            // The shared case data is const, so a copy receives the phone's udid, which the
            // control requests need.
            json request = c.setup;
            request["udid"] = kTrusted;
            d.p.control(request);
        }
        // This case needs no fault in the phone; it just asks for a file that was never created.
        const std::string remote = c.name == "missing file" ? "DCIM/100APPLE/IMG_0404.JPG" : path;
        auto n = d.run(remote, "IMG_0001.JPG");
        ASSERT_FALSE(n);
        EXPECT_EQ(n.error().display(), c.want);
        // Nothing partial, and an earlier file of that name is untouched.
        EXPECT_EQ(d.left(), (Lines{"IMG_0001.JPG"}));
        EXPECT_EQ(test::read_file(d.dest / "IMG_0001.JPG"), "the earlier copy");
    }
}

TEST(RealImobileLibrary, ACancelledDownloadStopsBetweenReadsAndLeavesNoPartFile) {
    Download d;
    d.p.file("DCIM/100APPLE/IMG_0002.MOV", pattern(8 * MiB, 9));
    // The delay slows the reads of the 8 MiB file, so the copy is still running when the cancel
    // arrives.
    d.p.start_one({{"read_delay_ms", 100}});
    std::thread user([&] {
        while (d.p.state(kTrusted)["counters"].value("open", 0) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The open file alone does not prove that data is moving; this pause lets some reads pass,
        // so the cancel falls in the middle of the copy.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        d.p.service->cancel_download(kTrusted, "DCIM/100APPLE/IMG_0002.MOV");
    });
    auto n = d.run("DCIM/100APPLE/IMG_0002.MOV", "IMG_0002.MOV");
    user.join();
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().display(), "operation cancelled");
    EXPECT_TRUE(d.left().empty());
    // The file on the phone is closed on the cancelled path too, exactly once.
    EXPECT_EQ(d.p.state(kTrusted)["counters"]["close"], 1);
}

// A phone may close its end of the lockdown stream before the library has
// said goodbye (unplugged, or a session it dropped while idle): the library's
// TLS close then writes into a closed socket. That must be a lost write, not
// the end of the process.
TEST(RealImobileLibrary, APhoneThatHangsUpBeforeTheSessionIsClosedDoesNotEndTheProgram) {
    Download d;
    d.p.file("DCIM/100APPLE/IMG_0001.JPG", "photo");
    // Writing into a closed socket raises SIGPIPE, which by default ends the process. Reaching the
    // checks below is therefore part of the result.
    d.p.start_one({{"hang_up_at_stop_session", true}});
    auto listed = d.p.service->discover_devices();
    ASSERT_TRUE(listed) << listed.error().display();
    ASSERT_EQ(listed->size(), 1u);
    // The hang-up comes when the session is being closed, after the handshake succeeded, so it
    // must not be mistaken for lost trust.
    EXPECT_FALSE((*listed)[0].requires_user_trust);
    // The download opens sessions of its own after that hang-up, so it also shows that the earlier
    // broken close left nothing behind that blocks later work.
    auto n = d.run("DCIM/100APPLE/IMG_0001.JPG", "IMG_0001.JPG");
    ASSERT_TRUE(n) << n.error().display();
    EXPECT_EQ(test::read_file(d.dest / "IMG_0001.JPG"), "photo");
}

}  // namespace
}  // namespace kv
