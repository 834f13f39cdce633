// The content scan: which folders are entered, which files count, names,
// retries of the child enumeration, progress, path resolution, the listing
// and its cache fill.
#include "device/ffi/wpd/scan.h"

#include <gtest/gtest.h>

#include "wpd_support.h"

namespace kv {
namespace {

using mtp::FakeEnumAttempt;
using mtp::ObjectValues;
using mtp::PlatformError;
using test::LogCapture;
using test::WpdRig;

// Builds "A/B/c.jpg"-style paths below one storage; folders are made once.
class TreeBuilder {
  public:
    // One builder serves one storage; paths start inside that storage and carry no storage name,
    // so a test with two storages needs two builders.
    TreeBuilder(mtp::FakeDevice& d, std::string storage) : d_(d), storage_(std::move(storage)) {}
    // Returns the object id of a folder and makes missing parents first by calling itself:
    // "DCIM/Camera" creates DCIM in the storage, then Camera in DCIM. The empty path ends the
    // recursion with the storage's own id.
    std::string folder(const std::string& path) {
        if (path.empty()) return storage_;
        // Because known paths answer from the map, tests also call this after the tree is built to
        // look up an id. A path that was never built would be created by such a lookup.
        if (auto it = folders_.find(path); it != folders_.end()) return it->second;
        const auto slash = path.rfind('/');
        const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        return folders_[path] = d_.folder(folder(parent), name);
    }
    // Creates the parent folders as needed and returns the new file's id. Files are not
    // remembered, so a second call with the same path adds a second object.
    std::string file(const std::string& path, const std::string& content = "x") {
        const auto slash = path.rfind('/');
        const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
        // A path without a slash is taken whole and lands directly in the storage, as with
        // "root.jpg".
        return d_.file(folder(parent), path.substr(slash == std::string::npos ? 0 : slash + 1),
                       content);
    }

