/*
 * Runs whole transfers through transfer_blocking_task with a scripted phone, a real catalogue
 * database and real folders, then checks the answer, the files placed, the ledger and what the
 * device was asked. JobFixture wires these together and runs one discovery, because a job looks
 * its device up by id in the latest discovery. Progress snapshots pile up in the fixture, so a
 * test can also show that nothing was reported. Trouble that ends the job comes back as an
 * AppError, while files that fail singly are listed in an ordinary result.
 */
#include "transfer/transfer_job.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/ledger_store.h"
#include "device/helpers.h"
#include "device/service.h"
#include "mock/device/fake_backend.h"
#include "support/support.h"
#include "support/tmpfs_mount.h"
#include "transfer/keys.h"
#include "transfer/run.h"

namespace kv {
namespace {

using Lines = std::vector<std::string>;

const std::string kUdid = "00008110-000A1B2C3D4E5F60";

using test::tree;

// Holds one database and one device service for all runs of a test, which is what lets a second
// run see the ledger rows of the first. The test keeps its own pointer to the fake phone, so it
// can change the phone's files or read its call counts after the service has been built.
struct JobFixture {
    test::TempDir tmp;
    std::shared_ptr<Database> db;
    std::shared_ptr<test::FakeBackend> apple = std::make_shared<test::FakeBackend>("fake-apple");
    std::shared_ptr<DeviceService> service;
    std::vector<TransferProgress> snapshots;

