// A fake phone walked through the device service into a real transfer run
// and catalogue; and the libmtp member of the service on a machine without
// any MTP device.
#include <gtest/gtest.h>

#include <algorithm>

#include "db/database.h"
#include "device/ffi/wpd/mod.h"
#include "device/service.h"
#include "transfer/transfer_job.h"
#include "platform/mtp/libmtp/libmtp_devices.h"
#include "support/file_modes.h"
#include "transfer/run.h"
#include "wpd_support.h"

namespace kv {
namespace {

using Lines = std::vector<std::string>;

// The service's ids put "mtp:" in front of the id the backend uses; the fake phone is registered
// under the bare kPhoneId, while discovery results and transfer requests carry this form.
const std::string kMtpId = std::string("mtp:") + test::kPhoneId;

using test::tree;

// One phone, one service and one catalogue that stay the same across several run() calls, so a
// test can check what a later run remembers. Members are destroyed in reverse order: the service
// and catalogue let go of their references before the rig and the temporary folder disappear.
struct PhoneTransfer {
    test::TempDir tmp;
    test::WpdRig rig;
    std::shared_ptr<Database> db;
    std::shared_ptr<DeviceService> service;
    std::string camera_img, camera_video;

    PhoneTransfer() {
        rig.waiter->set_mode(FakeWaiter::Mode::UntilNotified);
        auto& phone = rig.fake->add_device(test::kPhoneId, std::string("Pixel 7"));
        const std::string storage = phone.storage("Internal shared storage");
        const std::string dcim = phone.folder(storage, "DCIM");
        const std::string camera = phone.folder(dcim, "Camera");
        // The contents double as sizes: "a photo" and "a video" are 7 bytes each and "a
        // screenshot" is 12, which gives the byte total the first run is checked against.
        camera_img = phone.file(camera, "IMG_20240115_103000.jpg", "a photo",
                                mtp::DateValue::from_text("20240115T103000"));
        camera_video = phone.file(camera, "VID_20240116.mp4", "a video");
        const std::string pictures = phone.folder(storage, "Pictures");
        const std::string shots = phone.folder(pictures, "Screenshots");
        phone.file(shots, "Screenshot_1.png", "a screenshot");
        // This file has a photo's extension but lies outside the camera and screenshot folders. It
        // must never be copied, so a full run completes 3 files and not 4.
        const std::string android = phone.folder(storage, "Android");
        phone.file(android, "cache.jpg", "not a camera file");

        auto opened = open_catalogue(tmp / "data" / "kestrovan.db");
        if (!opened) ADD_FAILURE() << opened.error().display();
        db = std::move(*opened);
        // With the wpd member as the only part filled in, the fake phone is the one device
        // discovery can list.
        DeviceServiceParts parts;
        parts.wpd = new_wpd_backend(rig.fake, rig.timing);
        service = new_device_service(std::move(parts));
        // Discovery is done once here, so a test may call run() without listing the devices
        // itself.
        auto discovered = service->discover_devices();
        if (!discovered) ADD_FAILURE() << discovered.error().display();
    }

    // Into `dest`, made first as the folder the user chose.
    Expected<TransferResult, AppError> run(const std::filesystem::path& dest) {
        // The overload with an error code does not throw, and a folder left by an earlier run is
        // not an error, so run() can be repeated on one destination.
        std::error_code ec;
        std::filesystem::create_directories(dest, ec);
        return transfer_blocking_task(kMtpId, make_transfer_options(kMtpId, dest, false, false),
                                      *service, db, [](const TransferProgress&) {}, {});
    }
};

TEST(WpdEndToEnd, APhoneIsCopiedOnceIntoItsMediaFoldersAndASecondRunCopiesNothing) {
    PhoneTransfer f;
    auto devices = f.service->discover_devices();
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ((*devices)[0].id, kMtpId);
    EXPECT_EQ((*devices)[0].name, "Pixel 7");
    EXPECT_EQ((*devices)[0].source, DeviceSource::Mtp);

    const auto dest = f.tmp / "Photos";
    auto first = f.run(dest);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->completed, 3u);
    EXPECT_EQ(first->skipped, 0u);
    EXPECT_TRUE(first->failed.empty());
    EXPECT_EQ(first->bytes_transferred, 7u + 7u + 12u);
    // The levels between are dropped: DCIM/Camera/IMG_20240115_103000.jpg lands directly in DCIM,
    // and Pictures/Screenshots/Screenshot_1.png in Screenshots.
    EXPECT_EQ(tree(dest), (Lines{"DCIM/", "DCIM/IMG_20240115_103000.jpg", "DCIM/VID_20240116.mp4",
                                 "Screenshots/", "Screenshots/Screenshot_1.png"}));
    EXPECT_EQ(test::read_file(dest / "DCIM" / "IMG_20240115_103000.jpg"), "a photo");
    // A copy of the counts per object, kept to compare with after the second run; an extra read of
    // any file, not just the photo, would make the maps differ.
    const auto streams = f.rig.fake->counters().open_stream_of;
    EXPECT_EQ(streams.at(f.camera_img), 1u);