  private:
    mtp::FakeDevice& d_;
    std::string storage_;
    std::map<std::string, std::string> folders_;
};

// Keeps the order of the listing and any duplicates, since several tests check exactly those.
std::vector<std::string> remote_paths(const std::vector<RemoteAsset>& assets) {
    std::vector<std::string> out;
    for (const auto& a : assets) out.push_back(a.remote_path);
    return out;
}

TEST(WpdMediaFolderName, MatchesTheFiveNamesIgnoringAsciiCaseOnly) {
    for (const char* yes : {"dcim", "DCIM", "Movies", "PICTURES", "Download", "screenShots"})
        EXPECT_TRUE(is_media_folder_name(yes)) << yes;
    // The near misses show that the whole name is compared, without trimming or prefix matching:
    // "Downloads" and "DCIM2" fail although a valid name starts them. "dcım" has a dotless i,
    // which full Unicode case mapping could fold to a match.
    for (const char* no : {"Downloads", "DCIM2", "Music", "", " dcim", "dcım", "Camera"})
        EXPECT_FALSE(is_media_folder_name(no)) << no;
}

// A file counts once some folder on its path below the storage is a media folder, and deeper
// folders then need no special name. The walk must be able to reach that media folder, though: it
// does not look inside other folders to find one.
TEST(WpdScan, EntersStoragesAndMediaFoldersAndListsOnlyFilesBelowAMediaFolder) {
    struct Case {
        std::string path;
        bool listed;
        // The expected folder part of the path, without the storage name; it is compared only for
        // listed files.
        std::string relative;
    } cases[] = {
        {"DCIM/Camera/IMG_1.jpg", true, "DCIM/Camera"},
        {"DCIM/Camera/2024/01/deep.mp4", true, "DCIM/Camera/2024/01"},
        {"DCIM/.thumbnails/t.jpg", true, "DCIM/.thumbnails"},
        {"DCIM/top.heic", true, "DCIM"},
        {"Download/d.png", true, "Download"},
        {"Downloads/x.jpg", false, ""},
        {"Music/m.mp4", false, ""},
        {"Music/Pictures/p.jpg", false, ""},  // Music itself is never entered
        {"Android/data/app/DCIM/a.jpg", false, ""},
        {"Pictures/Screenshots/S_1.png", true, "Pictures/Screenshots"},
        {"root.jpg", false, ""},
    };
    WpdRig rig;
    const std::string root = rig.phone_storage();
    TreeBuilder t(rig.phone(), root);
    for (const auto& c : cases) t.file(c.path);
    LogCapture logs;
    auto assets = rig.backend->enumerate_dcim(test::kPhoneId, {}, {});
    ASSERT_TRUE(assets);
    std::map<std::string, std::string> listed;
    // Keyed by path, so a file reported twice would collapse into one entry here. The size check
    // on the listing itself catches that, along with entries that no case expects.
    for (const auto& a : *assets) listed[a.remote_path] = a.relative_path;
    for (const auto& c : cases) {
        auto it = listed.find(c.path);
        EXPECT_EQ(it != listed.end(), c.listed) << c.path;
        // The expectation above does not end the test, so a missing file must be kept from
        // dereferencing the end iterator.
        if (c.listed && it != listed.end()) {
            EXPECT_EQ(it->second, c.relative) << c.path;
        }
    }
    EXPECT_EQ(assets->size(), 6u);
    // Enumeration counts are keyed by object id. An unlisted file alone would not prove that its
    // folder was skipped, so the test checks that the folder was never asked for its children.
    auto entered = rig.fake->counters().enum_children_of;
    EXPECT_EQ(entered.count(t.folder("Downloads")), 0u);
    EXPECT_EQ(entered.count(t.folder("Music")), 0u);
    EXPECT_EQ(entered.count(t.folder("Android")), 0u);
    EXPECT_EQ(entered.count(t.folder("Android/data")), 0u);
    // at() throws if the deep folder was never enumerated; the value 1 also shows that it was not
    // read twice.
    EXPECT_EQ(entered.at(t.folder("DCIM/Camera/2024/01")), 1u);
    auto complete = logs.with_message("wpd scan: complete");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(*complete[0].field("kept"), "6");
    EXPECT_EQ(*complete[0].field("photos"), "5");
    EXPECT_EQ(*complete[0].field("videos"), "1");
    EXPECT_EQ(*complete[0].field("other"), "0");
    // One info line per folder read, its path in debug form.
    auto folders = test::field_values(logs.with_message("wpd scan: folder"), "folder");
    // The walk starts at the device itself, whose path has no segments yet. Storage names appear
    // in these log paths, unlike in the remote paths of the assets.
    EXPECT_EQ(folders.front(), "[]");
    EXPECT_NE(std::find(folders.begin(), folders.end(),
                        "[\"Internal shared storage\", \"DCIM\", \"Camera\"]"),
              folders.end());
}

// DCIM lists a.jpg, A, B, b.jpg in that order. Its files are reported while DCIM is being read and
// its sub-folders wait on a stack, so both files come first, then B, which was pushed last, then
// A. The cache fill relies on the same order between storages.
TEST(WpdScan, TheLastEnumeratedSubFolderIsReadFirst) {
    WpdRig rig;
    const std::string root = rig.phone_storage();
    TreeBuilder t(rig.phone(), root);
    t.file("DCIM/a.jpg");
    t.file("DCIM/A/1.jpg");
    t.file("DCIM/B/2.jpg");
    t.file("DCIM/b.jpg");
    auto assets = rig.backend->enumerate_dcim(test::kPhoneId, {}, {});
    ASSERT_TRUE(assets);
    EXPECT_EQ(remote_paths(*assets), (std::vector<std::string>{"DCIM/a.jpg", "DCIM/b.jpg",
                                                               "DCIM/B/2.jpg", "DCIM/A/1.jpg"}));
}

// Covers the fallbacks for objects with missing or odd properties. Each object is added straight
// to DCIM with hand-made values because the tree builder sets only a name and content.
TEST(WpdScan, NamesSizesAndDatesOfListedFiles) {
    WpdRig rig;
    const std::string root = rig.phone_storage();
    TreeBuilder t(rig.phone(), root);
    const std::string dcim = t.folder("DCIM");
    auto add = [&](ObjectValues v) { rig.phone().add(dcim, std::move(v)); };
    ObjectValues clip;
    clip.name = "clip.mp4";
    // An empty original name counts as missing, so the object name "clip.mp4" is used. The size of
    // 0 is reported as 1, and with no date set the time is 0.
    clip.original_file_name = "";
    clip.size = 0;
    add(clip);
    ObjectValues img;
    img.name = "IMG_1";
    // The original file name wins over the object name, which here lacks the extension that marks
    // the file as a photo.
    img.original_file_name = "IMG_1.JPG";
    img.modified = mtp::DateValue::from_text("20240115T103000");
    add(img);  // no size at all
    ObjectValues big;
    big.original_file_name = "big.mov";
    // Larger than 32 bits can hold, so a narrowed size would show up as a different number.
    big.size = 5'000'000'000ULL;
    // With no modified date the creation date is used. OLE dates count days, and day 25569 is 1
    // January 1970, so 25569.5 is half a day into the Unix epoch: 0.5 * 86400 = 43200 seconds.
    big.created = mtp::DateValue::from_ole_date(25569.5);
    add(big);
    ObjectValues notes;
    // A readable object with an unsupported extension is counted as skipped media, apart from the
    // valueless child below, which counts as a metadata failure. Neither ends the scan.
    notes.original_file_name = "notes.txt";
    add(notes);
    rig.phone().add_raw_child(dcim, std::string("o-unknown"));  // no values anywhere
    LogCapture logs;
    auto assets = rig.backend->enumerate_dcim(test::kPhoneId, {}, {});
    ASSERT_TRUE(assets);
    ASSERT_EQ(assets->size(), 3u);
    EXPECT_EQ((*assets)[0],
              (RemoteAsset{"DCIM/clip.mp4", "clip.mp4", 1, 0, MediaType::Video, "DCIM"}));
    // 10:30:00 on 15 January 2024 read as UTC gives 1705314600, so a date text without a zone is
    // not shifted by the local time zone.
    EXPECT_EQ((*assets)[1], (RemoteAsset{"DCIM/IMG_1.JPG", "IMG_1.JPG", 1, 1705314600,
                                         MediaType::Photo, "DCIM"}));
    EXPECT_EQ((*assets)[2], (RemoteAsset{"DCIM/big.mov", "big.mov", 5'000'000'000LL, 43200,
                                         MediaType::Video, "DCIM"}));
    auto complete = logs.with_message("wpd scan: complete");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(*complete[0].field("meta_read_failures"), "1");
    EXPECT_EQ(*complete[0].field("unknown_media_skipped"), "1");
}

// When the device offers no bulk interface the scan falls back to single property reads and still
// finds all five files.
TEST(WpdScan, WithoutBulkReadsEveryChildIsReadOnItsOwn) {
    WpdRig rig;
    const std::string root = rig.phone_storage();
    TreeBuilder t(rig.phone(), root);
    for (int i = 0; i < 5; ++i) t.file("DCIM/f" + std::to_string(i) + ".jpg");
    rig.phone().set_bulk(test::bulk([&](mtp::FakeBulk& b) { b.offered = false; }));
    auto assets = rig.backend->enumerate_dcim(test::kPhoneId, {}, {});
    ASSERT_TRUE(assets);
    EXPECT_EQ(assets->size(), 5u);
    // The storage, DCIM and its five files.
    EXPECT_EQ(rig.fake->counters().get_values, 7u);
}

TEST(WpdScan, ObjectsTheBulkAnswerLacksAreReadOneByOne) {
    WpdRig rig;
    const std::string root = rig.phone_storage();
    TreeBuilder t(rig.phone(), root);
    const std::string a = t.file("DCIM/a.jpg");
    t.file("DCIM/b.jpg");
    rig.phone().set_bulk(test::bulk([&](mtp::FakeBulk& b) { b.omit = {a}; }));
    auto assets = rig.backend->enumerate_dcim(test::kPhoneId, {}, {});
    ASSERT_TRUE(assets);
    // The file that needed its own read still comes first: the listing follows the order of
    // enumeration, not the order in which values arrived.
    EXPECT_EQ(remote_paths(*assets), (std::vector<std::string>{"DCIM/a.jpg", "DCIM/b.jpg"}));
    // The one single read is for a.jpg; b.jpg, DCIM and the storage were answered in bulk and are
    // not read again.
    EXPECT_EQ(rig.fake->counters().get_values, 1u);
}

TEST(WpdEnumChildren, KeepsTheLongestPartialListAfterFourTruncatedAttempts) {
    WpdRig rig;
    const std::string root = rig.phone_storage();
    TreeBuilder t(rig.phone(), root);
    for (int i = 0; i < 45; ++i) t.file("DCIM/f" + std::to_string(i) + ".jpg");
    const std::string dcim = t.folder("DCIM");
    // An attempt holds an error at the start, the number of ids handed out before it breaks off,
    // and the error met there. Here each attempt opens, yields 40 of the 45 children and then
    // fails.
    rig.phone().always_enum(dcim, mtp::FakeEnumAttempt{{}, 40, PlatformError{0x8007001F, "io"}});
    LogCapture logs;
    auto assets = rig.backend->enumerate_dcim(test::kPhoneId, {}, {});
    ASSERT_TRUE(assets);
    // A truncated folder does not fail the listing: the 40 known files are returned, and the
    // shortfall shows in the log.
    EXPECT_EQ(assets->size(), 40u);

    auto next_failed = logs.with_message("wpd: EnumObjects Next() failed mid-enumeration");
    ASSERT_EQ(next_failed.size(), 4u);
    EXPECT_EQ(*next_failed[0].field("parent"), dcim);
    EXPECT_EQ(*next_failed[0].field("enumerated"), "40");
    EXPECT_EQ(*next_failed[0].field("hr"), "0x8007001F");
    auto retry = logs.with_message("wpd: child enumeration truncated; backing off and retrying");
    // Three retries follow the first attempt. The fourth failure has no retry after it, so it
    // produces the final warning instead of a fourth line here.
    EXPECT_EQ(test::field_values(retry, "attempt"), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(test::field_values(retry, "best"), (std::vector<std::string>{"40", "40", "40"}));
    auto final_warn = logs.with_message(
        "wpd: child enumeration still truncated after retries — count may be low");
    ASSERT_EQ(final_warn.size(), 1u);
    EXPECT_EQ(*final_warn[0].field("kept"), "40");
    EXPECT_EQ(final_warn[0].level, log::Level::Warn);
    // The pause grows by 250 ms per failed attempt, and there is none after the last one.
    EXPECT_EQ(rig.sleeper->requests(),
              (std::vector<Millis>{Millis(250), Millis(500), Millis(750)}));
}

// Attempts beyond the script run normally and yield all 50 children. In the first case the start
// fails once, then the full list arrives after one pause. In the second, four cut lists of 10, 30,
// 20 and 5 leave the longest, 30; they are neither merged nor replaced by the last. In the third,
// 33 and then 0 children are followed by a complete third attempt, so 50 are returned after two
// pauses.
TEST(WpdEnumChildren, RetriesAfterFailuresAndAnswersTheFirstCompleteAttempt) {
    struct Case {
        std::vector<mtp::FakeEnumAttempt> script;
        std::size_t ids;
        std::vector<Millis> pauses;
        // The two failures are logged apart: one for an enumeration that never started, one for an
        // enumeration that broke off. A scripted attempt that is cut short without an error of its
        // own counts as the second kind.
        std::size_t enum_failed, next_failed;
    } cases[] = {
        {{{PlatformError{0x80070015, "not ready"}, {}, {}}}, 50, {Millis(250)}, 1, 0},
        {{{{}, 10, {}}, {{}, 30, {}}, {{}, 20, {}}, {{}, 5, {}}},
         30,
         {Millis(250), Millis(500), Millis(750)},
         0,
         4},
        {{{{}, 33, {}}, {{}, 0, {}}}, 50, {Millis(250), Millis(500)}, 0, 2},
    };
    for (const auto& c : cases) {
        WpdRig rig;
        auto& dev = rig.fake->add_device(test::kPhoneId, std::string("P"));
        const std::string s = dev.storage("S");
        for (int i = 0; i < 50; ++i) dev.file(s, "f" + std::to_string(i));
        dev.script_enum(s, c.script);
        auto opened = rig.fake->open(test::kPhoneId, "Kestrovan");
        ASSERT_TRUE(opened);
        LogCapture logs;
        auto ids = wpd_enum_children(**opened, s, rig.timing);
        EXPECT_EQ(ids.size(), c.ids);
        EXPECT_EQ(rig.sleeper->requests(), c.pauses);
        EXPECT_EQ(logs.count("wpd: EnumObjects failed"), c.enum_failed);
        EXPECT_EQ(logs.count("wpd: EnumObjects Next() failed mid-enumeration"), c.next_failed);
        if (c.enum_failed) {
            auto w = logs.with_message("wpd: EnumObjects failed");
            EXPECT_EQ(*w[0].field("error"), "not ready (0x80070015)");
        }
    }
}

// Bad ids are dropped one by one and do not make the list count as truncated, so the valid file
// after them is still returned. The second file is "o3" because the raw children use up no number
// in the fake.
TEST(WpdEnumChildren, SkipsChildIdsThatAreAbsentInvalidOrEmpty) {
    WpdRig rig;
    const std::string s = rig.phone_storage();
    rig.phone().file(s, "a");
    rig.phone().add_raw_child(s, std::nullopt);
    rig.phone().add_raw_child(s, std::string("\xFF"));
    rig.phone().add_raw_child(s, std::string(""));
    rig.phone().file(s, "b");
    auto opened = rig.fake->open(test::kPhoneId, "Kestrovan");
    ASSERT_TRUE(opened);
    EXPECT_EQ(wpd_enum_children(**opened, s, rig.timing), (std::vector<std::string>{"o2", "o3"}));
}

// A cancel or a gone device ends the attempts at once: neither waits out the
// pauses nor tries a device that is no longer there.
TEST(WpdListChildren, ACancelOrAGoneDeviceEndsTheAttemptsAtOnce) {
    // This error code is what separates a vanished device from an ordinary failure, which would be
    // retried.
    const PlatformError gone{mtp::kAccessLost, "gone"};
    struct Case {
        const char* name;
        FakeEnumAttempt attempt;  // every attempt
        bool cancel_in_first_pause;
        // expected
        DeviceError::Kind kind;
        std::string text;
        std::size_t attempts, pauses;
    } cases[] = {
        {"cancelled during the first pause",
         {PlatformError{0x8007001F, "stuck"}, {}, {}},
         true,
         DeviceError::Kind::Cancelled,
         DeviceError::cancelled().text,
         1,
         1},
        {"gone at the start of the first attempt",
         {gone, {}, {}},
         false,
         DeviceError::Kind::DeviceGone,
         "MTP access lost: gone (0x80030005)",
         1,
         0},
        {"gone midway through the first attempt",
         {{}, 5, gone},
         false,
         DeviceError::Kind::DeviceGone,
         "MTP access lost: gone (0x80030005)",
         1,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WpdRig rig;
        const std::string s = rig.phone_storage();
        for (int i = 0; i < 10; ++i) rig.phone().file(s, "f" + std::to_string(i));
        rig.phone().always_enum(s, c.attempt);
        std::stop_source stop;
        // The stop is requested from inside the fake sleep, so it lands in the first pause without
        // any real timing. The expected single attempt then shows that the token is looked at
        // before the enumeration is tried again.
        if (c.cancel_in_first_pause)
            rig.sleeper->on_sleep([&](std::size_t, Millis) { stop.request_stop(); });
        auto opened = rig.fake->open(test::kPhoneId, "Kestrovan");
        ASSERT_TRUE(opened);
        // Unlike wpd_enum_children, this call can return an error and takes a stop token, so a
        // caller can tell a cancel or a lost device from a short list.
        auto listed = wpd_list_children(**opened, s, rig.timing, stop.get_token());
        // In the midway case five ids had already arrived; they are given up in favour of the
        // error.
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().kind, c.kind);
        EXPECT_EQ(listed.error().text, c.text);
        EXPECT_EQ(rig.fake->counters().enum_children_of[s], c.attempts);
        EXPECT_EQ(rig.sleeper->requests().size(), c.pauses);
    }
}

TEST(WpdListChildren, AListStillTruncatedAfterItsRetriesSaysWhatTheLastAttemptMet) {
    WpdRig rig;
    const std::string s = rig.phone_storage();
    for (int i = 0; i < 10; ++i) rig.phone().file(s, "f" + std::to_string(i));
    // The attempts yield 6, none, 2 and 4 children. The ids come from the best attempt, the first,
    // while the report describes the last, so the list holds 6 entries although the text says
    // "after 4 children".
    rig.phone().script_enum(s, {{{}, 6, PlatformError{0x8007001F, "io"}},
                                {PlatformError{0x80070015, "not ready"}, {}, {}},
                                {{}, 2, PlatformError{0x8007001F, "io"}},
                                {{}, 4, PlatformError{0x8007001F, "io"}}});
    auto opened = rig.fake->open(test::kPhoneId, "Kestrovan");
    ASSERT_TRUE(opened);
    auto listed = wpd_list_children(**opened, s, rig.timing);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->ids.size(), 6u);
    ASSERT_TRUE(listed->incomplete);
    EXPECT_EQ(*listed->incomplete, "io (0x8007001F) after 4 children");

    // A complete attempt after a truncated one leaves nothing to report.
    rig.phone().script_enum(s, {{{}, 6, PlatformError{0x8007001F, "io"}}});
    // The script covers one attempt, so the retry sees all 10 children and the result carries no
    // trace of the first failure.
    listed = wpd_list_children(**opened, s, rig.timing);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->ids.size(), 10u);
    EXPECT_FALSE(listed->incomplete);
}

// The walk names each folder it could not read in full, by the path the page
// shows (storage name and folders), and goes on with the rest; a storage list
// that cannot be read at all ends it.
TEST(WpdStreamTransfer, AFolderListedInPartOrHoldingUnreadableObjectsIsNamedAmongTheFailedItems) {
    WpdRig rig;
    auto& d = rig.fake->add_device(test::kPhoneId, std::string("Pixel 7"));
    const std::string card = d.storage("SD card");
    TreeBuilder t(d, card);
    // Camera is created before the files so that it is DCIM's first child. The list below is cut
    // after two entries, which keeps Camera and a.jpg and loses b.jpg; were Camera lost, its own
    // failure could not be tested.
    t.folder("DCIM/Camera");  // DCIM lists Camera, a.jpg, b.jpg
    t.file("DCIM/a.jpg");
    t.file("DCIM/b.jpg");
    t.file("DCIM/Camera/c.jpg");
    const std::string unreadable = t.file("DCIM/Camera/d.jpg");
    d.always_enum(t.folder("DCIM"), {{}, 2, PlatformError{0x8007001F, "io"}});
    // Both settings are needed. If the bulk answer held this object, no single read would happen;
    // if the single read worked, it would make up for the gap in the bulk answer.
    d.fail_get_values(unreadable);
    d.set_bulk(test::bulk([&](mtp::FakeBulk& b) { b.omit = {unreadable}; }));
    test::TempDir dir;
    test::WalkSink sink(dir.path());
    auto walked = rig.backend->stream_transfer(test::kPhoneId, {}, sink);
    ASSERT_TRUE(walked) << walked.error().debug();
    std::vector<std::string> listing_failures;
    for (const auto& call : sink.calls())
        if (call.rfind("listing_failed(", 0) == 0) listing_failures.push_back(call);
    // The two kinds of failure are worded differently: a cut list cannot say how many objects are
    // missing, while unreadable objects are counted against the ids that were listed. DCIM comes
    // first because it is read before its sub-folder.
    EXPECT_EQ(listing_failures,
              (std::vector<std::string>{
                  "listing_failed(SD card/DCIM: the folder could not be listed in full: io "
                  "(0x8007001F) after 2 children)",
                  "listing_failed(SD card/DCIM/Camera: 1 of its 2 objects could not be read)"}));
    // What could be read is copied.
    std::vector<std::string> received;
    for (const auto& [name, content] : sink.received()) received.push_back(name);
    EXPECT_EQ(received, (std::vector<std::string>{"a.jpg", "c.jpg"}));

    // "DEVICE" is the id whose children are the storages. When it fails at every attempt there is
    // no storage to go on with, so the walk returns an error instead of naming a failed item.
    d.always_enum("DEVICE", {PlatformError{0x8007001F, "io"}, {}, {}});
    test::WalkSink none(dir.path());
    walked = rig.backend->stream_transfer(test::kPhoneId, {}, none);
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error().kind, DeviceError::Kind::DeviceStalled);
    EXPECT_EQ(walked.error().text,
              "wpd: the device's storages could not be listed: io (0x8007001F)");
}