    JobFixture() {
        auto opened = open_catalogue(tmp / "data" / "kestrovan.db");
        if (!opened) ADD_FAILURE() << opened.error().display();
        db = std::move(*opened);
        DeviceServiceParts parts;
        parts.apple = std::shared_ptr<DeviceBackend>(apple);
        parts.storage = std::make_shared<test::FakeBackend>("storage");
        service = new_device_service(std::move(parts));
        apple->set_devices({test::device(kUdid, "Test iPhone")});
        apple->set_files({
            test::fake_device_file("DCIM/100APPLE/IMG_0001.JPG", "first photo", 1'715'000'000),
            test::fake_device_file("DCIM/100APPLE/IMG_0002.MOV", "a short video", 1'715'000'100),
            test::fake_device_file("DCIM/101APPLE/IMG_0003.PNG", "third", 1'715'000'200),
        });
        // Has to come after set_devices: this call makes kUdid known to the service, and without
        // it each run would answer that the device is not connected.
        auto discovered = service->discover_devices();
        if (!discovered) ADD_FAILURE() << discovered.error().display();
    }

    Expected<TransferResult, AppError> run(const std::filesystem::path& destination,
                                           std::stop_token cancel = {},
                                           const std::string& id = kUdid,
                                           bool date_folders = false) {
        // The callback appends to the fixture's list and does not reset it, so a test that runs
        // twice clears the list in between if it wants only the later snapshots.
        return transfer_blocking_task(
            id, make_transfer_options(id, destination, date_folders, false), *service, db,
            [this](const TransferProgress& p) { snapshots.push_back(p); }, std::move(cancel));
    }

    // Looks rows up by the same two keys the job writes them under: the normalized destination and
    // a device key derived from the id and the name. The name must therefore match the one given
    // to the fake phone. A failed query gives -1, which cannot be mistaken for an empty ledger.
    std::int64_t ledger_count(const std::filesystem::path& destination) {
        return db->with_conn([&](sqlite::Connection& conn) {
            auto n = count_transferred(conn, normalize_dest_root(destination.string()),
                                       derive_device_key(kUdid, "Test iPhone"));
            return n ? *n : -1;
        });
    }
};

TEST(TransferJob, CopiesEveryFileAndASecondRunCopiesNothing) {
    JobFixture f;
    const auto dest = f.tmp / "Photos";
    std::filesystem::create_directories(dest);
    auto first = f.run(dest);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->completed, 3u);
    EXPECT_EQ(first->skipped, 0u);
    EXPECT_TRUE(first->failed.empty());
    // The lengths of the three contents: "first photo" is 11 bytes, "a short video" 13 and "third"
    // 5.
    EXPECT_EQ(first->bytes_transferred, 11u + 13u + 5u);
    EXPECT_EQ(tree(dest), (Lines{"IMG_0001.JPG", "IMG_0002.MOV", "IMG_0003.PNG"}));
    EXPECT_EQ(test::read_file(dest / "IMG_0002.MOV"), "a short video");
    EXPECT_EQ(f.ledger_count(dest), 3);
    ASSERT_FALSE(f.snapshots.empty());
    EXPECT_EQ(f.snapshots.back().completed, 3u);

    f.snapshots.clear();
    auto second = f.run(dest);
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(second->completed, 0u);
    EXPECT_EQ(second->skipped, 3u);
    EXPECT_EQ(second->bytes_transferred, 0u);
    EXPECT_EQ(tree(dest), (Lines{"IMG_0001.JPG", "IMG_0002.MOV", "IMG_0003.PNG"}));
    EXPECT_EQ(f.apple->counts().download_file, 0u);  // the walk's downloads are its own
    EXPECT_EQ(f.ledger_count(dest), 3);

    // Files the user moved away are not copied again.
    std::filesystem::remove(dest / "IMG_0001.JPG");
    // The row for IMG_0001.JPG outlives the file, and the row alone decides, so the run copies
    // nothing and the folder keeps its two remaining files.
    auto third = f.run(dest);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->completed, 0u);
    EXPECT_EQ(tree(dest), (Lines{"IMG_0002.MOV", "IMG_0003.PNG"}));
}

TEST(TransferJob, ACancellationMidWalkAnswersTheCancellationAndLeavesNoPartialFile) {
    JobFixture f;
    const auto dest = f.tmp / "Photos";
    std::filesystem::create_directories(dest);
    std::stop_source cancel;
    f.apple->on_walk_file([&](std::size_t index, const RemoteAsset&) {
        // Indexes start at 0, so the stop arrives after IMG_0001.JPG is finished and its row
        // written, which is why one file and one row are expected below.
        if (index == 1) cancel.request_stop();  // while the second file downloads
    });
    test::LogCapture capture;
    auto result = f.run(dest, cancel.get_token());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(AppError::Kind::Device));
    EXPECT_EQ(result.error().display(), "device: operation cancelled");
    // The first file is in place; nothing of the second under any name, no
    // part file, no temporary folder left behind.
    EXPECT_EQ(tree(dest), (Lines{"IMG_0001.JPG"}));
    EXPECT_EQ(f.ledger_count(dest), 1);  // rows written during the walk stay
    EXPECT_EQ(capture.count("streaming transfer cancelled"), 1u);
}

TEST(TransferJob, AnIdMissingFromTheLatestDiscoveryFailsWithNotConnectedAndCreatesNothing) {
    JobFixture f;
    const auto dest = f.tmp / "Not yet there";
    test::LogCapture capture;
    auto result = f.run(dest, {}, "00008030-UNKNOWN");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(AppError::Kind::Device));
    EXPECT_TRUE(result.error().device.is(DeviceError::Kind::NotConnected));
    EXPECT_EQ(result.error().display(), "device: device 00008030-UNKNOWN not connected");
    EXPECT_EQ(test::log_lines(capture, test::kCommandsTarget),
              (Lines{"ERROR udid not in last_seen cache udid=00008030-UNKNOWN"}));
    EXPECT_FALSE(std::filesystem::exists(dest));
    EXPECT_EQ(f.apple->counts().stream_transfer, 0u);
}

TEST(TransferJob, ADeviceThatLeftSinceTheLastDiscoveryIsNotConnected) {
    JobFixture f;
    f.apple->set_devices({});
    // Discovering again replaces the earlier list with an empty one. The job goes by this latest
    // list, not by the fact that the phone was seen once.
    ASSERT_TRUE(f.service->discover_devices());
    auto result = f.run(f.tmp / "Photos");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "device: device " + kUdid + " not connected");
    EXPECT_FALSE(std::filesystem::exists(f.tmp / "Photos"));
}

TEST(TransferJob, ThreeDeviceSideFailuresInARowAnswerDeviceGoneNotAPartialResult) {
    JobFixture f;
    std::vector<test::FakeDeviceFile> files;
    for (int i = 1; i <= 4; ++i) {
        auto file = test::fake_device_file("DCIM/100APPLE/IMG_000" + std::to_string(i) + ".JPG",
                                           "x" + std::to_string(i));
        // Files 1 to 3 fail with a device error and file 4 would succeed. Three such failures in a
        // row end the job with an error, so file 4 does not reach the folder.
        if (i <= 3) file.download_error = DeviceError::ffi("afc_file_read: -1");
        files.push_back(file);
    }
    f.apple->set_files(files);
    const auto dest = f.tmp / "Photos";
    std::filesystem::create_directories(dest);
    auto result = f.run(dest);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(),
              "device: device disconnected: too many consecutive file failures — device may be "
              "disconnected");
    EXPECT_TRUE(tree(dest).empty());
}

