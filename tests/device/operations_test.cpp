/*
 * Drives DeviceService through downloads, camera folder listings, streaming transfers and storage
 * queries against a scripted backend, a fake clock and a recording event sink. The tests script
 * the backend first, then make one service call and compare the answer, the recorded events and
 * the exact log lines. Hooks in the backend run in the middle of a call, which is how a cancel can
 * arrive during an operation without a second thread. The throttle that thins out download
 * progress is tested on its own first, because the download test relies on its rules.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "device/helpers.h"
#include "device/service.h"
#include "mock/device/fake_backend.h"
#include "mock/device/recording_sinks.h"
#include "support/support.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// The "vol:" prefix marks a storage device, in keeping with the backend name "storage" in the
// fixture below.
const std::string kId = "vol:00001A2B";
const std::string kRemote = "DCIM/100CAM/IMG_0001.JPG";

// One call to the throttle. Steps of a case share one clock, so their advances add up: 0, 50, 49
// and 1 ms put the fourth report at 100 ms.
struct ThrottleStep {
    std::chrono::milliseconds advance;  // clock movement before the report
    std::uint64_t bytes;
    std::uint64_t total;
    // Whether this report must reach the sink.
    bool sent;
};

struct ThrottleCase {
    std::string title;
    std::vector<ThrottleStep> steps;
};

TEST(DownloadProgressThrottle,
     ReportsAtMostEveryHundredMillisecondsOnChangeAndAlwaysTheFinalBlock) {
    // A report goes out when its count differs from the last one sent and 100 ms have passed since
    // then, or when it is final, meaning a non-zero total that bytes has reached or passed. Before
    // anything is sent the last count is 0 and no waiting time applies, so 0/1000 is held back but
    // 300/1000 goes out at 0 ms. The limit is inclusive: 99 ms after the last report is too early,
    // 100 ms is enough. With a total of 0 no report is final, or each one would be.
    const std::vector<ThrottleCase> cases = {
        {"the opening report is held back, the first move and the final block go out",
         {{0ms, 0, 1000, false}, {10ms, 400, 1000, true}, {10ms, 1000, 1000, true}}},
        {"the same count 200 ms apart goes out once",
         {{0ms, 300, 1000, true}, {200ms, 300, 1000, false}}},
        {"moves within 100 ms of the last report are held back",
         {{0ms, 100, 1000, true},
          {50ms, 200, 1000, false},
          {49ms, 300, 1000, false},
          {1ms, 400, 1000, true}}},
        {"a final block always goes out, even twice and at once",
         {{0ms, 900, 1000, true}, {1ms, 1000, 1000, true}, {1ms, 1000, 1000, true}}},
        {"more bytes than announced is final", {{0ms, 10, 1000, true}, {1ms, 1200, 1000, true}}},
        {"an unknown size reports by the time rule only",
         {{0ms, 0, 0, false},
          {0ms, 500, 0, true},
          {50ms, 600, 0, false},
          {50ms, 700, 0, true},
          {200ms, 700, 0, false}}},
        {"a clock that went backwards counts as no time",
         {{0ms, 400, 1000, true}, {-50ms, 500, 1000, false}, {150ms, 600, 1000, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // Each case gets its own clock, sink and throttle, because a throttle remembers the count
        // and time of its last report.
        auto clock = std::make_shared<FakeClock>();
        auto sink = std::make_shared<test::RecordingEventSink>();
        DownloadProgressThrottle throttle(clock, sink, kId, kRemote);
        std::vector<DownloadProgress> expected;
        for (const auto& s : c.steps) {
            // The clock has to move first, since the throttle reads the time while it handles the
            // report. In the backwards case the times are 0, -50 and 100 ms: the second report
            // sees no time passed and the third is exactly 100 ms after the first.
            clock->advance(s.advance);
            throttle(s.bytes, s.total);
            if (s.sent) expected.push_back(DownloadProgress{kId, kRemote, s.bytes, s.total});
        }
        // Comparing the whole list catches surplus and misplaced reports as well as missing ones.
        std::vector<DownloadProgress> got;
        for (const auto& call : sink->calls()) got.push_back(call.progress);
        EXPECT_EQ(got, expected);
    }
}

// A service wired to fakes. Members are initialised in the order they are declared, so clock and
// backend must stay above service, which is built from them.
struct ServiceFixture {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<test::FakeBackend> backend = std::make_shared<test::FakeBackend>("storage");
    std::shared_ptr<test::RecordingEventSink> sink = std::make_shared<test::RecordingEventSink>();
    // The sleeper shares the clock with the service, so pauses pass in fake time.
    std::shared_ptr<DeviceService> service =
        std::make_shared<DeviceService>(backend, clock, std::make_shared<FakeSleeper>(clock));
    test::TempDir tmp;

    // The sink is attached after construction and is optional; a download without one is tested
    // below.
    ServiceFixture() { service->set_event_sink(sink); }
};

TEST(DownloadFileDevice, WritesTheFileAndSendsTheThrottledProgress) {
    ServiceFixture f;
    f.backend->set_files({test::fake_device_file(kRemote, std::string(1000, 'x'))});
    // Of these three reports the first shows no movement and is held back, 400 is the first move,
    // and 1000 is final.
    f.backend->set_download_progress({{0, 1000}, {400, 1000}, {1000, 1000}});
    f.backend->on_download_progress([&](std::size_t i) {
        // Steps of 10 ms stay far below the 100 ms limit, so 1000/1000 gets through by being the
        // final block and not by the time rule.
        if (i > 0) f.clock->advance(10ms);
    });
    const auto local = f.tmp / "IMG_0001.JPG";
    test::LogCapture capture;
    auto bytes = f.service->download_file_device(kId, kRemote, local);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, 1000u);
    EXPECT_EQ(test::read_file(local), std::string(1000, 'x'));
    // A finished download leaves its data under the final name, with no ".part" file beside it.
    EXPECT_FALSE(std::filesystem::exists(local.string() + ".part"));
    EXPECT_EQ(f.sink->texts(),
              (Lines{"progress(" + kRemote + ",400/1000)", "progress(" + kRemote + ",1000/1000)"}));
    // The recorded texts leave out the device id, so it is checked separately.
    EXPECT_EQ(f.sink->calls()[0].progress.udid, kId);
    EXPECT_EQ(test::log_lines(capture, test::kServiceTarget),
              (Lines{"INFO download complete udid=" + kId + " remote=" + kRemote +
                     " local=" + local.string() + " bytes=1000"}));
    // The token entry lives as long as the call. One left behind would make a later cancel fire at
    // a download that has ended.
    EXPECT_FALSE(f.service->has_download_token(kId, kRemote));
}

TEST(DownloadFileDevice, WithoutASinkTheDownloadStillCompletes) {
    auto clock = std::make_shared<FakeClock>();
    auto backend = std::make_shared<test::FakeBackend>("storage");
    backend->set_files({test::fake_device_file(kRemote, "abcdef")});
    backend->set_download_progress({{0, 6}, {3, 6}, {6, 6}});
    // No sink is attached, so the scripted progress reports have no receiver and must not disturb
    // the download.
    DeviceService service(backend, clock, std::make_shared<FakeSleeper>(clock));
    test::TempDir tmp;
    auto bytes = service.download_file_device(kId, kRemote, tmp / "a.jpg");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, 6u);
    EXPECT_EQ(test::read_file(tmp / "a.jpg"), "abcdef");
}

TEST(DownloadFileDevice, ACancelForThatFileStopsItAndIsLoggedAtInfoLevel) {
    ServiceFixture f;
    f.backend->set_files({test::fake_device_file(kRemote, "abc")});
    // Runs inside the download call, when the token entry must already be in the table. Cancelling
    // from here needs no timing between threads.
    f.backend->on_download([&](const std::string&, std::stop_token) {
        EXPECT_TRUE(f.service->has_download_token(kId, kRemote));
        f.service->cancel_download(kId, kRemote);
    });
    const auto local = f.tmp / "IMG_0001.JPG";
    test::LogCapture capture;
    auto bytes = f.service->download_file_device(kId, kRemote, local);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().display(), "operation cancelled");
    // A cancelled download leaves nothing at the target path.
    EXPECT_FALSE(std::filesystem::exists(local));
    // The cancel request writes its line first and the stopped download follows. Both are INFO,
    // because a cancellation is an expected outcome and not an error.
    EXPECT_EQ(test::log_lines(capture, test::kServiceTarget),
              (Lines{"INFO cancel_download: firing token udid=" + kId + " remote=" + kRemote,
                     "INFO download cancelled udid=" + kId + " remote=" + kRemote}));
    EXPECT_FALSE(f.service->has_download_token(kId, kRemote));
}

TEST(DownloadFileDevice, ACancelForAnotherPathOfTheSameDeviceFindsNoEntry) {
    ServiceFixture f;
    f.backend->set_files({test::fake_device_file(kRemote, "abc")});
    // Entries are keyed by device id and remote path together. The first cancel matches on the
    // device alone and the second on the path alone, so neither may touch the running download.
    f.backend->on_download([&](const std::string&, std::stop_token) {
        f.service->cancel_download(kId, "DCIM/100CAM/IMG_0002.JPG");
        f.service->cancel_download("vol:99999999", kRemote);
    });
    test::LogCapture capture;
    auto bytes = f.service->download_file_device(kId, kRemote, f.tmp / "a.jpg");
    ASSERT_TRUE(bytes);
    const auto lines = test::log_lines(capture, test::kServiceTarget);
    // The last line is the completion of the download, whose text the first download test pins.
    // The assertion also guards the indexing below.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "DEBUG cancel_download: no active download udid=" + kId +
                            " remote=DCIM/100CAM/IMG_0002.JPG");
    EXPECT_EQ(lines[1],
              "DEBUG cancel_download: no active download udid=vol:99999999 remote=" + kRemote);
}

TEST(DownloadFileDevice, AnyOtherFailureIsLoggedAtErrorLevelAndAnsweredUnchanged) {
    ServiceFixture f;
    auto file = test::fake_device_file(kRemote, "abc");
    // The error is tied to the file, so the backend call starts normally and fails on this
    // download.
    file.download_error = DeviceError::device_gone("volume removed");
    f.backend->set_files({file});
    test::LogCapture capture;
    auto bytes = f.service->download_file_device(kId, kRemote, f.tmp / "a.jpg");
    ASSERT_FALSE(bytes);
    EXPECT_TRUE(bytes.error().is(DeviceError::Kind::DeviceGone));
    // The log carries the display() text, which puts "device disconnected: " in front of the
    // payload "volume removed".
    EXPECT_EQ(test::log_lines(capture, test::kServiceTarget),
              (Lines{"ERROR download failed udid=" + kId + " remote=" + kRemote +
                     " error=device disconnected: volume removed"}));
}

TEST(EnumerateDcimDevice, CountsTheListingByKindAndPassesTheProgressThrough) {
    ServiceFixture f;
    // Sizes are 2, 3, 1, 4, 2 and 1, which add up to 13 bytes. JPG, HEIC and png make 3 photos,
    // MOV makes 1 video, and AAE and txt are the 2 others.
    f.backend->set_files({
        test::fake_device_file("DCIM/a/1.JPG", "aa"),
        test::fake_device_file("DCIM/a/2.HEIC", "bbb"),
        test::fake_device_file("DCIM/a/3.png", "c"),
        test::fake_device_file("DCIM/a/4.MOV", "dddd"),
        test::fake_device_file("DCIM/a/5.AAE", "ee"),
        test::fake_device_file("DCIM/a/6.txt", "f"),
    });
    // Scripted reports, not computed from the files. The last one matches the totals in the log
    // line: 3, 1, 2, 13 bytes and 6 files.
    const std::vector<ScanProgress> reports = {{1, 0, 0, 2, 1}, {3, 1, 2, 13, 6}};
    f.backend->set_scan_progress(reports);
    std::vector<ScanProgress> seen;
    test::LogCapture capture;
    auto listed =
        f.service->enumerate_dcim_device(kId, [&](const ScanProgress& p) { seen.push_back(p); });
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 6u);
    // The service hands on each report in order and unthinned, unlike download progress.
    EXPECT_EQ(seen, reports);
    EXPECT_EQ(test::log_lines(capture, test::kServiceTarget),
              (Lines{"INFO dcim enumeration udid=" + kId +
                     " total=6 photos=3 videos=1 other=2 bytes=13"}));
    EXPECT_FALSE(f.service->has_scan_token(kId));
}

TEST(EnumerateDcimDevice, AListingWithNoCameraFilesIsAnEmptyList) {
    ServiceFixture f;
    test::LogCapture capture;
    // A null progress callback is allowed. Finding nothing is a success with zero totals and not
    // an error.
    auto listed = f.service->enumerate_dcim_device(kId, nullptr);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    EXPECT_EQ(test::log_lines(capture, test::kServiceTarget),
              (Lines{"INFO dcim enumeration udid=" + kId +
                     " total=0 photos=0 videos=0 other=0 bytes=0"}));
}

TEST(EnumerateDcimDevice, CancelScanStopsTheListing) {
    ServiceFixture f;
    f.backend->set_files({test::fake_device_file("DCIM/a/1.JPG", "aa")});
    // Runs while the backend is listing, so the scan token is registered and the cancel finds it.
    f.backend->on_enumerate([&](std::stop_token) { f.service->cancel_scan(kId); });
    test::LogCapture capture;
    auto listed = f.service->enumerate_dcim_device(kId, nullptr);
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().is(DeviceError::Kind::Cancelled));
    EXPECT_EQ(test::log_lines(capture, test::kServiceTarget),
              (Lines{"INFO cancel_scan: firing token udid=" + kId,
                     "INFO dcim enumeration cancelled udid=" + kId}));
    EXPECT_FALSE(f.service->has_scan_token(kId));
    // Drops the lines of the listing, so the next check sees just the late cancel. By then the
    // entry is gone and the same call has nothing to fire.
    capture.clear();
    f.service->cancel_scan(kId);
    EXPECT_EQ(test::log_lines(capture, test::kServiceTarget),
              (Lines{"DEBUG cancel_scan: no active scan udid=" + kId}));
}

TEST(EnumerateDcimDevice, AFailedListingIsLoggedWithTheBackendAndAnsweredUnchanged) {
    ServiceFixture f;
    // The log line names the backend as "storage", the name the fixture gave the fake, which the
    // returned error does not mention.
    f.backend->fail_enumerate(DeviceError::ffi("afc_read_directory: -7"));
    test::LogCapture capture;
    auto listed = f.service->enumerate_dcim_device(kId, nullptr);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().display(), "libimobiledevice ffi error: afc_read_directory: -7");
    EXPECT_EQ(test::log_lines(capture, test::kServiceTarget),
              (Lines{"ERROR dcim enumeration failed udid=" + kId +
                     " backend=storage error=libimobiledevice ffi error: afc_read_directory: -7"}));
}

TEST(StreamTransferDevice, LogsTheOutcomeOfTheWalkAndAnswersItUnchanged) {
    // One walk over the files with its single log line and, for a failure, the display text of the
    // returned error.
    struct Case {
        std::string title;
        std::vector<test::FakeDeviceFile> files;
        // Fires the caller's token when the walk reaches the second file.
        bool cancel_at_second;
        std::string line;
        std::string error;  // empty: success
    };
    // Builds a file that is listed like the others but whose download fails with a device-side
    // error.
    auto failing = [](std::string path) {
        auto f = test::fake_device_file(std::move(path), "x");
        f.download_error = DeviceError::ffi("afc_file_read: -1");
        return f;
    };
    // Separate failures do not surface by themselves: the third in a row ends the walk with one
    // DeviceGone error in place of the ffi errors, although a readable fourth file is still in the
    // list.
    const std::vector<Case> cases = {
        {"complete",
         {test::fake_device_file("DCIM/a/1.JPG", "a"), test::fake_device_file("DCIM/a/2.JPG", "b")},
         false,
         "INFO streaming transfer walk complete udid=" + kId,
         ""},
        {"cancelled through the caller's token",
         {test::fake_device_file("DCIM/a/1.JPG", "a"), test::fake_device_file("DCIM/a/2.JPG", "b")},
         true,
         "INFO streaming transfer cancelled udid=" + kId,
         "operation cancelled"},
        {"three device-side failures in a row",
         {failing("DCIM/a/1.JPG"), failing("DCIM/a/2.JPG"), failing("DCIM/a/3.JPG"),
          test::fake_device_file("DCIM/a/4.JPG", "d")},
         false,
         "ERROR streaming transfer failed udid=" + kId +
             " backend=storage error=device disconnected: too many consecutive file failures — "
             "device may be disconnected",
         "device disconnected: too many consecutive file failures — device may be disconnected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        ServiceFixture f;
        f.backend->set_files(c.files);
        // The caller owns the stop source. Unlike scans and downloads, a transfer is cancelled
        // through the token passed in, and the service keeps no table entry for it.
        std::stop_source cancel;
        f.backend->on_walk_file([&](std::size_t i, const RemoteAsset&) {
            // The walk has the caller's token, not an entry in the tables.
            EXPECT_FALSE(f.service->has_scan_token(kId));
            // The index counts from zero, so 1 is the second file.
            if (c.cancel_at_second && i == 1) cancel.request_stop();
        });
        test::RecordingTransferSink sink(f.tmp.path());
        test::LogCapture capture;
        auto walked = f.service->stream_transfer_device(kId, cancel.get_token(), sink);
        // The walk as a whole writes one line; failures of single files add none for this log
        // target.
        EXPECT_EQ(test::log_lines(capture, test::kServiceTarget), (Lines{c.line}));
        if (c.error.empty()) {
            EXPECT_TRUE(walked);
            // Success means that each file reached the sink. After a failure the number received
            // is left open.
            EXPECT_EQ(sink.received().size(), c.files.size());
        } else {
            ASSERT_FALSE(walked);
            EXPECT_EQ(walked.error().display(), c.error);
        }
    }
}

TEST(GetStorageInfoDevice, LogsAtDebugLevelAndAnswersTheBackendUnchanged) {
    ServiceFixture f;
    // total_disk_capacity stays unset on purpose of the check below, which expects an empty value
    // and not a zero or a figure derived from the other two.
    StorageInfo figures;
    figures.total_data_capacity = 64'000'000'000;
    figures.total_data_available = 12'000'000'000;
    f.backend->set_storage_info(figures);
    test::LogCapture capture;
    auto got = f.service->get_storage_info_device(kId);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, figures);
    EXPECT_FALSE(got->total_disk_capacity);
    EXPECT_EQ(test::log_lines(capture, test::kServiceTarget),
              (Lines{"DEBUG get_storage_info udid=" + kId}));
    // The error names the id without its "vol:" prefix, unlike kId. Getting that text back shows
    // that the service does not rewrite the error with the id it was asked about.
    f.backend->set_storage_info(fail(DeviceError::not_connected("00001A2B")));
    EXPECT_EQ(f.service->get_storage_info_device(kId).error().display(),
              "device 00001A2B not connected");
}

}  // namespace
}  // namespace kv
