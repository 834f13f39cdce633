/*
 * Drives the phone walk and the storage query against a fake libimobiledevice whose devices are
 * described in JSON. For a walk, a test loads a scenario, runs the transfer with a recording sink,
 * then compares the sink's call list, file contents and failure texts with what is expected. The
 * sink also steers the walk, since its return values decide whether a file is copied and whether
 * the walk goes on. Many tests also check the fake's call counts and open handles, so a leaked
 * connection or a needless one shows up as a failure. The scenario must be loaded before the walk
 * or query that reads it.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "device/ffi/imobile/backend.h"
#include "device/ffi/imobile/protocol.h"
#include "error/app_error.h"
#include "mock/imobile/fake_env.h"
#include "support/support.h"

namespace kv::imobile {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The scenarios and the calls under test both use this value, so the device asked for is the one
// the fake offers.
const char* kUdid = "00008101-000A1B2C3D4E5F60";
constexpr std::size_t MiB = 1024 * 1024;

// Builds a scenario holding one device. Keys in extra are merged last, so they add device settings
// such as read_dir_rc and would replace a default key of the same name.
json device_with(json files, json extra = json::object()) {
    json d = {{"udid", kUdid}, {"files", std::move(files)}};
    d.update(extra);
    return {{"devices", {d}}};
}

// A sink that records every call and, like the transfer run, takes each
// downloaded file over and counts failures in a row.
class RecordingSink : public TransferSink {
  public:
    explicit RecordingSink(fs::path temp_dir) : dir_(std::move(temp_dir)) {}

    void progress_tick() override { calls.push_back("tick"); }
    // The call is recorded before copy is asked, so a refused file still leaves a should_copy
    // entry ahead of its skipped entry.
    bool should_copy(const RemoteAsset& a) override {
        calls.push_back("should_copy " + a.filename);
        return copy(a);
    }
    // The number is the count of paths handed out so far, so the first is kv-stream-0.tmp and
    // names do not repeat within one sink. The disk-full test relies on that first name.
    fs::path temp_path() override {
        temps.push_back(dir_ / fmt::format("kv-stream-{}.tmp", temps.size()));
        return temps.back();
    }
    // The sink owns the temp file from here: it reads the bytes and deletes the file, without
    // which the empty-folder checks would fail. The content is stored before on_downloaded runs,
    // so a file counts in contents even when that callback ends or fails the walk.
    DeviceResult<bool> file_downloaded(const RemoteAsset& a, const fs::path& temp) override {
        calls.push_back("downloaded " + a.filename);
        contents[a.filename] = test::read_file(temp);
        fs::remove(temp);
        in_a_row = 0;
        return on_downloaded(a);
    }
    // A skip breaks a run of failures just as a download does.
    void file_skipped(const RemoteAsset& a) override {
        calls.push_back("skipped " + a.filename);
        in_a_row = 0;
    }
    // Returns true to ask the walk to stop. With failures A, B, C in a row the counter goes 1, 2,
    // 3 and only the third answer is true; a download or skip in between starts again from 0.
    bool file_failed(const RemoteAsset& a, const std::string& text) override {
        calls.push_back("failed " + a.filename);
        failures.push_back(text);
        return ++in_a_row >= 3;
    }
    // Listing failures share the failures list with file failures but leave in_a_row alone, so
    // unreadable folders do not bring the stop at three any closer.
    void listing_failed(const std::string& path, const std::string& text) override {
        calls.push_back("listing_failed " + path);
        failures.push_back(text);
    }

    std::function<bool(const RemoteAsset&)> copy = [](const RemoteAsset&) { return true; };
    // False lets the walk go on, true ends it early as a success, and an error makes the walk fail
    // with that error. Tests replace this to choose the outcome.
    std::function<DeviceResult<bool>(const RemoteAsset&)> on_downloaded = [](const RemoteAsset&) {
        return DeviceResult<bool>(false);
    };
    std::vector<std::string> calls;
    std::vector<fs::path> temps;
    std::map<std::string, std::string> contents;
    std::vector<std::string> failures;
    int in_a_row = 0;

  private:
    fs::path dir_;
};

// GoogleTest builds a new fixture for each test, so the fake's counters and the sink's records
// start empty. A test that walks twice on one fixture adds to the same records.
class ImobileStreamTransfer : public ::testing::Test {
  protected:
    // The default token has no stop source behind it, so a walk without an argument cannot be
    // cancelled.
    DeviceStatus walk(std::stop_token token = {}) {
        return imobile_stream_transfer(fake.api(), kUdid, token, sink);
    }
    // Nothing the walk wrote is left in the temporary folder.
    void expect_temp_folder_empty() {
        // The message is evaluated only when the check fails. The folder then has at least one
        // entry, so the directory iterator can be dereferenced to name a leftover.
        EXPECT_TRUE(fs::is_empty(temp.path())) << fs::directory_iterator(temp.path())->path();
    }
    test::FakeImobile fake;
    test::TempDir temp;
    // Must stay below temp: members are initialised in declaration order, and this one reads
    // temp.path().
    RecordingSink sink{temp.path()};
};

// Puts the files in one folder, each with content derived from its name so that swapped contents
// would be noticed. The extra keys go to all of them, for example open_rc to make every opening
// fail.
json files_named(std::initializer_list<const char*> names, json extra = json::object()) {
    json files = json::array();
    for (const char* n : names) {
        json f = {{"path", std::string("DCIM/100APPLE/") + n},
                  {"content", std::string("data of ") + n}};
        f.update(extra);
        files.push_back(f);
    }
    return files;
}

TEST_F(ImobileStreamTransfer, AnEmptyCameraRollGivesOneTickAndNoFileCalls) {
    // The dirs entry makes DCIM exist although it holds no file, which is what separates this case
    // from a missing DCIM.
    fake.control().scenario(device_with(json::array(), {{"dirs", {"DCIM"}}}));
    ASSERT_TRUE(walk());
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"tick"}));
}

TEST_F(ImobileStreamTransfer, AMissingDcimGivesNoTickAtAll) {
    fake.control().scenario(device_with(json::array()));
    ASSERT_TRUE(walk());
    EXPECT_TRUE(sink.calls.empty());
}

TEST_F(ImobileStreamTransfer, HandsEveryFileOverInListingOrderEachOverItsOwnConnection) {
    json files = files_named({"IMG_0001.HEIC", "IMG_0002.MOV"});
    // Three bytes past 2 MiB, so the file does not end on a MiB boundary and a lost or padded tail
    // would change the compared content.
    files.push_back({{"path", "DCIM/101APPLE/IMG_0100.JPG"}, {"fill", 2 * MiB + 3}});
    fake.control().scenario(device_with(files));
    ASSERT_TRUE(walk());
    EXPECT_EQ(sink.calls,
              (std::vector<std::string>{"tick", "tick", "tick",  // after each bucket and at the end
                                        "should_copy IMG_0001.HEIC", "downloaded IMG_0001.HEIC",
                                        "should_copy IMG_0002.MOV", "downloaded IMG_0002.MOV",
                                        "should_copy IMG_0100.JPG", "downloaded IMG_0100.JPG"}));
    EXPECT_EQ(sink.contents["IMG_0001.HEIC"], "data of IMG_0001.HEIC");
    EXPECT_EQ(sink.contents["IMG_0100.JPG"],
              fake_fill_content("DCIM/101APPLE/IMG_0100.JPG", 2 * MiB + 3));
    // One connection for the listing plus one for each of the three files.
    EXPECT_EQ(fake.control().calls("afc_client_new"), 1 + 3);
    EXPECT_EQ(fake.control().open_handles(), 0) << fake.control().call_log();
    expect_temp_folder_empty();
}

// What the phone refused while it was listed is told to the sink by its
// device path, in listing order and before any file, and the files it did
// list are copied.
TEST_F(ImobileStreamTransfer,
       FoldersAndFilesTheListingCannotReadAreToldToTheSinkAndTheRestIsCopied) {
    fake.control().scenario(device_with(
        {
            {{"path", "DCIM/100APPLE/A.JPG"}, {"content", "a"}, {"info_rc", 10}},
            {{"path", "DCIM/100APPLE/B.JPG"}, {"content", "b"}},
            {{"path", "DCIM/101APPLE/C.JPG"}, {"content", "c"}},
            {{"path", "DCIM/102APPLE/D.JPG"}, {"content", "d"}},
        },
        {{"read_dir_rc", {{"DCIM/101APPLE", 10}}}}));
    ASSERT_TRUE(walk());
    // The three ticks belong to 100APPLE, 102APPLE and the end of the listing; the unreadable
    // 101APPLE adds none. C.JPG never reaches should_copy because its folder was not listed.
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"listing_failed DCIM/100APPLE/A.JPG", "tick",
                                                    "listing_failed DCIM/101APPLE", "tick", "tick",
                                                    "should_copy B.JPG", "downloaded B.JPG",
                                                    "should_copy D.JPG", "downloaded D.JPG"}));
    EXPECT_EQ(sink.failures,
              (std::vector<std::string>{
                  "libimobiledevice ffi error: afc_get_file_info(DCIM/100APPLE/A.JPG) returned 10",
                  "libimobiledevice ffi error: afc_read_directory(DCIM/101APPLE) returned 10"}));
    EXPECT_EQ(fake.control().open_handles(), 0) << fake.control().call_log();
    expect_temp_folder_empty();
}

TEST_F(ImobileStreamTransfer, FilesTheSinkAlreadyHasOpenNoConnectionAfterTheListing) {
    fake.control().scenario(device_with(files_named({"A.JPG", "B.JPG", "C.JPG"})));
    sink.copy = [](const RemoteAsset&) { return false; };
    ASSERT_TRUE(walk());
    EXPECT_EQ(sink.calls,
              (std::vector<std::string>{"tick", "tick", "should_copy A.JPG", "skipped A.JPG",
                                        "should_copy B.JPG", "skipped B.JPG", "should_copy C.JPG",
                                        "skipped C.JPG"}));
    // The single connection is the listing's. A refused file costs neither a connection nor a temp
    // path, so a run with nothing new stays cheap.
    EXPECT_EQ(fake.control().calls("afc_client_new"), 1);
    EXPECT_EQ(fake.control().calls("idevice_new"), 1);
    EXPECT_EQ(fake.control().calls("afc_file_open"), 0);
    EXPECT_TRUE(sink.temps.empty());
}

TEST_F(ImobileStreamTransfer, ThreeFailedOpeningsInARowEndTheWalkAsALostDevice) {
    json files = files_named({"A.JPG", "B.JPG", "C.JPG"}, {{"open_rc", 8}});
    // D and E would open normally, so the walk stopping before them shows that the sink's third
    // answer ended it, not a lack of files.
    for (const auto& f : files_named({"D.JPG", "E.JPG"})) files.push_back(f);
    fake.control().scenario(device_with(files));
    auto result = walk();
    ASSERT_FALSE(result);
    // The sink only answers true; the walk turns that answer into the DeviceGone error and its
    // text.
    EXPECT_EQ(result.error().kind, DeviceError::Kind::DeviceGone);
    EXPECT_EQ(result.error().text,
              "too many consecutive file failures — device may be disconnected");
    EXPECT_EQ(sink.failures,
              (std::vector<std::string>{
                  "libimobiledevice ffi error: afc_file_open(DCIM/100APPLE/A.JPG) returned 8",
                  "libimobiledevice ffi error: afc_file_open(DCIM/100APPLE/B.JPG) returned 8",
                  "libimobiledevice ffi error: afc_file_open(DCIM/100APPLE/C.JPG) returned 8"}));
    EXPECT_EQ(std::count(sink.calls.begin(), sink.calls.end(), "should_copy D.JPG"), 0);
    EXPECT_EQ(fake.control().calls("afc_file_open"), 3);
    EXPECT_EQ(fake.control().open_handles(), 0);
    expect_temp_folder_empty();
}

TEST_F(ImobileStreamTransfer, AFailureBetweenSuccessesIsOneFailedFileAndTheWalkGoesOn) {
    json files = files_named({"A.JPG"});
    files.push_back({{"path", "DCIM/100APPLE/B.JPG"}, {"content", "x"}, {"open_rc", 8}});
    // The index takes the one object out of the returned array; pushing the array itself would
    // nest a list among the files.
    files.push_back(files_named({"C.JPG"})[0]);
    fake.control().scenario(device_with(files));
    ASSERT_TRUE(walk());
    // The failure counter goes 0, 1, 0 over A, B, C, so it stays below three and both good files
    // arrive.
    EXPECT_EQ(sink.failures.size(), 1u);
    EXPECT_EQ(sink.contents.size(), 2u);
}

TEST_F(ImobileStreamTransfer, AReadFailureOnTheFirstFileEndsTheWalkWithoutReportingIt) {
    // One MiB is served before the read fails with 10, hence the 1048576 bytes in the expected
    // text. The explicit json::array keeps this single entry a list, so that B.JPG can be
    // appended.
    json files = json::array({{{"path", "DCIM/100APPLE/A.MOV"},
                               {"fill", 2 * MiB},
                               {"read_fail_after", MiB},
                               {"read_fail_rc", 10}}});
    files.push_back(files_named({"B.JPG"})[0]);
    fake.control().scenario(device_with(files));
    auto result = walk();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(),
              "device disconnected: afc_file_read returned 10 after 1048576 bytes");
    // Unlike a failed opening, a failed read ends the walk by itself: file_failed is not called
    // and no count of three is needed.
    EXPECT_TRUE(sink.failures.empty());
    EXPECT_EQ(std::count(sink.calls.begin(), sink.calls.end(), "should_copy B.JPG"), 0);
    EXPECT_EQ(fake.control().open_handles(), 0);
    expect_temp_folder_empty();
}

TEST_F(ImobileStreamTransfer, CancellationWhileAFileIsReadEndsTheWalkAndLeavesNoPartFile) {
    fake.control().scenario(device_with(
        {{{"path", "DCIM/100APPLE/A.MOV"}, {"fill", 3 * MiB}}, files_named({"B.JPG"})[0]}));
    std::stop_source source;
    fake.control().on_call(
        [&](const std::string& call, const std::string&, unsigned long long offset) {
            // The stop is requested at the read call whose offset is 1 MiB, so a third of the 3
            // MiB file has been passed and the walk must notice the token inside a file, not just
            // between files.
            if (call == "afc_file_read" && offset == MiB) source.request_stop();
        });
    auto result = walk(source.get_token());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, DeviceError::Kind::Cancelled);
    // A cancelled file is not a failed file, so the sink hears nothing about it.
    EXPECT_TRUE(sink.failures.empty());
    EXPECT_EQ(fake.control().open_handles(), 0);
    expect_temp_folder_empty();
}

TEST_F(ImobileStreamTransfer, TheSinkEndsTheWalkEarlyOrFailsItFromFileDownloaded) {
    fake.control().scenario(device_with(files_named({"A.JPG", "B.JPG"})));
    sink.on_downloaded = [](const RemoteAsset&) { return DeviceResult<bool>(true); };
    ASSERT_TRUE(walk());
    EXPECT_EQ(sink.contents.size(), 1u);

    // A second sink starts numbering at kv-stream-0.tmp again in the same folder. That works
    // because the first sink has already removed its file.
    RecordingSink failing{temp.path()};
    failing.on_downloaded = [](const RemoteAsset&) {
        return DeviceResult<bool>(fail(DeviceError::from_io(io_error_custom("hash failed"))));
    };
    auto result = imobile_stream_transfer(fake.api(), kUdid, {}, failing);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "io: hash failed");
    EXPECT_EQ(failing.contents.size(), 1u);
}

TEST_F(ImobileStreamTransfer, AFailedListingFailsTheWalkBeforeAnyFile) {
    fake.control().scenario(device_with(files_named({"A.JPG"}), {{"handshake_rc", -17}}));
    auto result = walk();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(),
              "libimobiledevice ffi error: device is locked — unlock iPhone to continue");
    // Not even a tick arrives, because the handshake fails before any folder is listed.
    EXPECT_TRUE(sink.calls.empty());
}

// A small tmpfs: a real full disk.
class SmallDisk {
  public:
    // A failed mount is kept as state rather than raised, so the test can report it with the
    // system's reason. The errno value must be read straight after the mount call, before another
    // call can overwrite it.
    explicit SmallDisk(fs::path at) : path_(std::move(at)) {
        fs::create_directories(path_);
        mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=2m") == 0;
        error_ = mounted_ ? "" : std::strerror(errno);
    }
    ~SmallDisk() {
        // MNT_DETACH unhooks the mount at once even if something still holds a file open in it,
        // and a mount that never happened is left alone.
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
    bool mounted_ = false;
    std::string error_;
};

TEST(ImobileDiskFull, ALocalDiskFullEndsTheWalkAtOnceAsDiskFullNotAsAFailedFile) {
    test::FakeImobile fake;
    fake.control().scenario(device_with(
        {{{"path", "DCIM/100APPLE/BIG.MOV"}, {"fill", 3 * MiB}}, files_named({"B.JPG"})[0]}));
    test::TempDir dir;
    // Declared after dir so that it is destroyed first: the tmpfs has to be unmounted before the
    // temporary folder around it is removed.
    SmallDisk disk(dir / "full");
    ASSERT_TRUE(disk.mounted()) << "mount tmpfs: " << disk.error();
    // The sink's temp paths lie on the 2 MiB disk, so the 3 MiB file cannot fit and the write
    // error comes from the kernel.
    RecordingSink sink(disk.path());
    auto result = imobile_stream_transfer(fake.api(), kUdid, {}, sink);
    ASSERT_FALSE(result);
    ASSERT_EQ(result.error().kind, DeviceError::Kind::Io);
    EXPECT_EQ(result.error().io.code, ENOSPC);
    // The walk writes to the sink's path with .part added, so the message names the first temp
    // path with that ending.
    EXPECT_NE(result.error().io.message.find("kv-stream-0.tmp.part"), std::string::npos)
        << result.error().io.message;
    EXPECT_TRUE(sink.failures.empty());
    EXPECT_EQ(std::count(sink.calls.begin(), sink.calls.end(), "should_copy B.JPG"), 0);
    EXPECT_TRUE(fs::is_empty(disk.path()));
    // What the page is told.
    EXPECT_EQ(app_error_from_io(result.error().io)
                  .display()
                  .rfind("disk full: No space left on device", 0),
              0u);
    EXPECT_EQ(fake.control().open_handles(), 0);
}

// ---- storage figures ----

TEST(ImobileStorageInfo, ReadsTheThreeFiguresLeavingMissingAndZeroOnesAbsent) {
    // An empty info means the query must fail with the text in error; otherwise info is compared
    // whole, including which figures are absent.
    struct Case {
        const char* name;
        json device;
        std::optional<StorageInfo> info;
        std::string error;
    };
    const json full = {{"TotalDataCapacity", 64000000000ULL},
                       {"TotalDataAvailable", 12000000000ULL},
                       {"TotalDiskCapacity", 128000000000ULL}};
    json no_disk = full;
    no_disk.erase("TotalDiskCapacity");
    json zero_free = full;
    zero_free["TotalDataAvailable"] = 0ULL;
    // The digits are given as a string, which must count as absent rather than be parsed.
    json text_free = full;
    text_free["TotalDataAvailable"] = "12000000000";
    const std::vector<Case> cases = {
        {"all three",
         {{"disk_usage", full}},
         StorageInfo{64000000000ULL, 12000000000ULL, 128000000000ULL},
         ""},
        {"no disk capacity",
         {{"disk_usage", no_disk}},
         StorageInfo{64000000000ULL, 12000000000ULL, std::nullopt},
         ""},
        {"zero available",
         {{"disk_usage", zero_free}},
         StorageInfo{64000000000ULL, std::nullopt, 128000000000ULL},
         ""},
        {"a value that is no number",
         {{"disk_usage", text_free}},
         StorageInfo{64000000000ULL, std::nullopt, 128000000000ULL},
         ""},
        {"an empty dictionary", {{"disk_usage", json::object()}}, StorageInfo{}, ""},
        {"locked",
         {{"handshake_rc", -17}},
         std::nullopt,
         "device is locked — unlock iPhone to continue"},
        {"needs trust",
         {{"handshake_rc", -18}},
         std::nullopt,
         "device requires trust on iPhone (lockdownd rc=-18)"},
        {"the value call fails",
         {{"disk_usage_rc", -5}},
         std::nullopt,
         "lockdownd_get_value(com.apple.disk_usage) returned -5"},
        {"no value",
         {{"disk_usage_null", true}},
         std::nullopt,
         "lockdownd_get_value returned a null plist"},
        {"the device cannot be opened", {{"new_rc", -3}}, std::nullopt, "idevice_new returned -3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake for each case keeps the call and handle counts below from mixing between
        // cases.
        test::FakeImobile fake;
        json device = c.device;
        device["udid"] = kUdid;
        fake.control().scenario({{"devices", {device}}});
        ImobileBackend backend(fake.shared_api());
        auto info = backend.get_storage_info(kUdid);
        if (c.info) {
            ASSERT_TRUE(info) << info.error().display();
            EXPECT_EQ(*info, *c.info);
        } else {
            ASSERT_FALSE(info);
            EXPECT_EQ(info.error().kind, DeviceError::Kind::Ffi);
            // This is the bare text; display() puts the "libimobiledevice ffi error: " prefix in
            // front, as the locked-device walk test shows.
            EXPECT_EQ(info.error().text, c.error);
        }
        EXPECT_EQ(fake.control().calls("lockdownd_start_service"), 0);  // no AFC
        EXPECT_EQ(fake.control().open_handles(), 0) << fake.control().call_log();
        // As many plist frees as plists handed out, on the failing paths too.
        EXPECT_EQ(test::counted_plist_frees(), fake.control().opened("plist"));
    }
    test::FakeImobile fake;
    // The explicit length 3 keeps the zero byte inside the string; built from the literal alone it
    // would end after "a". Position 1 in the error counts from zero.
    auto bad = imobile_storage_info(fake.api(), std::string("a\0b", 3));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "udid CString: nul byte found in provided data at position: 1");
}

TEST(ImobileStorageInfo, ReleasesTheValueThenTheClientThenTheDevice) {
    test::FakeImobile fake;
    fake.control().scenario(
        {{"devices", {{{"udid", kUdid}, {"disk_usage", {{"TotalDataCapacity", 1ULL}}}}}}});
    // Only one of the three figures is given, and the query still succeeds.
    ASSERT_TRUE(imobile_storage_info(fake.api(), kUdid));
    // Freeing the plist does not appear in the call log compared below, so it is checked by its
    // count.
    EXPECT_EQ(test::counted_plist_frees(), 1);
    // The whole log is compared, so an extra device call or a changed release order fails here.
    // The client is freed before the device it was opened on.
    EXPECT_EQ(fake.control().call_log(), "idevice_new " + std::string(kUdid) +
                                             "\n"
                                             "lockdownd_client_new_with_handshake Kestrovan\n"
                                             "lockdownd_get_value com.apple.disk_usage\n"
                                             "lockdownd_client_free\n"
                                             "idevice_free\n");
}

}  // namespace
}  // namespace kv::imobile