TEST(TransferJob, AWalkInWhichEveryFileFailedToFinishStillAnswersAResult) {
    JobFixture f;
    // A regular file stands where the year folder of every photo must go:
    // nothing can be placed.
    const auto dest = f.tmp / "occupied";
    // All three photos are dated May 2024, so with date folders on each one needs a folder named
    // 2024, and this file blocks that name.
    test::write_file(dest / "2024", "not a folder");
    auto result = f.run(dest, {}, kUdid, true);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->completed, 0u);
    // Also three failures in a row, yet no disconnection is reported: these arise on the
    // destination side, and only device-side failures count towards that verdict.
    ASSERT_EQ(result->failed.size(), 3u);
    EXPECT_EQ(result->failed[0].filename, "IMG_0001.JPG");
    EXPECT_EQ(result->failed[0].attempts, 1u);
    EXPECT_EQ(result->failed[0].asset_id, 0);
    EXPECT_EQ(test::read_file(dest / "2024"), "not a folder");
}

// A root that is not there (a disk not mounted) or is no folder is never
// made, and the device is not asked for anything.
TEST(TransferJob, ADestinationThatIsNotAFolderIsRefusedBeforeTheDeviceIsAsked) {
    JobFixture f;
    test::write_file(f.tmp / "a file", "not a folder");
    // Covers two ways to be no folder: a path whose parents are missing too, and an existing
    // regular file.
    for (const auto& dest : {f.tmp / "media" / "DISK" / "Photos", f.tmp / "a file"}) {
        SCOPED_TRACE(dest.string());
        // Taken before the job so that the later comparison shows any folder made on the way,
        // including the missing parents of the first path.
        const auto before = tree(f.tmp.path());
        auto result = transfer_blocking_task(
            kUdid, make_transfer_options(kUdid, dest, true, false), *f.service, f.db,
            [&](const TransferProgress& p) { f.snapshots.push_back(p); }, {});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(),
                  "configuration: destination folder not found: \"" + dest.string() + "\"");
        EXPECT_EQ(tree(f.tmp.path()), before);
        EXPECT_EQ(f.apple->counts().stream_transfer, 0u);
        EXPECT_TRUE(f.snapshots.empty());
    }
}

TEST(TransferJob, AFullDestinationAnswersDiskFull) {
    JobFixture f;
    auto file = test::fake_device_file("DCIM/100APPLE/IMG_0001.JPG", "x");
    // The full disk is scripted as the download error of the first file. It ends the whole job as
    // DiskFull instead of being listed as one failed file, although a second, good file is
    // waiting.
    file.download_error = DeviceError::from_io(io_error_from_errno(ENOSPC));
    f.apple->set_files({file, test::fake_device_file("DCIM/100APPLE/IMG_0002.JPG", "y")});
    std::filesystem::create_directories(f.tmp / "Photos");
    auto result = f.run(f.tmp / "Photos");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(AppError::Kind::DiskFull));
    EXPECT_EQ(result.error().display(), "disk full: No space left on device (os error 28)");
}

// A destination on a read-only filesystem (a real one: a tmpfs remounted
// read-only) ends the transfer at once with the reason, before the device is
// asked anything; nothing goes to the system's temporary folder meanwhile.
TEST(TransferJob, AReadOnlyDestinationEndsTheTransferBeforeTheDeviceIsAsked) {
    if (!test::TmpfsMount::can_mount()) GTEST_SKIP() << "mounting a tmpfs needs root";
    JobFixture f;
    test::TmpfsMount mount("size=1m");
    // Has to happen before the remount below, since no folder can be created once the filesystem
    // is read-only.
    std::filesystem::create_directories(mount.path() / "Photos");
    ASSERT_EQ(::mount(nullptr, mount.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    const auto dest = mount.path() / "Photos";
    const auto system_temp = f.tmp / "system-temp";
    std::filesystem::create_directories(system_temp);
    auto options = make_transfer_options(kUdid, dest, false, false);
    // Points the temporary folder at an empty directory the test can inspect, so that any file put
    // there instead of in the destination would show up.
    options.temp_folder = system_temp;
    auto result = transfer_blocking_task(
        kUdid, options, *f.service, f.db,
        [&](const TransferProgress& p) { f.snapshots.push_back(p); }, {});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(AppError::Kind::Io));
    EXPECT_EQ(result.error().display(), "io: cannot write in the destination folder \"" +
                                            dest.string() +
                                            "\": Read-only file system (os error 30)");
    EXPECT_EQ(f.apple->counts().stream_transfer, 0u);
    EXPECT_TRUE(f.snapshots.empty());
    EXPECT_TRUE(tree(dest).empty());
    EXPECT_TRUE(tree(system_temp).empty());
    // Exactly 0 also shows that the query itself worked, as a failed one would give -1.
    EXPECT_EQ(f.ledger_count(dest), 0);
}

}  // namespace
}  // namespace kv