// Every tenth file from f0 to f60 is a video, which gives 7 videos and 63 photos, and two bytes
// each make 140. Reports come at multiples of 32 plus a closing one, without which the last 6
// files would go unreported.
TEST(WpdScan, SeventyFilesReportProgressAfterThe32ndAnd64thAndAtTheEnd) {
    WpdRig rig;
    const std::string root = rig.phone_storage();
    TreeBuilder t(rig.phone(), root);
    for (int i = 0; i < 70; ++i)
        t.file("DCIM/f" + std::to_string(i) + (i % 10 == 0 ? ".mp4" : ".jpg"), "ab");
    std::vector<ScanProgress> reports;
    auto assets = rig.backend->enumerate_dcim(test::kPhoneId, {},
                                              [&](const ScanProgress& p) { reports.push_back(p); });
    ASSERT_TRUE(assets);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].total, 32u);
    EXPECT_EQ(reports[1].total, 64u);
    EXPECT_EQ(reports[2], (ScanProgress{63, 7, 0, 140, 70}));
    for (const auto& r : reports) {
        EXPECT_EQ(r.other, 0u);
        EXPECT_EQ(r.total, r.photos + r.videos);
    }
}

// The file callback steers the scan: it can go on, stop early with success, or fail the whole scan
// with its own error.
TEST(WpdScanFolder, StopsWhenAskedAndEndsWithTheCallbacksError) {
    WpdRig rig;
    const std::string root = rig.phone_storage();
    TreeBuilder t(rig.phone(), root);
    for (int i = 0; i < 5; ++i) t.file("DCIM/f" + std::to_string(i) + ".jpg");
    auto opened = rig.fake->open(test::kPhoneId, "Kestrovan");
    ASSERT_TRUE(opened);
    {
        LogCapture logs;
        int seen = 0;
        std::vector<ScanProgress> reports;
        auto r = wpd_scan_folder(
            **opened, {}, [&](const ScanProgress& p) { reports.push_back(p); },
            [&](mtp::Device&, const RemoteAsset&, const std::string&) -> DeviceResult<WpdScanStep> {
                return ++seen == 3 ? WpdScanStep::Stop : WpdScanStep::Continue;
            },
            rig.timing);
        ASSERT_TRUE(r);
        auto stopped = logs.with_message("wpd scan: stopped early (sink requested stop)");
        ASSERT_EQ(stopped.size(), 1u);
        // The third file answered Stop, so it is not counted as kept, yet the progress below
        // includes it: a file enters the progress counts even when the callback then stops the
        // scan. With three files the interval of 32 is never reached, so the single report is the
        // closing one.
        EXPECT_EQ(*stopped[0].field("kept"), "2");
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].photos, 3u);
        EXPECT_EQ(logs.count("wpd scan: complete"), 0u);
    }
    {
        auto r = wpd_scan_folder(
            **opened, {}, {},
            [&](mtp::Device&, const RemoteAsset&, const std::string&) -> DeviceResult<WpdScanStep> {
                // The callback's error reaches the caller with its text unchanged.
                return fail(DeviceError::device_stalled("sink says no"));
            },
            rig.timing);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "sink says no");
    }
}

