/*
 * Tests the code that lists and copies camera files from a phone over AFC, against a fake of the
 * libimobiledevice calls that is driven by a JSON scenario. The tests go from the small parsers
 * through the file and folder readers and the connection up to the whole listing, the download and
 * both running on several threads. The scenario has to be set before the code under test opens a
 * connection, because that is where the device is looked up. Besides results, the tests read the
 * fake's call counts, call log and open handles, which shows that failing paths release what they
 * opened too. A hook run during library calls lets a test cancel, change the scenario or inspect
 * the disk in the middle of an operation.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "codec/hasher.h"

#include "device/ffi/imobile/protocol.h"
#include "mock/imobile/fake_env.h"
#include "support/support.h"

namespace kv::imobile {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The scenario and the calls have to name the same device; with another udid in the scenario,
// opening fails at idevice_new.
const char* kUdid = "00008101-000A1B2C3D4E5F60";
constexpr std::size_t MiB = 1024 * 1024;

// The extra keys are merged into the device object itself, next to "udid" and "files", and replace
// a key of the same name. For example {"read_dir_rc", ...} sets the codes for folders of this one
// device.
json device_with(json files, json extra = json::object()) {
    json d = {{"udid", kUdid}, {"files", std::move(files)}};
    d.update(extra);
    return {{"devices", {d}}};
}

TEST(ParseAfcNumber, ReadsSignedDecimalsAndAnswersZeroForAnythingElse) {
    // The whole text has to be a number: "12a" and " 5" give 0, where a strtoll-like reader would
    // give 12 and 5. A value too large for 64 bits gives 0 as well and is not clamped, while the
    // largest one that fits is still read.
    const std::vector<std::pair<std::string, std::int64_t>> cases = {
        {"123", 123},
        {"+12", 12},
        {"-5", -5},
        {"0", 0},
        {"", 0},
        {"abc", 0},
        {"12a", 0},
        {" 5", 0},
        {"+", 0},
        {"-", 0},
        {"+-5", 0},
        {"99999999999999999999", 0},
        {"9223372036854775807", 9223372036854775807LL},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(parse_afc_number(text), value) << text;
}

TEST(BucketFolderName, ThreeDigitsThenLettersOrDigitsOfAtLeastFourBytes) {
    for (const char* yes : {"100APPLE", "101CLOUD", "1000", "999z"})
        EXPECT_TRUE(is_bucket_folder_name(yes)) << yes;
    // "100" is one byte too short and "999_ABC" fails on its underscore. The last name ends in an
    // accented letter written as two UTF-8 bytes, which shows that only ASCII letters and digits
    // count.
    for (const char* no : {"100", ".MISC", "999_ABC", "12AB", "", "ABC100", "100APPL\xC3\x89"})
        EXPECT_FALSE(is_bucket_folder_name(no)) << no;
}

// ---- readers ----

class AfcReaders : public ::testing::Test {
  protected:
    void open(json scenario) {
        fake.control().scenario(scenario);
        auto c = AfcConnection::open(fake.api(), kUdid);
        ASSERT_TRUE(c) << c.error().display();
        conn.emplace(std::move(*c));
    }
    // The fake is declared before the connection so that it is destroyed after it; closing the
    // connection still calls into the fake's functions.
    test::FakeImobile fake;
    std::optional<AfcConnection> conn;
};

TEST_F(AfcReaders, FileInformationReadsSizeTimeAndTypeWithTheTimeInNanoseconds) {
    struct Case {
        const char* name;
        json file;  // "path" is added
        AfcFileInfo info;
        // True just for a time above zero and below 10^12 ns. Zero, negative, absent and
        // unreadable times also end as 0 but are not logged.
        bool small_mtime_line = false;
    };
    // Times are divided by 10^9 without rounding, so 1700000000999999999 ns becomes 1700000000 s.
    // A value of 999999999999 would be 999 s, but it lies under the limit of 10^12 and is treated
    // as missing. A missing or unreadable size or time becomes 0 and is no error, and a missing
    // type means the entry does not count as a regular file.
    const std::vector<Case> cases = {
        {"a time of 10^12 ns is 1000 s",
         {{"size", 10}, {"mtime", "1000000000000"}},
         {10, 1000, true}},
        {"the remainder is dropped",
         {{"size", 10}, {"mtime", 1700000000999999999LL}},
         {10, 1700000000, true}},
        {"500 ns is suspiciously small", {{"size", 10}, {"mtime", "500"}}, {10, 0, true}, true},
        {"just below 10^12 too", {{"size", 10}, {"mtime", "999999999999"}}, {10, 0, true}, true},
        {"zero", {{"size", 10}, {"mtime", "0"}}, {10, 0, true}},
        {"negative", {{"size", 10}, {"mtime", "-5"}}, {10, 0, true}},
        {"missing", {{"size", 10}}, {10, 0, true}},
        {"not a number", {{"size", 10}, {"mtime", "soon"}}, {10, 0, true}},
        {"a size with a plus sign", {{"size_text", "+12"}}, {12, 0, true}},
        {"no size", {{"size", nullptr}}, {0, 0, true}},
        {"a size that is no number", {{"size_text", "big"}}, {0, 0, true}},
        {"a link", {{"size", 10}, {"ifmt", "S_IFLNK"}}, {10, 0, false}},
        {"no type", {{"size", 10}, {"ifmt", nullptr}}, {10, 0, false}},
    };
    json files = json::array();
    // The cases share one scenario, so the index in the file name is what ties a case to its file
    // in the loop further down.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        json f = cases[i].file;
        f["path"] = "DCIM/100APPLE/F" + std::to_string(i);
        files.push_back(f);
    }
    open(device_with(files, {{"dirs", {"DCIM/100APPLE/Sub"}}}));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string path = "DCIM/100APPLE/F" + std::to_string(i);
        // A new capture for each case keeps the log line of one small time from being counted for
        // the next case.
        test::LogCapture logs;
        auto info = read_afc_file_info(fake.api(), conn->client(), path);
        ASSERT_TRUE(info) << info.error();
        EXPECT_EQ(*info, cases[i].info);
        auto lines = logs.with_message(
            "afc_get_file_info: st_mtime suspiciously small; treating as missing");
        ASSERT_EQ(lines.size(), cases[i].small_mtime_line ? 1u : 0u);
        if (!lines.empty()) {
            EXPECT_EQ(lines[0].level, log::Level::Debug);
            EXPECT_EQ(*lines[0].field("path"), path);
            // Only the two small-time cases get here, and both give their time as a JSON string.
            // With a number in its place, get<std::string>() would throw.
            EXPECT_EQ(*lines[0].field("mtime_ns"), cases[i].file["mtime"].get<std::string>());
        }
    }
    // A folder has a size but is no regular file.
    auto folder = read_afc_file_info(fake.api(), conn->client(), "DCIM/100APPLE/Sub");
    ASSERT_TRUE(folder);
    EXPECT_GT(folder->size, 0);
    EXPECT_FALSE(folder->is_regular_file);
}

TEST_F(AfcReaders, FileInformationFailuresAnswerTheirCodes) {
    // A code from the library is passed on as it is, here 9. The entry with info_null and the path
    // that is not in the scenario both answer 8.
    open(device_with({{{"path", "DCIM/100APPLE/A"}, {"info_rc", 9}},
                      {{"path", "DCIM/100APPLE/B"}, {"info_null", true}}}));
    EXPECT_EQ(read_afc_file_info(fake.api(), conn->client(), "DCIM/100APPLE/A").error(), 9);
    EXPECT_EQ(read_afc_file_info(fake.api(), conn->client(), "DCIM/100APPLE/B").error(), 8);
    EXPECT_EQ(read_afc_file_info(fake.api(), conn->client(), "DCIM/nothing").error(), 8);
    const long long calls = fake.control().calls("afc_get_file_info");
    // The explicit length of 8 keeps the NUL and the "B" after it in the string; built from the
    // literal alone it would end at "DCIM/A". A C string could not carry such a path whole, so it
    // is answered with 8 before the library is called.
    EXPECT_EQ(read_afc_file_info(fake.api(), conn->client(), std::string("DCIM/A\0B", 8)).error(),
              8);
    EXPECT_EQ(fake.control().calls("afc_get_file_info"), calls);  // never reached the library
    // Compares the lists handed out with the lists given back, over the failing reads above as
    // well as the opening.
    EXPECT_EQ(fake.control().released("afc_list"), fake.control().opened("afc_list"));
}

TEST_F(AfcReaders, FolderListingsLeaveOutDotEntriesAndAnswerCodesUnchanged) {
    open(device_with({{{"path", "DCIM/100APPLE/A.JPG"}}, {{"path", "DCIM/100APPLE/B.JPG"}}},
                     {{"read_dir_rc", {{"DCIM/101APPLE", 10}}}}));
    EXPECT_EQ(afc_list_directory(fake.api(), conn->client(), "DCIM/100APPLE").value(),
              (std::vector<std::string>{"A.JPG", "B.JPG"}));
    // The code 10 has to reach the caller unchanged, because the camera-roll listing decides by
    // the code whether to skip a folder, to fail, or to report a lost device.
    EXPECT_EQ(afc_list_directory(fake.api(), conn->client(), "DCIM/101APPLE").error(), 10);
    EXPECT_EQ(afc_list_directory(fake.api(), conn->client(), "Nowhere").error(), 8);
    const long long calls = fake.control().calls("afc_read_directory");
    // As with file information, a path with a NUL inside answers 8 like a folder that is not
    // there, and the call count below stays the same.
    EXPECT_EQ(afc_list_directory(fake.api(), conn->client(), std::string("DC\0IM", 5)).error(), 8);
    EXPECT_EQ(fake.control().calls("afc_read_directory"), calls);
    EXPECT_EQ(fake.control().released("afc_list"), fake.control().opened("afc_list"));
}

// ---- connection ----

TEST(AfcConnection, OpensInOrderClosesInReverseAndFailsWithEachStepsText) {
    struct Case {
        const char* name;
        json device;
        std::string error;  // empty: opens
    };
    // The failures come in the order of the opening steps: finding the device, the handshake,
    // starting the service, creating the client. The later the step, the more handles are already
    // open and have to be given back. Both handshake codes get a text that tells the user what to
    // do, while the other codes are named with their call.
    const std::vector<Case> cases = {
        {"opens", {{"udid", kUdid}}, ""},
        {"unknown device", {{"udid", "other"}}, "idevice_new returned -3"},
        {"locked",
         {{"udid", kUdid}, {"handshake_rc", -17}},
         "device is locked — unlock iPhone to continue"},
        {"needs trust",
         {{"udid", kUdid}, {"handshake_rc", -20}, {"handshake_client_on_error", true}},
         "device requires trust on iPhone (lockdownd rc=-20)"},
        {"no service",
         {{"udid", kUdid}, {"start_service_rc", -5}},
         "lockdownd_start_service(com.apple.afc) returned -5"},
        {"no AFC client", {{"udid", kUdid}, {"afc_client_rc", 4}}, "afc_client_new returned 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeImobile fake;
        fake.control().scenario({{"devices", {c.device}}});
        {
            // The connection lives in a block of its own, so that it is closed before the handles
            // are counted; an open connection still holds its handles.
            auto conn = AfcConnection::open(fake.api(), kUdid);
            if (c.error.empty()) {
                ASSERT_TRUE(conn) << conn.error().display();
                EXPECT_NE(conn->client(), nullptr);
            } else {
                ASSERT_FALSE(conn);
                EXPECT_EQ(conn.error().kind, DeviceError::Kind::Ffi);
                EXPECT_EQ(conn.error().text, c.error);
            }
        }
        EXPECT_EQ(fake.control().open_handles(), 0) << fake.control().call_log();
    }
    test::FakeImobile fake;
    fake.control().scenario({{"devices", {{{"udid", kUdid}}}}});
    { auto conn = AfcConnection::open(fake.api(), kUdid); }
    // The block above opens and closes at once, so the log holds one full round. Handles are freed
    // in the reverse of their making, as a later one is built on the earlier ones: the AFC client
    // goes first and the device last. The service descriptor is kept until the client is gone.
    EXPECT_EQ(fake.control().call_log(), "idevice_new " + std::string(kUdid) +
                                             "\n"
                                             "lockdownd_client_new_with_handshake Kestrovan\n"
                                             "lockdownd_start_service com.apple.afc\n"
                                             "afc_client_new\n"
                                             "afc_client_free\n"
                                             "lockdownd_service_descriptor_free\n"
                                             "lockdownd_client_free\n"
                                             "idevice_free\n");
    // The length of 4 keeps the NUL, which stands at position 2 counted from zero, behind "ab".
    auto bad = AfcConnection::open(fake.api(), std::string("ab\0c", 4));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "udid CString: nul byte found in provided data at position: 2");
}

// ---- camera-roll listing ----

struct Listing {
    DeviceResult<std::vector<RemoteAsset>> assets;
    std::vector<ScanProgress> reports;
};

// Runs one listing and keeps the progress reports in the order they came, so that tests can
// compare the whole sequence and not just its end.
Listing enumerate(test::FakeImobile& fake, std::stop_token token = {}) {
    Listing out{std::vector<RemoteAsset>{}, {}};
    out.assets = imobile_enumerate_dcim(fake.api(), kUdid, token,
                                        [&](const ScanProgress& p) { out.reports.push_back(p); });
    return out;
}

// Builds an expected entry the way the listing does: remote_path is the full path from DCIM down,
// while relative_path holds the bucket folder alone.
RemoteAsset asset(std::string bucket, std::string name, std::int64_t bytes, std::int64_t mtime,
                  MediaType type) {
    RemoteAsset a;
    a.remote_path = "DCIM/" + bucket + "/" + name;
    a.filename = name;
    a.bytes = bytes;
    a.modified_at = mtime;
    a.media_type = type;
    a.relative_path = bucket;
    return a;
}

TEST(ImobileEnumerateDcim, ReadsOnlyBucketFoldersAndOnlyNonEmptyRegularFiles) {
    test::FakeImobile fake;
    // Besides good files, the scenario has one example for each reason to leave something out: an
    // empty file, a file whose information cannot be read, a link, a subfolder, a bucket that
    // cannot be listed, and three folders whose names are no bucket names. None of these may fail
    // the listing or hide the files after it.
    fake.control().scenario(device_with(
        {
            {{"path", "DCIM/100APPLE/IMG_0001.HEIC"},
             {"content", "0123456789"},
             {"mtime", "1700000000000000000"}},
            {{"path", "DCIM/100APPLE/IMG_0002.MOV"}, {"content", "movie"}},
            {{"path", "DCIM/100APPLE/EMPTY.JPG"}, {"content", ""}},
            {{"path", "DCIM/100APPLE/BROKEN.JPG"}, {"content", "x"}, {"info_rc", 8}},
            {{"path", "DCIM/100APPLE/NOTES.XYZ"}, {"content", "notes"}},
            {{"path", "DCIM/100APPLE/LINK.JPG"}, {"content", "x"}, {"ifmt", "S_IFLNK"}},
            {{"path", "DCIM/101APPLE/IMG_0100.JPG"}, {"content", "never read"}},
            {{"path", "DCIM/.MISC/Info.plist"}, {"content", "x"}},
            {{"path", "DCIM/100/IMG.JPG"}, {"content", "x"}},
            {{"path", "DCIM/999_ABC/IMG.JPG"}, {"content", "x"}},
            {{"path", "DCIM/102APPLE/IMG_0200.PNG"}, {"content", "png"}},
        },
        {{"dirs", {"DCIM/100APPLE/Sub"}}, {"read_dir_rc", {{"DCIM/101APPLE", 10}}}}));
    test::LogCapture logs;
    Listing l = enumerate(fake);
    ASSERT_TRUE(l.assets) << l.assets.error().display();
    // A file of unknown type is kept as Unknown and not dropped, and a file without a time gets 0.
    // Sizes come from the length of the content, so "movie" gives 5.
    EXPECT_EQ(*l.assets, (std::vector<RemoteAsset>{
                             asset("100APPLE", "IMG_0001.HEIC", 10, 1700000000, MediaType::Photo),
                             asset("100APPLE", "IMG_0002.MOV", 5, 0, MediaType::Video),
                             asset("100APPLE", "NOTES.XYZ", 5, 0, MediaType::Unknown),
                             asset("102APPLE", "IMG_0200.PNG", 3, 0, MediaType::Photo),
                         }));

    std::vector<std::string> skipped;
    for (const auto& e : logs.with_message("skipping non-bucket DCIM entry")) {
        EXPECT_EQ(e.level, log::Level::Debug);
        skipped.push_back(*e.field("name"));
    }
    // The names fail for different reasons: a leading dot, too few characters, and an underscore.
    EXPECT_EQ(skipped, (std::vector<std::string>{".MISC", "100", "999_ABC"}));
    auto bucket = logs.with_message("afc_read_directory failed for bucket; skipping");
    ASSERT_EQ(bucket.size(), 1u);
    EXPECT_EQ(bucket[0].level, log::Level::Warn);
    EXPECT_EQ(*bucket[0].field("bucket"), "101APPLE");
    EXPECT_EQ(*bucket[0].field("rc"), "10");
    auto info = logs.with_message("afc_get_file_info failed; skipping");
    ASSERT_EQ(info.size(), 1u);  // the empty file, the folder and the link go silently
    EXPECT_EQ(*info[0].field("path"), "DCIM/100APPLE/BROKEN.JPG");
    EXPECT_EQ(*info[0].field("rc"), "8");

    // After 100APPLE, after 102APPLE (the failed bucket reports nothing), at the end.
    const ScanProgress first{1, 1, 1, 20, 3};
    const ScanProgress last{2, 1, 1, 23, 4};
    EXPECT_EQ(l.reports, (std::vector<ScanProgress>{first, last, last}));
    // Only the three bucket folders were listed, one level deep.
    EXPECT_EQ(fake.control().calls("afc_read_directory"), 4);
    EXPECT_EQ(fake.control().open_handles(), 0) << fake.control().call_log();
}

TEST(ImobileEnumerateDcim, AMissingDcimIsAnEmptyListWithoutProgress) {
    test::FakeImobile fake;
    // With no files in the scenario there is no DCIM folder either. That is taken as a phone
    // without pictures, and so as a success.
    fake.control().scenario(device_with(json::array()));
    Listing l = enumerate(fake);
    ASSERT_TRUE(l.assets);
    EXPECT_TRUE(l.assets->empty());
    EXPECT_TRUE(l.reports.empty());
    EXPECT_EQ(fake.control().open_handles(), 0);
}

TEST(ImobileEnumerateDcim, ADcimListingErrorOtherThanNotFoundFailsTheListing) {
    test::FakeImobile fake;
    // The same code 10 on a single bucket just skips that bucket, as tested above. On DCIM itself
    // nothing is left to list, and an empty answer would wrongly say that the phone has no
    // pictures.
    fake.control().scenario(device_with(json::array(), {{"read_dir_rc", {{"DCIM", 10}}}}));
    Listing l = enumerate(fake);
    ASSERT_FALSE(l.assets);
    EXPECT_EQ(l.assets.error().display(),
              "libimobiledevice ffi error: afc_read_directory(DCIM) returned 10");
    EXPECT_EQ(fake.control().open_handles(), 0);
}

// Code 30 is the library's own word for a broken stream: what was not read
// yet cannot be told from files the phone does not have, so the listing
// fails as a lost device instead of answering fewer files.
TEST(ImobileEnumerateDcim, ALostConnectionInABucketOrAFileFailsTheListingAsALostDevice) {
    struct Case {
        const char* name;
        json files;
        json extra;
        std::string error;
    };
    // The same steps with the codes 10 and 8 lead to a skipped bucket or file in the first listing
    // test; 30 must end the whole listing. In the second case B.JPG could still be read, but a
    // list holding just that file would pass for a complete one.
    const std::vector<Case> cases = {
        {"bucket",
         {{{"path", "DCIM/100APPLE/A.JPG"}, {"content", "a"}}},
         {{"read_dir_rc", {{"DCIM/100APPLE", 30}}}},
         "device disconnected: afc_read_directory(DCIM/100APPLE) returned 30"},
        {"file",
         {{{"path", "DCIM/100APPLE/A.JPG"}, {"content", "a"}, {"info_rc", 30}},
          {{"path", "DCIM/100APPLE/B.JPG"}, {"content", "b"}}},
         json::object(),
         "device disconnected: afc_get_file_info(DCIM/100APPLE/A.JPG) returned 30"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeImobile fake;
        fake.control().scenario(device_with(c.files, c.extra));
        Listing l = enumerate(fake);
        ASSERT_FALSE(l.assets);
        EXPECT_TRUE(l.assets.error().is(DeviceError::Kind::DeviceGone));
        EXPECT_EQ(l.assets.error().display(), c.error);
        EXPECT_EQ(fake.control().open_handles(), 0);
    }
}

// Makes n photos of two bytes in a single bucket, so the expected totals follow from n: 32 files
// give 32 photos and 64 bytes.
json bucket_of(std::size_t n) {
    json files = json::array();
    for (std::size_t i = 0; i < n; ++i)
        files.push_back(
            {{"path", fmt::format("DCIM/100APPLE/IMG_{:04}.JPG", i)}, {"content", "ab"}});
    return files;
}

TEST(ImobileEnumerateDcim, ThirtyTwoFilesReportAfterTheLastFileAfterTheBucketAndAtTheEnd) {
    test::FakeImobile fake;
    fake.control().scenario(device_with(bucket_of(32)));
    Listing l = enumerate(fake);
    ASSERT_TRUE(l.assets);
    // Progress is reported after every 32nd file, after a bucket and at the end. With exactly 32
    // files these three moments fall on the same totals, and the three reports are equal. They are
    // not merged into one.
    const ScanProgress p{32, 0, 0, 64, 32};
    EXPECT_EQ(l.reports, (std::vector<ScanProgress>{p, p, p}));
}

TEST(ImobileEnumerateDcim, TheTokenIsLookedAtOnlyBeforeEverySixtyFourthFileOfABucket) {
    test::FakeImobile fake;
    // 65 is the smallest number of files for which a second check of the token takes place within
    // the bucket; the first is before file 1.
    fake.control().scenario(device_with(bucket_of(65)));
    std::stop_source source;
    // Fired while the second file is read: the check before the 65th file
    // is the next one.
    fake.control().on_call([&](const std::string& call, const std::string&, unsigned long long n) {
        // The number handed to the hook counts from zero, so 1 is the second file.
        if (call == "afc_get_file_info" && n == 1) source.request_stop();
    });
    Listing l = enumerate(fake, source.get_token());
    ASSERT_FALSE(l.assets);
    EXPECT_EQ(l.assets.error().kind, DeviceError::Kind::Cancelled);
    // Files 3 to 64 are still read after the stop was requested, and the 65th is not. Checking
    // more or less often would change this number.
    EXPECT_EQ(fake.control().calls("afc_get_file_info"), 64);
    // The reports for the end of the bucket and of the listing are missing, as a cancelled listing
    // reaches neither.
    EXPECT_EQ(l.reports.size(), 2u);  // after the 32nd and the 64th file
    EXPECT_EQ(fake.control().open_handles(), 0);
}

TEST(ImobileEnumerateDcim, AnAlreadyCancelledTokenOpensNothing) {
    test::FakeImobile fake;
    fake.control().scenario(device_with(bucket_of(1)));
    std::stop_source source;
    source.request_stop();
    Listing l = enumerate(fake, source.get_token());
    ASSERT_FALSE(l.assets);
    EXPECT_EQ(l.assets.error().kind, DeviceError::Kind::Cancelled);
    // The token is also checked before connecting, so a cancelled listing does not touch the
    // phone.
    EXPECT_EQ(fake.control().calls("idevice_new"), 0);
}

// ---- single-file download ----

struct Download {
    // The result of one copy. The pairs in reports are the bytes copied so far and the total, in
    // the order they were reported.
    DeviceResult<std::uint64_t> bytes;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
};

// Calls the download without its two optional last arguments, the hash output and the size known
// from a listing. Tests that need those call imobile_download_file directly.
Download download(test::FakeImobile& fake, const std::string& remote, const fs::path& local,
                  std::stop_token token = {}) {
    Download d{0, {}};
    d.bytes = imobile_download_file(
        fake.api(), kUdid, remote, local,
        [&](std::uint64_t b, std::uint64_t t) { d.reports.emplace_back(b, t); }, token);
    return d;
}

const char* kRemote = "DCIM/100APPLE/IMG_0001.MOV";

TEST(ImobileDownloadFile, CopiesInOneMebibyteReadsAndReportsAfterEveryRead) {
    test::FakeImobile fake;
    // Two and a half MiB make the last read with data a short one: 1 MiB, 1 MiB, 512 KiB, and then
    // an empty read that marks the end of the file.
    const std::size_t size = 2 * MiB + 512 * 1024;
    fake.control().scenario(device_with({{{"path", kRemote}, {"fill", size}}}));
    test::TempDir dest;
    // Neither folder exists yet; the download has to create both.
    const fs::path local = dest / "nested/deeper/IMG_0001.MOV";
    Download d = download(fake, kRemote, local);
    ASSERT_TRUE(d.bytes) << d.bytes.error().display();
    EXPECT_EQ(*d.bytes, size);
    EXPECT_EQ(test::read_file(local), fake_fill_content(kRemote, size));
    EXPECT_FALSE(fs::exists(part_path(local)));
    using P = std::pair<std::uint64_t, std::uint64_t>;
    // The first report, with 0 bytes, comes before any data and tells the total. The three reads
    // with data add one each, and the empty read at the end adds none.
    EXPECT_EQ(d.reports, (std::vector<P>{{0, size}, {MiB, size}, {2 * MiB, size}, {size, size}}));
    EXPECT_NE(fake.control().call_log().find("afc_file_open DCIM/100APPLE/IMG_0001.MOV\n"),
              std::string::npos);
    EXPECT_EQ(fake.control().calls("afc_file_read"), 4);  // three with data, one at the end
    const std::string log_text = fake.control().call_log();
    std::size_t reads = 0;
    // The search starts again one character after the last match, otherwise it would find the same
    // line forever. Counting the lines with 1048576 shows that a full MiB is asked for each time,
    // even when just half of one is left.
    for (std::size_t p = 0; (p = log_text.find("afc_file_read 1048576\n", p)) != std::string::npos;
         ++p)
        ++reads;
    EXPECT_EQ(reads, 4u);
    EXPECT_EQ(fake.control().open_handles(), 0) << log_text;
}

// The copy hashes what passes through its buffer, so the transfer need not
// read the file again: the same text as hashing the file written.
TEST(ImobileDownloadFile, TheBytesAreHashedOnTheirWayThroughTheBuffer) {
    test::FakeImobile fake;
    // The 17 extra bytes fill a small part of the buffer on the last read. The hash may take in
    // those 17 alone and not what the read before left behind them.
    const std::size_t size = 3 * MiB + 17;
    fake.control().scenario(device_with({{{"path", kRemote}, {"fill", size}}}));
    test::TempDir dest;
    const fs::path local = dest / "IMG_0001.MOV";
    std::string hash;
    auto r = imobile_download_file(fake.api(), kUdid, kRemote, local, {}, {}, &hash);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(hash, *hash_file_blake3(local));
}

TEST(ImobileDownloadFile, AZeroByteFileBecomesAnEmptyFileWithOneReport) {
    test::FakeImobile fake;
    fake.control().scenario(device_with({{{"path", kRemote}, {"content", ""}}}));
    test::TempDir dest;
    Download d = download(fake, kRemote, dest / "EMPTY.MOV");
    ASSERT_TRUE(d.bytes);
    EXPECT_EQ(*d.bytes, 0u);
    EXPECT_EQ(test::read_file(dest / "EMPTY.MOV"), "");
    using P = std::pair<std::uint64_t, std::uint64_t>;
    // The single report is the opening one. The first read already finds the end of the file, so
    // no other follows.
    EXPECT_EQ(d.reports, (std::vector<P>{{0, 0}}));
}

TEST(ImobileDownloadFile, AFileWhoseSizeCannotBeReadIsStillCopiedWithTotalZero) {
    test::FakeImobile fake;
    // Failing information does not stop the copy; it merely leaves the size unknown. The copy then
    // runs until an empty read, with no length to compare against.
    fake.control().scenario(device_with({{{"path", kRemote}, {"fill", 1500000}, {"info_rc", 8}}}));
    test::TempDir dest;
    Download d = download(fake, kRemote, dest / "A.MOV");
    ASSERT_TRUE(d.bytes);
    EXPECT_EQ(*d.bytes, 1500000u);
    EXPECT_EQ(test::read_file(dest / "A.MOV"), fake_fill_content(kRemote, 1500000));
    // The three reports are at 0, at 1048576 and at 1500000 bytes. Because the total can be 0
    // while bytes are coming in, whoever shows progress must not divide by it unchecked.
    ASSERT_EQ(d.reports.size(), 3u);
    for (const auto& r : d.reports) EXPECT_EQ(r.second, 0u);
}

TEST(ImobileDownloadFile, ThePartFileIsNewAndPrivateAndTheTargetIsReplacedOnlyByTheFinalRename) {
    test::FakeImobile fake;
    const std::size_t size = 2 * MiB + 7;
    fake.control().scenario(device_with({{{"path", kRemote}, {"fill", size}}}));
    test::TempDir dest;
    const fs::path local = dest / "IMG_0001.MOV";
    const fs::path part = part_path(local);
    EXPECT_EQ(part.filename(), "IMG_0001.MOV.part");
    test::write_file(local, "the old file");
    // A stale part file that is a link: removing it must not touch what it
    // points to, and nothing may be written through it.
    test::write_file(dest / "victim", "keep me");
    fs::create_symlink(dest / "victim", part);
    struct Seen {
        std::string target;
        bool part_is_regular;
        unsigned mode;
    };
    std::vector<Seen> seen;
    // The hook runs inside the library's read call, while the copy is under way, and so sees what
    // another program would see on the disk at that moment.
    fake.control().on_call([&](const std::string& call, const std::string&, unsigned long long) {
        if (call != "afc_file_read") return;
        struct stat st {};
        // lstat looks at the entry itself. A plain stat would follow a leftover link to "victim",
        // find a regular file there and hide the very mistake this test looks for.
        const bool regular = ::lstat(part.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        seen.push_back({test::read_file(local), regular, static_cast<unsigned>(st.st_mode & 0777)});
    });
    Download d = download(fake, kRemote, local);
    ASSERT_TRUE(d.bytes) << d.bytes.error().display();
    // Four reads: 1 MiB, 1 MiB, 7 bytes and the empty one. The last sample is taken when the data
    // is complete, and even then the target must still hold the old text.
    ASSERT_EQ(seen.size(), 4u);
    for (const auto& s : seen) {
        EXPECT_EQ(s.target, "the old file");  // untouched until after the last read
        EXPECT_TRUE(s.part_is_regular);
        // Readable and writable by the owner alone, from the first read on, so that other users
        // cannot open a half-copied picture.
        EXPECT_EQ(s.mode, 0600u);
    }
    EXPECT_EQ(test::read_file(local), fake_fill_content(kRemote, size));
    EXPECT_EQ(test::read_file(dest / "victim"), "keep me");
    // symlink_status does not follow links, so a leftover link would be noticed even if its target
    // were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
}

TEST(ImobileDownloadFile, AReadFailureMidFileIsALostDeviceAndLeavesNoPartAndTheOldFile) {
    test::FakeImobile fake;
    // The first 3 MiB arrive, and 3 * 1048576 = 3145728 is the count named in the error text. A
    // read that breaks off is reported as a lost device even with code 10, which for a bucket
    // folder just means skipping it.
    fake.control().scenario(device_with({{{"path", kRemote},
                                          {"fill", 5 * MiB},
                                          {"read_fail_after", 3 * MiB},
                                          {"read_fail_rc", 10}}}));
    test::TempDir dest;
    const fs::path local = dest / "IMG_0001.MOV";
    test::write_file(local, "the old file");
    Download d = download(fake, kRemote, local);
    ASSERT_FALSE(d.bytes);
    EXPECT_EQ(d.bytes.error().kind, DeviceError::Kind::DeviceGone);
    EXPECT_EQ(d.bytes.error().text, "afc_file_read returned 10 after 3145728 bytes");
    EXPECT_FALSE(fs::exists(part_path(local)));
    EXPECT_EQ(test::read_file(local), "the old file");
    EXPECT_EQ(fake.control().open_handles(), 0) << fake.control().call_log();
}

// The phone rewrote the file while it was read (its size or its time as AFC
// gives them changed): the copy fails and nothing takes the target's name.
TEST(ImobileDownloadFile, AFileChangedOnTheDeviceDuringItsCopyFailsAndLeavesNoPartAndTheOldFile) {
    struct Case {
        const char* what;
        json changed;
    };
    // One case changes the time alone, the other the size alone, so neither comparison can stand
    // in for the other. In the first the bytes are even the same, since the fill depends on path
    // and size; the new time is the only sign.
    const std::vector<Case> cases = {
        {"rewritten with a new time",
         {{"path", kRemote}, {"fill", 3 * MiB}, {"mtime", "1715000999000000000"}}},
        {"grown", {{"path", kRemote}, {"fill", 4 * MiB}, {"mtime", "1715000000000000000"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::FakeImobile fake;
        fake.control().scenario(
            device_with({{{"path", kRemote}, {"fill", 3 * MiB}, {"mtime", "1715000000000000000"}}}));
        test::TempDir dest;
        const fs::path local = dest / "IMG_0001.MOV";
        test::write_file(local, "the old file");
        bool changed = false;
        fake.control().on_call([&](const std::string& call, const std::string&,
                                   unsigned long long offset) {
            // The switch happens once, at the third read of the copy. By then the file has been
            // opened and its first information read, so the change can show only in what is read
            // after this point.
            if (call != "afc_file_read" || offset != 2 * MiB || changed) return;
            changed = true;
            fake.control().scenario(device_with({c.changed}));
        });
        Download d = download(fake, kRemote, local);
        // Makes sure that the hook did run; without the switch, a failure of the download would
        // prove nothing about changed files.
        ASSERT_TRUE(changed);
        ASSERT_FALSE(d.bytes);
        EXPECT_EQ(d.bytes.error().display(),
                  "io: DCIM/100APPLE/IMG_0001.MOV changed on the device while it was copied; it is "
                  "copied again next time");
        EXPECT_EQ(test::read_file(local), "the old file");
        EXPECT_FALSE(fs::exists(fs::symlink_status(part_path(local))));
    }
}

// A phone that gives a file with another length than its size (from the
// listing, or at the opening) has given no copy of it: the download fails as
// a file changed on the device, and the target keeps what it held.
TEST(ImobileDownloadFile, ALengthOtherThanTheFilesSizeFailsAndLeavesNoPartAndTheOldFile) {
    struct Case {
        const char* what;
        const char* size_text;
        std::optional<std::uint64_t> listed;
        // Separates the two checks: 1 when the size read from the phone matches but the content
        // does not, 0 when the two sizes already differ and no data needs to be fetched.
        int opens;  // a size that differs from the listing's is caught before the opening
    };
    // The content is ten bytes long in each case. The first two cases give a wrong size on the
    // phone, 20 or 5, and that comes out during the copy. In the last two the phone says 10, which
    // is right, but the listing had said 20 or 5.
    const std::vector<Case> cases = {
        {"ended before its size", "20", std::nullopt, 1},
        {"longer than its size", "5", std::nullopt, 1},
        {"ended before its listed size", "10", 20u, 0},
        {"sized otherwise than listed", "10", 5u, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::FakeImobile fake;
        fake.control().scenario(
            device_with({{{"path", kRemote}, {"content", "0123456789"}, {"size", c.size_text}}}));
        test::TempDir dest;
        const fs::path local = dest / "IMG_0001.MOV";
        test::write_file(local, "the old file");
        // The last argument is the size from the listing. With nullopt there is just the size read
        // when opening to compare the content with.
        auto r = imobile_download_file(fake.api(), kUdid, kRemote, local, {}, {}, nullptr, c.listed);
        ASSERT_FALSE(r) << *r;
        EXPECT_EQ(r.error().display(),
                  "io: DCIM/100APPLE/IMG_0001.MOV changed on the device while it was copied; it is "
                  "copied again next time");
        EXPECT_EQ(test::read_file(local), "the old file");
        EXPECT_FALSE(fs::exists(fs::symlink_status(part_path(local))));
        EXPECT_EQ(fake.control().calls("afc_file_open"), c.opens);
        EXPECT_EQ(fake.control().open_handles(), 0) << fake.control().call_log();
    }
}

// The listing's size and the size at the opening agree with what is read.
TEST(ImobileDownloadFile, AFileReadToItsListedSizeIsCopied) {
    test::FakeImobile fake;
    // One byte more than a full read forces a second one, so the sizes have to be compared with
    // the sum of the reads and not with a single one.
    fake.control().scenario(device_with({{{"path", kRemote}, {"fill", MiB + 1}}}));
    test::TempDir dest;
    auto r = imobile_download_file(fake.api(), kUdid, kRemote, dest / "A.MOV", {}, {}, nullptr,
                                   MiB + 1);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, MiB + 1);
    EXPECT_EQ(test::read_file(dest / "A.MOV"), fake_fill_content(kRemote, MiB + 1));
}

TEST(ImobileDownloadFile, CancellationDuringTheReadsStopsBeforeTheNextReadAndLeavesNoPart) {
    test::FakeImobile fake;
    fake.control().scenario(device_with({{{"path", kRemote}, {"fill", 4 * MiB}}}));
    test::TempDir dest;
    const fs::path local = dest / "IMG_0001.MOV";
    std::stop_source source;
    fake.control().on_call(
        [&](const std::string& call, const std::string&, unsigned long long offset) {
            // The request comes during the second read, which begins at 1 MiB. That read still
            // finishes, and the token is checked before the third, which gives the two calls
            // expected below.
            if (call == "afc_file_read" && offset == MiB) source.request_stop();
        });
    Download d = download(fake, kRemote, local, source.get_token());
    ASSERT_FALSE(d.bytes);
    EXPECT_EQ(d.bytes.error().kind, DeviceError::Kind::Cancelled);
    EXPECT_EQ(fake.control().calls("afc_file_read"), 2);
    EXPECT_FALSE(fs::exists(part_path(local)));
    // There was no older file at the target, so a cancelled copy must leave none, not even a
    // partial one.
    EXPECT_FALSE(fs::exists(local));
    EXPECT_EQ(fake.control().open_handles(), 0) << fake.control().call_log();
}

TEST(ImobileDownloadFile, OpeningAndLocalFailuresHaveTheirTextsAndLeaveNothingBehind) {
    test::FakeImobile fake;
    fake.control().scenario(
        device_with({{{"path", kRemote}, {"content", "data"}},
                     {{"path", "DCIM/100APPLE/LOCKED.MOV"}, {"content", "x"}, {"open_rc", 8}}}));
    test::TempDir dest;
    {
        SCOPED_TRACE("the device file cannot be opened");
        // The missing report further down shows that the opening one, with 0 bytes, is sent after
        // the phone's file is open and not before.
        Download d = download(fake, "DCIM/100APPLE/LOCKED.MOV", dest / "L.MOV");
        ASSERT_FALSE(d.bytes);
        EXPECT_EQ(d.bytes.error().display(),
                  "libimobiledevice ffi error: afc_file_open(DCIM/100APPLE/LOCKED.MOV) returned 8");
        EXPECT_FALSE(fs::exists(dest / "L.MOV.part"));
        EXPECT_TRUE(d.reports.empty());
    }
    {
        SCOPED_TRACE("a remote path with an embedded NUL");
        // Eight bytes with the NUL at position 6, counted from zero, right behind "DCIM/A".
        Download d = download(fake, std::string("DCIM/A\0B", 8), dest / "N.MOV");
        ASSERT_FALSE(d.bytes);
        EXPECT_EQ(d.bytes.error().text,
                  "remote path CString: nul byte found in provided data at position: 6");
    }
    {
        SCOPED_TRACE("the local folder cannot be made: a file is in the way");
        // A plain file stands where a folder is needed, so creating "blocker/sub" fails with
        // ENOTDIR.
        test::write_file(dest / "blocker", "x");
        Download d = download(fake, kRemote, dest / "blocker/sub/A.MOV");
        ASSERT_FALSE(d.bytes);
        EXPECT_EQ(d.bytes.error().kind, DeviceError::Kind::Io);
        EXPECT_EQ(d.bytes.error().io.code, ENOTDIR);
    }
    {
        SCOPED_TRACE("the rename fails: a folder is at the local path");
        // A folder that is not empty cannot be replaced by renaming a file onto it. The copy
        // itself succeeds here and only its last step fails, so the finished part file has to be
        // removed at that late point too.
        fs::create_directories(dest / "IS_A_DIR.MOV/inside");
        Download d = download(fake, kRemote, dest / "IS_A_DIR.MOV");
        ASSERT_FALSE(d.bytes);
        EXPECT_EQ(d.bytes.error().kind, DeviceError::Kind::Io);
        // The test does not pin the code to one value, only that there is one. The message must
        // name the target path in brackets, so that the user can tell which place is blocked.
        EXPECT_NE(d.bytes.error().io.code, 0);
        EXPECT_NE(d.bytes.error().io.message.find("(" + (dest / "IS_A_DIR.MOV").string() + ")"),
                  std::string::npos)
            << d.bytes.error().io.message;
        EXPECT_FALSE(fs::exists(dest / "IS_A_DIR.MOV.part"));
        EXPECT_TRUE(fs::exists(dest / "IS_A_DIR.MOV/inside"));
    }
    EXPECT_EQ(fake.control().open_handles(), 0) << fake.control().call_log();
}

TEST(ImobileConcurrency, ListingsAndDownloadsOnSeveralThreadsAtOnceEachReleaseWhatTheyOpened) {
    test::FakeImobile fake;
    fake.control().scenario({{"devices",
                              {{{"udid", kUdid},
                                {"name", "A"},
                                {"files",
                                 {{{"path", kRemote}, {"fill", MiB + 17}},
                                  {{"path", "DCIM/100APPLE/B.JPG"}, {"content", "b"}}}}}}}});
    test::TempDir dest;
    // Failures are counted here and checked after the join, because a failing ASSERT inside a
    // thread's function would return from that function alone and not end the test.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                if (!imobile_list_devices(fake.api())) ++failures;
                if (!imobile_enumerate_dcim(fake.api(), kUdid, {}, {})) ++failures;
                // Thread and round make the name unique. Two copies with the same target would
                // also share its part file and get in each other's way.
                const fs::path local = dest / fmt::format("{}-{}.MOV", t, i);
                auto got = imobile_download_file(fake.api(), kUdid, kRemote, local, {}, {});
                if (!got || *got != MiB + 17) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // 4 threads, 10 rounds and 3 operations a round, each opening the device once, make 120
    // openings. The listing of the devices connects too, to learn more about the phone than its
    // udid.
    EXPECT_EQ(fake.control().calls("idevice_new"), 4 * 10 * 3);
    EXPECT_EQ(fake.control().open_handles(), 0);
    // One for each of the 10 rounds on each of the 4 threads; a different count would mean memory
    // kept or given back twice.
    EXPECT_EQ(test::counted_frees(), 40);
    EXPECT_EQ(test::read_file(dest / "3-9.MOV"), fake_fill_content(kRemote, MiB + 17));
}

}  // namespace
}  // namespace kv::imobile