    auto second = f.run(dest);
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(second->completed, 0u);
    EXPECT_EQ(second->skipped, 3u);
    EXPECT_EQ(second->bytes_transferred, 0u);
    EXPECT_EQ(f.rig.fake->counters().open_stream_of, streams);  // nothing read again
    EXPECT_EQ(tree(dest), (Lines{"DCIM/", "DCIM/IMG_20240115_103000.jpg", "DCIM/VID_20240116.mp4",
                                 "Screenshots/", "Screenshots/Screenshot_1.png"}));

    // Sorted away by the user: still not copied again.
    std::filesystem::remove_all(dest / "Screenshots");
    auto third = f.run(dest);
    ASSERT_TRUE(third);
    // The folder is gone, so only the catalogue can still know the screenshot was copied. Deciding
    // by what exists on disk would bring it back.
    EXPECT_EQ(third->completed, 0u);
    EXPECT_FALSE(std::filesystem::exists(dest / "Screenshots"));
    // Each walk opened the phone once and let it go.
    EXPECT_EQ(f.rig.fake->counters().opened, f.rig.fake->counters().released);
}

// Written privately (0600) from the phone's stream, placed with the mode any
// of the user's programs would give a new file.
TEST(WpdEndToEnd, PlacedFilesGetTheOrdinaryModeUnderTheProcessUmask) {
    // Two masks, so that a fixed mode could satisfy at most one round: 022 must give 0644 and 002
    // must give 0664.
    for (const mode_t mask : {mode_t{022}, mode_t{002}}) {
        SCOPED_TRACE(mask);
        PhoneTransfer f;
        const auto dest = f.tmp / "Photos";
        // The result has to outlive the inner block, so it starts as an error; the assertion below
        // passes only if the run replaced it.
        Expected<TransferResult, AppError> r = fail(AppError::config("not run"));
        {
            // The umask belongs to the whole process. It is changed for the run alone, leaving the
            // fixture's setup and the later checks under the usual mask.
            test::UmaskScope scope(mask);
            r = f.run(dest);
        }
        ASSERT_TRUE(r) << r.error().display();
        const unsigned want = 0666u & ~static_cast<unsigned>(mask);
        EXPECT_EQ(test::file_modes(dest), (std::map<std::string, unsigned>{
                                               {"DCIM/IMG_20240115_103000.jpg", want},
                                               {"DCIM/VID_20240116.mp4", want},
                                               {"Screenshots/Screenshot_1.png", want}}));
    }
}

TEST(WpdEndToEnd, AFullDestinationEndsTheTransferAsDiskFull) {
    PhoneTransfer f;
    // 300,000 bytes cannot fit in the 128k (131,072 byte) file system below, so the write fails
    // part way through the first camera file.
    f.rig.phone().set_content(f.camera_img, std::string(300'000, 'p'));
    test::SmallTmpfs small("128k");
    auto r = f.run(small.path() / "Photos");
    ASSERT_FALSE(r);
    // rfind with position 0 is a prefix test; what follows "disk full: " is left open and printed
    // if the check fails.
    EXPECT_EQ(r.error().display().rfind("disk full: ", 0), 0u) << r.error().display();
    // The walk stopped at the photo: the video after it was never read.
    EXPECT_EQ(f.rig.fake->counters().open_stream_of.count(f.camera_img), 1u);
    EXPECT_EQ(f.rig.fake->counters().open_stream_of.count(f.camera_video), 0u);
}

TEST(WpdEndToEnd, TheLibmtpMemberListsNothingWithoutADeviceAndLogsNoWarning) {
    test::LogCapture logs;
    DeviceServiceParts parts;
    parts.wpd = new_wpd_backend(mtp::make_libmtp_portable_devices());
    auto service = new_device_service(std::move(parts));
    for (int tick = 0; tick < 3; ++tick) {  // as the poll does, every 2 seconds
        auto devices = service->discover_devices();
        ASSERT_TRUE(devices) << devices.error().display();
        // Where this directory exists the machine may have real devices attached, so the list's
        // content is checked only without it. Success and log levels are checked either way.
        if (!std::filesystem::exists("/run/udev/data")) {
            EXPECT_TRUE(std::none_of(devices->begin(), devices->end(), [](const DeviceInfo& d) {
                return d.source == DeviceSource::Mtp;
            }));
        }
    }
    // The check needs a number strictly above Warn, so a Warn event fails it. With three rounds
    // above, a warning that appears only on a repeated poll is caught too.
    for (const auto& e : logs.events())
        EXPECT_GT(static_cast<int>(e.level), static_cast<int>(log::Level::Warn)) << e.message;
}

}  // namespace
}  // namespace kv