TEST(WpdScanFolder, ACancellationIsNoticedBeforeEachFolderAndEachChild) {
    WpdRig rig;
    const std::string root = rig.phone_storage();
    TreeBuilder t(rig.phone(), root);
    t.file("DCIM/a.jpg");
    t.file("DCIM/b.jpg");
    auto opened = rig.fake->open(test::kPhoneId, "Kestrovan");
    ASSERT_TRUE(opened);
    std::stop_source before;
    before.request_stop();
    // The file callback may be empty here because the cancel is noticed before the first folder is
    // enumerated, so no file is ever handed over.
    auto r = wpd_scan_folder(**opened, before.get_token(), {}, {}, rig.timing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DeviceError::Kind::Cancelled);
    EXPECT_EQ(rig.fake->counters().enum_children, 0u);

    std::stop_source mid;
    int files = 0;
    r = wpd_scan_folder(
        **opened, mid.get_token(), {},
        [&](mtp::Device&, const RemoteAsset&, const std::string&) -> DeviceResult<WpdScanStep> {
            ++files;
            // The callback itself answers Continue, so the error can only come from the token. It
            // is checked before b.jpg, which is why one file was seen.
            mid.request_stop();
            return WpdScanStep::Continue;
        },
        rig.timing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DeviceError::Kind::Cancelled);
    EXPECT_EQ(files, 1);
}

