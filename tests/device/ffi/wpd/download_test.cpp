// Copying objects, the single-file download with its cache, and the
// streaming walk.
#include "device/ffi/wpd/download.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "codec/hasher.h"
#include "device/ffi/wpd/scan.h"
#include "wpd_support.h"

namespace kv {
namespace {

using mtp::FakeStreamAttempt;
using mtp::PlatformError;
using test::LogCapture;
using test::read_file;
using test::TempDir;
using test::WpdRig;
using test::write_file;

// Drives three ways of getting objects off a fake phone: the copy of one object, the download of a
// path and the walk that hands files to a sink. The download resolves its path through a cache
// that a scan fills, or folder by folder, and then copies with up to four attempts; the walk uses
// no cache and tries each file once. A copy goes to a part file beside the target and takes its
// place only when complete, so most tests check after a fault that no part file is left and an
// older target is unchanged. Faults are set on the phone before the call or raised from read and
// enumeration hooks while it runs.
const PlatformError kTransient{0x8007001F, "A device attached to the system is not functioning."};

// One storage with DCIM/Camera and two pictures. Tests of the bare copy take a device from open(),
// while tests of the backend leave opening to the backend, which matters where released devices
// are counted.
struct Phone {
    WpdRig rig;
    std::string storage, dcim, camera, img1, img2;
    Phone() {
        // The device opens in time.
        rig.waiter->set_mode(FakeWaiter::Mode::UntilNotified);
        storage = rig.phone_storage();
        dcim = rig.phone().folder(storage, "DCIM");
        camera = rig.phone().folder(dcim, "Camera");
        img1 = rig.phone().file(camera, "IMG_1.jpg", "first picture");
        img2 = rig.phone().file(camera, "IMG_2.jpg", "second picture");
    }
    mtp::FakeDevice& dev() { return rig.phone(); }
    std::unique_ptr<mtp::Device> open() {
        auto d = rig.fake->open(test::kPhoneId, "Kestrovan");
        // Googletest's ASSERT macros need a function returning void, so a failed open is thrown
        // instead.
        if (!d) throw std::runtime_error("open");
        return std::move(*d);
    }
};

std::string big_content(std::size_t n) {
    std::string s(n, '\0');
    // The pattern repeats every 23 bytes, which divides no power of two, so a buffer that is
    // dropped, doubled or swapped shows up as different content.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
    return s;
}

TEST(WpdCopyBuffer, FollowsTheDeviceWithinBounds) {
    // A suggestion is held between 256 KiB and 8 MiB; 0, where the device suggests nothing, falls
    // to the lower bound.
    EXPECT_EQ(wpd_copy_buffer_size(0), 256u * 1024);
    EXPECT_EQ(wpd_copy_buffer_size(4096), 256u * 1024);
    EXPECT_EQ(wpd_copy_buffer_size(1024 * 1024), 1024u * 1024);
    EXPECT_EQ(wpd_copy_buffer_size(0xFFFFFFFFu), 8u * 1024 * 1024);
    // The suffix is added after the extension instead of replacing it, so IMG_1.JPG and IMG_1.PNG
    // would not share a part file.
    EXPECT_EQ(wpd_part_path("/x/IMG_1.JPG"), std::filesystem::path("/x/IMG_1.JPG.part"));
}

// One table of stream scripts, through download_file (four attempts).
TEST(WpdDownloadObject, StreamScripts) {
    struct Case {
        std::string name;
        // One entry for each attempt to open the stream, used up in order; attempts after the last
        // entry open normally. Three transient entries therefore succeed on the fourth attempt.
        std::vector<FakeStreamAttempt> script;
        std::optional<std::pair<std::size_t, PlatformError>> read_fault;
        std::string content;
        // expected
        std::optional<DeviceError::Kind> error;
        std::string text;
        std::size_t opens;
        // Pauses lie between attempts and double from 200 ms, so four attempts have three of them.
        // A lost access, a missing stream or a failed read ends the download without another
        // attempt; an invalid handle does so even after an earlier transient failure.
        std::vector<Millis> pauses;
    } cases[] = {
        {"three transient failures then success",
         {{kTransient}, {kTransient}, {kTransient}},
         {},
         big_content(600'000),
         {},
         "",
         4,
         {Millis(200), Millis(400), Millis(800)}},
        {"four failures",
         {{kTransient}, {kTransient}, {kTransient}, {kTransient}},
         {},
         "x",
         DeviceError::Kind::DeviceStalled,
         "wpd GetStream: A device attached to the system is not functioning. (0x8007001F) (after 4 "
         "attempts)",
         4,
         {Millis(200), Millis(400), Millis(800)}},
        {"access lost",
         {{PlatformError{mtp::kAccessLost, "gone"}}},
         {},
         "x",
         DeviceError::Kind::DeviceGone,
         "MTP access lost: gone (0x80030005)",
         1,
         {}},
        {"invalid object",
         {{kTransient}, {PlatformError{mtp::kInvalidObject, ""}}},
         {},
         "x",
         DeviceError::Kind::DeviceStalled,
         "wpd GetStream invalid object handle: 0x80042009",
         2,
         {Millis(200)}},
        {"no stream",
         {{{}, true}},
         {},
         "x",
         DeviceError::Kind::Ffi,
         "wpd: null resource stream",
         1,
         {}},
        {"read failure",
         {},
         std::make_pair(std::size_t{262'144}, PlatformError{0x8007001F, "io"}),
         big_content(600'000),
         DeviceError::Kind::DeviceStalled,
         "wpd stream read: HRESULT(0x8007001F) after 262144 bytes",
         1,
         {}},
        {"empty file", {}, {}, "", {}, "", 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Phone p;
        p.dev().set_content(p.img1, c.content);
        p.dev().script_stream(p.img1, c.script);
        // The fault sits at 262144, exactly one buffer of 256 KiB into a file of 600000 bytes, so
        // some data has already been written when the read fails.
        if (c.read_fault) p.dev().fail_read(p.img1, c.read_fault->first, c.read_fault->second);
        TempDir dir;
        // The folder "out" does not exist yet, so a successful download also shows that missing
        // parent folders are created.
        const auto target = dir / "out" / "IMG_1.jpg";
        LogCapture logs;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
        auto r = p.rig.backend->download_file(
            test::kPhoneId, "DCIM/Camera/IMG_1.jpg", target,
            [&](std::uint64_t a, std::uint64_t b) { progress.emplace_back(a, b); }, {});
        EXPECT_EQ(p.rig.fake->counters().open_stream_of[p.img1], c.opens);
        EXPECT_EQ(p.rig.sleeper->requests(), c.pauses);
        // Holds for both outcomes: the part file has been moved to the target or removed.
        EXPECT_FALSE(std::filesystem::exists(wpd_part_path(target)));
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, *c.error);
            EXPECT_EQ(r.error().text, c.text);
            EXPECT_FALSE(std::filesystem::exists(target));
        } else {
            ASSERT_TRUE(r) << r.error().debug();
            EXPECT_EQ(*r, c.content.size());
            EXPECT_EQ(read_file(target), c.content);
            ASSERT_FALSE(progress.empty());
            // Progress opens with 0 bytes before anything is read and closes with the full size.
            // The second number stays 0 throughout, so a caller cannot work out a percentage from
            // it.
            EXPECT_EQ(progress.front(), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
            EXPECT_EQ(progress.back().first, c.content.size());
            for (const auto& pr : progress) EXPECT_EQ(pr.second, 0u);
        }
        auto warns =
            logs.with_message("wpd GetStream transient failure; retrying with a fresh handle");
        // One warning for each pause: the failure that uses up the last attempt is returned as the
        // error and not logged as a retry. Attempts in the log count from 1.
        EXPECT_EQ(warns.size(), c.pauses.size());
        for (std::size_t i = 0; i < warns.size(); ++i) {
            EXPECT_EQ(*warns[i].field("attempt"), std::to_string(i + 1));
            EXPECT_EQ(*warns[i].field("object_id"), p.img1);
        }
    }
}

TEST(WpdDownloadObject, ReportsProgressAfterEveryBufferWithTheBufferTheDeviceSuggests) {
    Phone p;
    p.dev().set_content(p.img1, big_content(3 * 1024 * 1024 + 5));
    p.dev().set_optimal_buffer(1024 * 1024);
    auto dev = p.open();
    TempDir dir;
    std::vector<std::uint64_t> seen;
    auto r = wpd_download_object(
        *dev, p.img1, dir / "a", [&](std::uint64_t a, std::uint64_t) { seen.push_back(a); }, {}, 1,
        p.rig.timing);
    ASSERT_TRUE(r);
    // The size is 3 MiB + 5, so three full buffers of 1048576 bytes are followed by a report for
    // the last 5 bytes.
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{0, 1048576, 2097152, 3145728, 3145733}));
    EXPECT_EQ(p.rig.fake->counters().largest_read, 1024u * 1024);

    p.dev().set_optimal_buffer(0xFFFFFFFFu);  // a device asking for 4 GiB gets 8 MiB
    ASSERT_TRUE(wpd_download_object(*dev, p.img1, dir / "b", {}, {}, 1, p.rig.timing));
    // The object is smaller than 8 MiB, so this measures the size asked for in a read, not the
    // number of bytes delivered.
    EXPECT_EQ(p.rig.fake->counters().largest_read, 8u * 1024 * 1024);
}

TEST(WpdDownloadObject, CancellingMidCopyLeavesNeitherPartFileNorNewTarget) {
    Phone p;
    p.dev().set_content(p.img1, big_content(1'000'000));
    auto dev = p.open();
    TempDir dir;
    const auto target = dir / "IMG_1.jpg";
    write_file(target, "the older copy");
    std::stop_source stop;
    p.rig.fake->on_read([&](const std::string&, std::size_t offset) {
        // A read at an offset above 0 means the first buffer has been copied, so a part file with
        // data exists when the stop arrives. The million bytes are more than one buffer, so there
        // is such a read.
        if (offset > 0) stop.request_stop();
    });
    auto r = wpd_download_object(*dev, p.img1, target, {}, stop.get_token(), 4, p.rig.timing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DeviceError::Kind::Cancelled);
    EXPECT_FALSE(std::filesystem::exists(wpd_part_path(target)));
    EXPECT_EQ(read_file(target), "the older copy");

    // A stop requested beforehand must leave no trace at all, which needs a folder of its own to
    // check for emptiness.
    TempDir dir2;
    std::stop_source early;
    early.request_stop();
    r = wpd_download_object(*dev, p.img1, dir2 / "x", {}, early.get_token(), 4, p.rig.timing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DeviceError::Kind::Cancelled);
    EXPECT_TRUE(std::filesystem::is_empty(dir2.path()));
}

// The phone rewrote the object while it was read (its size or modification
// time as the device reports them changed): the copy fails, no part file is
// left and the old target stays.
TEST(WpdDownloadObject, AnObjectChangedDuringItsCopyFailsAndLeavesTheOldTarget) {
    struct Case {
        const char* what;
        std::function<void(mtp::ObjectValues&)> change;
    };
    const std::vector<Case> cases = {
        {"a new modification time",
         [](mtp::ObjectValues& v) { v.modified = mtp::DateValue::from_text("20240301T101010"); }},
        {"a new size", [](mtp::ObjectValues& v) { v.size = 2'000'000; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Phone p;
        p.dev().set_content(p.img1, big_content(1'000'000));
        auto dev = p.open();
        TempDir dir;
        const auto target = dir / "IMG_1.jpg";
        write_file(target, "the older copy");
        bool changed = false;
        p.rig.fake->on_read([&](const std::string&, std::size_t offset) {
            // The first read passes unaltered so that the copy begins with the object as listed;
            // the flag then limits the change to one.
            if (offset == 0 || changed) return;
            changed = true;
            mtp::ObjectValues v = p.dev().values(p.img1);
            c.change(v);
            p.dev().set_values(p.img1, v);
        });
        auto r = wpd_download_object(*dev, p.img1, target, {}, {}, 1, p.rig.timing);
        // Guards the test itself: if the hook had not fired, the checks below would say nothing
        // about a changed object.
        ASSERT_TRUE(changed);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(),
                  "io: IMG_1.jpg changed on the device while it was copied; it is copied again "
                  "next time");
        EXPECT_FALSE(std::filesystem::exists(wpd_part_path(target)));
        EXPECT_EQ(read_file(target), "the older copy");
    }
}

// The listed size is what a whole copy must hold: fewer bytes (a file ended
// early) or more (grown since it was listed) is not that file. A listed size
// of 0 says nothing, so an empty file and one of unknown size both copy.
TEST(WpdDownloadObject, ACopyOfAnotherLengthThanListedFailsUnlessTheListingGaveNoSize) {
    struct Case {
        const char* what;
        std::optional<std::uint64_t> listed;
        std::string content;
        bool copied;
    } cases[] = {
        {"ended early", 600'000, big_content(400'000), false},
        {"longer than listed", 400'000, big_content(600'000), false},
        {"as listed", 600'000, big_content(600'000), true},
        {"listed as 0, empty", 0, "", true},
        {"listed as 0, not empty", 0, big_content(1000), true},
        {"no size listed", std::nullopt, big_content(1000), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Phone p;
        p.dev().set_content(p.img1, c.content);
        // The values are read back after the content is set, so that only the size differs from
        // what the phone reports by itself.
        mtp::ObjectValues v = p.dev().values(p.img1);
        v.size = c.listed;
        p.dev().set_values(p.img1, v);
        auto dev = p.open();
        TempDir dir;
        const auto target = dir / "IMG_1.jpg";
        auto r = wpd_download_object(*dev, p.img1, target, {}, {}, 1, p.rig.timing);
        // A copy of the wrong length is noticed only after its bytes were written, so the part
        // file has to be removed on that path too.
        EXPECT_FALSE(std::filesystem::exists(wpd_part_path(target)));
        if (c.copied) {
            ASSERT_TRUE(r) << r.error().debug();
            EXPECT_EQ(*r, c.content.size());
            EXPECT_EQ(read_file(target), c.content);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(),
                      "io: IMG_1.jpg changed on the device while it was copied; it is copied "
                      "again next time");
            EXPECT_FALSE(std::filesystem::exists(target));
        }
    }
}

// The copy hashes what passes through its buffer, so the transfer need not
// read the file again: the same text as hashing the file written.
TEST(WpdDownloadObject, TheBytesAreHashedOnTheirWayThroughTheBuffer) {
    Phone p;
    // An odd length fits no buffer whose size is a power of two, so the last one is only partly
    // filled and the hash must cover just the filled part.
    p.dev().set_content(p.img1, big_content(1'234'567));
    auto dev = p.open();
    TempDir dir;
    std::string hash;
    ASSERT_TRUE(wpd_download_object(*dev, p.img1, dir / "IMG_1.jpg", {}, {}, 1, p.rig.timing,
                                    &hash));
    EXPECT_EQ(hash, *hash_file_blake3(dir / "IMG_1.jpg"));
}

TEST(WpdDownloadObject, ACompleteCopyReplacesAnExistingTarget) {
    Phone p;
    auto dev = p.open();
    TempDir dir;
    write_file(dir / "IMG_1.jpg", "old");
    ASSERT_TRUE(wpd_download_object(*dev, p.img1, dir / "IMG_1.jpg", {}, {}, 1, p.rig.timing));
    EXPECT_EQ(read_file(dir / "IMG_1.jpg"), "first picture");
}

TEST(WpdDownloadObject, NeverWritesThroughALinkPlantedAsThePartFile) {
    Phone p;
    auto dev = p.open();
    TempDir dir;
    write_file(dir / "victim", "keep me");
    // Opening the part path in the ordinary way would follow this link and overwrite the victim.
    // The copy must still succeed, with the link replaced by a file of its own.
    std::filesystem::create_symlink(dir / "victim", dir / "IMG_1.jpg.part");
    ASSERT_TRUE(wpd_download_object(*dev, p.img1, dir / "IMG_1.jpg", {}, {}, 1, p.rig.timing));
    EXPECT_EQ(read_file(dir / "victim"), "keep me");
    EXPECT_EQ(read_file(dir / "IMG_1.jpg"), "first picture");
}

TEST(WpdDownloadObject, APartFileThatCannotBeCreatedIsAnIoError) {
    Phone p;
    auto dev = p.open();
    TempDir dir;
    // A plain file stands where the parent folder should be, so creation fails whatever rights the
    // test runs with, which a write-protected folder would not ensure for root.
    write_file(dir / "file", "x");
    auto r = wpd_download_object(*dev, p.img1, dir / "file" / "IMG_1.jpg", {}, {}, 1, p.rig.timing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DeviceError::Kind::Io);
}

TEST(WpdDownloadFile, ColdThenWarmCacheBuildsTheObjectMapOnce) {
    Phone p;
    TempDir dir;
    LogCapture logs;
    auto r = p.rig.backend->download_file(test::kPhoneId, "DCIM/Camera/IMG_1.jpg", dir / "1.jpg",
                                          {}, {});
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(read_file(dir / "1.jpg"), "first picture");
    auto cold = logs.with_message("wpd: cold transfer cache — building object map once");
    ASSERT_EQ(cold.size(), 1u);
    EXPECT_EQ(*cold[0].field("udid"), test::kPhoneId);
    auto built = logs.with_message("wpd: object map built");
    ASSERT_EQ(built.size(), 1u);
    // The scan records both pictures, not just the requested one, and this is what lets the second
    // download do without it.
    EXPECT_EQ(*built[0].field("files"), "2");
    for (const char* m :
         {"wpd dbg: download_file -> open_device", "wpd dbg: open ok -> Content()",
          "wpd dbg: Content ok -> resolve object id", "wpd dbg: resolved -> download_object"}) {
        auto lines = logs.with_message(m);
        ASSERT_EQ(lines.size(), 1u) << m;
        EXPECT_EQ(lines[0].level, log::Level::Info);
        EXPECT_EQ(*lines[0].field("remote"), "DCIM/Camera/IMG_1.jpg");
    }
    // Taken after the first download; an unchanged count after the second proves that no folder
    // was listed again, which the missing log lines alone would not.
    const auto enums = p.rig.fake->counters().enum_children;

    logs.clear();
    r = p.rig.backend->download_file(test::kPhoneId, "DCIM/Camera/IMG_2.jpg", dir / "2.jpg", {},
                                     {});
    ASSERT_TRUE(r);
    EXPECT_EQ(read_file(dir / "2.jpg"), "second picture");
    EXPECT_EQ(logs.count("wpd: cold transfer cache — building object map once"), 0u);
    EXPECT_EQ(logs.count("wpd: object map built"), 0u);
    EXPECT_EQ(p.rig.fake->counters().enum_children, enums);
    // Each download opens the device for itself, cached or not, and both must have let go of it.
    EXPECT_TRUE(p.rig.fake->wait_released(2));
}

TEST(WpdDownloadFile, AfterAListingTheCacheAnswersWithoutAScan) {
    Phone p;
    // The listing fills the same cache that downloads read, so the first download after it is
    // already warm.
    ASSERT_TRUE(p.rig.backend->enumerate_dcim(test::kPhoneId, {}, {}));
    const auto enums = p.rig.fake->counters().enum_children;
    TempDir dir;
    LogCapture logs;
    ASSERT_TRUE(
        p.rig.backend->download_file(test::kPhoneId, "DCIM/Camera/IMG_2.jpg", dir / "2", {}, {}));
    EXPECT_EQ(logs.count("wpd: cold transfer cache — building object map once"), 0u);
    EXPECT_EQ(p.rig.fake->counters().enum_children, enums);
}

TEST(WpdDownloadFile, APathTheScanDoesNotListIsResolvedFolderByFolder) {
    Phone p;
    const std::string android = p.dev().folder(p.storage, "Android");
    p.dev().file(android, "notes.jpg", "outside");
    TempDir dir;
    // The path lies outside DCIM and differs in case from "Android/notes.jpg", so each segment has
    // to be matched without regard to case.
    auto r = p.rig.backend->download_file(test::kPhoneId, "android/NOTES.jpg", dir / "n", {}, {});
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(read_file(dir / "n"), "outside");

    LogCapture logs;
    r = p.rig.backend->download_file(test::kPhoneId, "Nope/x.jpg", dir / "x", {}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DeviceError::Kind::Ffi);
    EXPECT_EQ(r.error().text, "wpd: object not found for Nope/x.jpg");
    // One miss for a path of two segments: the search ends at "Nope" and does not go on to look
    // for x.jpg.
    EXPECT_EQ(logs.count("wpd resolve: segment not found among parent's children"), 1u);
    EXPECT_EQ(logs.count("wpd: cold transfer cache — building object map once"), 0u);
}

TEST(WpdDownloadFile, ACancellationDuringResolutionAnswersObjectNotFound) {
    Phone p;
    // The listing warms the cache first. IMG_9 is not in it, so the download goes on to the search
    // by folder, and the stop comes as that search lists the top level.
    ASSERT_TRUE(p.rig.backend->enumerate_dcim(test::kPhoneId, {}, {}));
    std::stop_source stop;
    p.rig.fake->on_enum([&](const std::string& parent) {
        if (parent == "DEVICE") stop.request_stop();
    });
    TempDir dir;
    auto r = p.rig.backend->download_file(test::kPhoneId, "DCIM/Camera/IMG_9.jpg", dir / "9", {},
                                          stop.get_token());
    ASSERT_FALSE(r);
    // A stopped search looks like one that found nothing, so the caller gets no Cancelled here,
    // unlike with a stop during the cold scan.
    EXPECT_EQ(r.error().kind, DeviceError::Kind::Ffi);
    EXPECT_EQ(r.error().text, "wpd: object not found for DCIM/Camera/IMG_9.jpg");
}

TEST(WpdDownloadFile, ACancellationDuringTheColdScanIsCancelledAndLeavesTheCache) {
    Phone p;
    std::stop_source stop;
    p.rig.fake->on_enum([&](const std::string& parent) {
        // The stop arrives as the folder with the pictures is listed, when the scan is under way
        // but not complete.
        if (parent == p.camera) stop.request_stop();
    });
    TempDir dir;
    auto r = p.rig.backend->download_file(test::kPhoneId, "DCIM/Camera/IMG_1.jpg", dir / "1", {},
                                          stop.get_token());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DeviceError::Kind::Cancelled);
    EXPECT_EQ(p.rig.backend->cache().size(), 0u);
    // Had a partial map been marked as scanned, later downloads would take the files missing from
    // it as already looked for.
    EXPECT_FALSE(p.rig.backend->cache().scanned(test::kPhoneId));
}

TEST(WpdDownloadFile, AStaleCacheEntryFailsTheCopyAndStays) {
    Phone p;
    // The planted id belongs to no object on the phone, as would be the case after the phone gave
    // its files new ids.
    p.rig.backend->cache().insert(test::kPhoneId, {{"DCIM/Camera/IMG_1.jpg", "o999"}});
    TempDir dir;
    auto r =
        p.rig.backend->download_file(test::kPhoneId, "DCIM/Camera/IMG_1.jpg", dir / "1", {}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DeviceError::Kind::DeviceStalled);
    EXPECT_EQ(r.error().text, "wpd GetStream invalid object handle: no such object (0x80042009)");
    // The download neither drops the entry nor looks the path up again, so a repeat would meet the
    // same stale id until the cache is refreshed.
    EXPECT_EQ(p.rig.backend->cache().object_id(test::kPhoneId, "DCIM/Camera/IMG_1.jpg"), "o999");
}

// ---- the streaming walk ---------------------------------------------------------

TEST(WpdStreamTransfer, FeedsEachCameraFileToTheSinkWithOneAttemptEach) {
    Phone p;
    const std::string img3 = p.dev().file(p.camera, "IMG_3.jpg", "third");
    p.dev().file(p.camera, "IMG_4.jpg", "fourth");
    // A single transient failure, which a second attempt would get past. The walk makes just one,
    // so the file is reported as failed and the next file is tried.
    p.dev().script_stream(img3, {{kTransient}});
    TempDir dir;
    test::WalkSink sink(dir.path());
    sink.skip = {"IMG_2.jpg"};
    ASSERT_TRUE(p.rig.backend->stream_transfer(test::kPhoneId, {}, sink));
    EXPECT_EQ(sink.calls(),
              (std::vector<std::string>{
                  "downloaded(IMG_1.jpg)", "skipped(IMG_2.jpg)",
                  "failed(IMG_3.jpg: device unresponsive: wpd GetStream: A device attached to the "
                  "system is not functioning. (0x8007001F) (after 1 attempts))",
                  "downloaded(IMG_4.jpg)", "tick"}));
    EXPECT_EQ(sink.received(), (std::map<std::string, std::string>{{"IMG_1.jpg", "first picture"},
                                                                   {"IMG_4.jpg", "fourth"}}));
    // With one attempt for each file there is no pause between attempts either.
    EXPECT_TRUE(p.rig.sleeper->requests().empty());
    EXPECT_EQ(p.rig.fake->counters().open_stream_of[img3], 1u);
    // The temporary file of the failed copy is gone.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    // The walk neither reads nor fills the cache.
    EXPECT_EQ(p.rig.backend->cache().size(), 0u);
    EXPECT_FALSE(p.rig.backend->cache().scanned(test::kPhoneId));
    // The whole walk runs over one opened device, in contrast to downloads, which open it for each
    // file.
    EXPECT_EQ(p.rig.fake->counters().released, 1u);
}

TEST(WpdStreamTransfer, AccessLostEndsTheWalkAtOnceWithoutFileFailed) {
    Phone p;
    p.dev().script_stream(p.img1, {{PlatformError{mtp::kAccessLost, "unplugged"}}});
    TempDir dir;
    test::WalkSink sink(dir.path());
    auto r = p.rig.backend->stream_transfer(test::kPhoneId, {}, sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DeviceError::Kind::DeviceGone);
    EXPECT_EQ(r.error().text, "MTP access lost: unplugged (0x80030005)");
    // The error is returned instead of being reported for the file, and the closing tick is left
    // out as well.
    EXPECT_TRUE(sink.calls().empty());
    EXPECT_EQ(p.rig.fake->counters().open_stream_of.count(p.img2), 0u);
}

TEST(WpdStreamTransfer, AnInvalidObjectOrAReadFailureIsOneFailedFile) {
    Phone p;
    p.dev().script_stream(p.img1, {{PlatformError{mtp::kInvalidObject, "stale"}}});
    p.dev().set_content(p.img2, big_content(400'000));
    p.dev().fail_read(p.img2, 262'144, PlatformError{0x80070079, ""});
    TempDir dir;
    test::WalkSink sink(dir.path());
    // Two failed files in a row still end in success; the test with three shows where the walk
    // gives up.
    ASSERT_TRUE(p.rig.backend->stream_transfer(test::kPhoneId, {}, sink));
    EXPECT_EQ(
        sink.calls(),
        (std::vector<std::string>{
            "failed(IMG_1.jpg: device unresponsive: wpd GetStream invalid object handle: stale "
            "(0x80042009))",
            "failed(IMG_2.jpg: device unresponsive: wpd stream read: HRESULT(0x80070079) after "
            "262144 bytes)",
            "tick"}));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(WpdStreamTransfer, ThreeFailingFilesInARowEndTheWalk) {
    Phone p;
    std::vector<std::string> ids{p.img1, p.img2};
    for (int i = 3; i <= 5; ++i)
        ids.push_back(p.dev().file(p.camera, "IMG_" + std::to_string(i) + ".jpg", "y"));
    // The fourth and fifth files would copy normally, so a walk that carried on would be visible
    // as an opened stream for ids[3].
    for (std::size_t i = 0; i < 3; ++i) p.dev().script_stream(ids[i], {{kTransient}});
    TempDir dir;
    test::WalkSink sink(dir.path());
    auto r = p.rig.backend->stream_transfer(test::kPhoneId, {}, sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DeviceError::Kind::DeviceGone);
    EXPECT_EQ(r.error().text, "too many consecutive file failures — device may be disconnected");
    // All three failures reach the sink before the walk ends, the third included, but no closing
    // tick follows.
    EXPECT_EQ(sink.calls().size(), 3u);
    EXPECT_EQ(p.rig.fake->counters().open_stream_of.count(ids[3]), 0u);
}

TEST(WpdStreamTransfer, TheSinkCanEndTheWalkEarly) {
    Phone p;
    TempDir dir;
    test::WalkSink sink(dir.path());
    sink.stop_at = {"IMG_1.jpg"};
    LogCapture logs;
    ASSERT_TRUE(p.rig.backend->stream_transfer(test::kPhoneId, {}, sink));
    // The file at which the sink stops still counts as downloaded. The walk returns success and
    // gives its closing tick, and IMG_2.jpg is not visited.
    EXPECT_EQ(sink.calls(), (std::vector<std::string>{"downloaded(IMG_1.jpg)", "tick"}));
    EXPECT_EQ(logs.count("wpd scan: stopped early (sink requested stop)"), 1u);
}

TEST(WpdStreamTransfer, ACancellationMidCopyEndsTheWalkAndLeavesNoTemporaryFile) {
    Phone p;
    p.dev().set_content(p.img1, big_content(1'000'000));
    std::stop_source stop;
    p.rig.fake->on_read([&](const std::string&, std::size_t offset) {
        // The stop falls after the first buffer, while the sink's folder already holds a partly
        // written temporary file.
        if (offset > 0) stop.request_stop();
    });
    TempDir dir;
    test::WalkSink sink(dir.path());
    auto r = p.rig.backend->stream_transfer(test::kPhoneId, stop.get_token(), sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DeviceError::Kind::Cancelled);
    // A cancelled copy is not a failed file: the sink hears nothing of it, and the result alone
    // carries the reason.
    EXPECT_TRUE(sink.calls().empty());
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(WpdStreamTransfer, TicksTheSinkEvery32FilesAndAtTheEnd) {
    WpdRig rig;
    const std::string s = rig.phone_storage();
    const std::string dcim = rig.phone().folder(s, "DCIM");
    for (int i = 0; i < 70; ++i) rig.phone().file(dcim, "f" + std::to_string(i) + ".jpg", "z");
    TempDir dir;
    test::WalkSink sink(dir.path());
    ASSERT_TRUE(rig.backend->stream_transfer(test::kPhoneId, {}, sink));
    auto calls = sink.calls();
    std::vector<std::size_t> ticks;
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (calls[i] == "tick") ticks.push_back(i);
    // These are positions in the list of calls, in which ticks count too: files at 0 to 31, a tick
    // at 32, files at 33 to 64, a tick at 65, the last 6 files at 66 to 71 and the closing tick at
    // 72.
    EXPECT_EQ(ticks, (std::vector<std::size_t>{32, 65, 72}));
}

TEST(WpdStreamTransfer, ALocalDiskFullEndsTheWalkWithoutFileFailed) {
    Phone p;
    p.dev().set_content(p.img1, big_content(200'000));
    // A file system of 64 KiB cannot take the 200000 bytes, so the write fails on the local side
    // while the phone goes on answering.
    test::SmallTmpfs full("64k");
    test::WalkSink sink(full.path());
    auto r = p.rig.backend->stream_transfer(test::kPhoneId, {}, sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DeviceError::Kind::Io);
    EXPECT_TRUE(is_disk_full(r.error().io)) << r.error().debug();
    // A full disk would stop the following files as well, so it ends the walk instead of being
    // reported as a failure of this one file.
    EXPECT_TRUE(sink.calls().empty());
    // The partial copy has to go, or it would keep the little space there is occupied.
    EXPECT_TRUE(std::filesystem::is_empty(full.path()));
}

}  // namespace
}  // namespace kv