// The path starts inside a storage, and the storages are tried in turn until one holds the whole
// path. The card is added first so that the search has to fail there before it succeeds in the
// second storage.
TEST(WpdResolve, MatchesSegmentsIgnoringAsciiCaseFromInsideEachStorage) {
    WpdRig rig;
    auto& d = rig.fake->add_device(test::kPhoneId, std::string("P"));
    const std::string card = d.storage("SD card");
    TreeBuilder sd(d, card);
    sd.file("Pictures/p.jpg");
    const std::string internal = d.storage("Internal");
    TreeBuilder in(d, internal);
    const std::string img = in.file("DCIM/Camera/IMG_1.jpg");
    const std::string outside = in.file("Android/x.jpg");
    auto opened = rig.fake->open(test::kPhoneId, "Kestrovan");
    ASSERT_TRUE(opened);
    LogCapture logs;
    EXPECT_EQ(wpd_resolve_path(**opened, "DCIM/camera/img_1.JPG", {}, rig.timing), img);
    // The SD card has no DCIM: one warning, then the next storage matched.
    auto w = logs.with_message("wpd resolve: segment not found among parent's children");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(*w[0].field("segment"), "DCIM");
    EXPECT_EQ(*w[0].field("parent"), card);
    EXPECT_EQ(*w[0].field("children_scanned"), "1");
    // Empty segments from leading or doubled slashes are skipped. Android is no media folder, so
    // resolving, unlike scanning, is not limited to media folders.
    EXPECT_EQ(wpd_resolve_path(**opened, "/Android//x.jpg", {}, rig.timing), outside);
    // A storage name is not a valid first segment, which is why the full path with "Internal" in
    // front finds nothing.
    EXPECT_EQ(wpd_resolve_path(**opened, "Internal/DCIM/Camera/IMG_1.jpg", {}, rig.timing),
              std::nullopt);
    // A segment must match the whole name; a prefix of it is not enough.
    EXPECT_EQ(wpd_resolve_path(**opened, "DCIM/Camera/IMG_1.jp", {}, rig.timing), std::nullopt);
    // Nothing is left once the empty segments are dropped, and that gives no result rather than
    // the storage itself.
    EXPECT_EQ(wpd_resolve_path(**opened, "//", {}, rig.timing), std::nullopt);
    std::stop_source stop;
    stop.request_stop();
    // A cancel also answers with no value, so a caller that must tell it from a missing file has
    // to check the token.
    EXPECT_EQ(wpd_resolve_path(**opened, "DCIM/Camera/IMG_1.jpg", stop.get_token(), rig.timing),
              std::nullopt);
}

// Resolving and scanning use different names for the same folder. This one resolves as "DCIM" but
// is scanned as "Camera roll", so its file can be found by path although no scan lists it.
TEST(WpdResolve, ComparesFoldersByTheirOriginalNameWhenTheyHaveOne) {
    WpdRig rig;
    const std::string s = rig.phone_storage();
    ObjectValues f;
    f.name = "Camera roll";
    f.original_file_name = "DCIM";
    f.kind = mtp::ObjectKind::Folder;
    const std::string dcim = rig.phone().add(s, f);
    const std::string img = rig.phone().file(dcim, "a.jpg");
    auto opened = rig.fake->open(test::kPhoneId, "Kestrovan");
    ASSERT_TRUE(opened);
    EXPECT_EQ(wpd_resolve_path(**opened, "DCIM/a.jpg", {}, rig.timing), img);
    EXPECT_EQ(wpd_resolve_path(**opened, "Camera roll/a.jpg", {}, rig.timing), std::nullopt);
    // The scan names the folder by its object name.
    auto assets = rig.backend->enumerate_dcim(test::kPhoneId, {}, {});
    ASSERT_TRUE(assets);
    EXPECT_TRUE(assets->empty());  // "Camera roll" is no media folder name
}

// Both storages hold the same path, and cache keys do not include the storage. The listing
// therefore has two entries while the cache has one.
TEST(WpdEnumerateDcim, ASuccessfulListingFillsTheCacheAndMarksTheDevice) {
    WpdRig rig;
    auto& d = rig.fake->add_device(test::kPhoneId, std::string("P"));
    const std::string first = TreeBuilder(d, d.storage("Internal")).file("DCIM/Camera/IMG_1.jpg");
    const std::string second = TreeBuilder(d, d.storage("SD")).file("DCIM/Camera/IMG_1.jpg");
    auto assets = rig.backend->enumerate_dcim(test::kPhoneId, {}, {});
    ASSERT_TRUE(assets);
    EXPECT_EQ(remote_paths(*assets),
              (std::vector<std::string>{"DCIM/Camera/IMG_1.jpg", "DCIM/Camera/IMG_1.jpg"}));
    // Storages are read last first, so the first storage's file is listed
    // last and wins the key.
    auto cached = rig.backend->cache().object_id(test::kPhoneId, "DCIM/Camera/IMG_1.jpg");
    ASSERT_TRUE(cached);
    EXPECT_EQ(*cached, first);
    // If both files had the same id, the check above could not tell which of them won.
    EXPECT_NE(first, second);
    EXPECT_TRUE(rig.backend->cache().scanned(test::kPhoneId));
    EXPECT_EQ(rig.backend->cache().size(), 1u);
    // The device is released once after the listing, and the failing test below expects the same.
    EXPECT_EQ(rig.fake->counters().released, 1u);
}

TEST(WpdEnumerateDcim, AFailedListingLeavesTheCacheUntouched) {
    WpdRig rig;
    const std::string root = rig.phone_storage();
    TreeBuilder t(rig.phone(), root);
    t.file("DCIM/a.jpg");
    t.file("DCIM/Camera/b.jpg");
    std::stop_source stop;
    const std::string camera = t.folder("DCIM/Camera");
    // The stop comes when Camera is enumerated, after a.jpg in DCIM has already been listed. An
    // empty cache thus shows that entries are stored only once the whole listing has succeeded,
    // not file by file.
    rig.fake->on_enum([&](const std::string& parent) {
        if (parent == camera) stop.request_stop();
    });
    auto r = rig.backend->enumerate_dcim(test::kPhoneId, stop.get_token(), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DeviceError::Kind::Cancelled);
    EXPECT_EQ(rig.backend->cache().size(), 0u);
    // The device must stay unmarked as well, or a partial scan would pass for a finished one.
    EXPECT_FALSE(rig.backend->cache().scanned(test::kPhoneId));
    EXPECT_EQ(rig.fake->counters().released, 1u);
}

}  // namespace
}  // namespace kv
