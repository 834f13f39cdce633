// A fake iPhone, served by the fake device library through the real loader,
// walked through the device service into a real transfer run and catalogue.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/ledger_store.h"
#include "device/ffi/imobile/backend.h"
#include "device/service.h"
#include "transfer/transfer_job.h"
#include "mock/imobile/fake_env.h"
#include "support/file_modes.h"
#include "support/support.h"
#include "transfer/keys.h"
#include "transfer/run.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Lines = std::vector<std::string>;

// The scenario, the run and the ledger key all use this one id, so the device that was discovered
// is also the one copied from and counted.
const std::string kUdid = "00008110-000A1B2C3D4E5F60";
const std::string kName = "Test iPhone";
constexpr std::size_t MiB = 1024 * 1024;

using test::tree;

// Three of the five entries are expected to arrive: the empty JPG and the plist under .MISC are
// neither copied nor counted as skipped. The sizes are 11, 2109497 (2 * 1048576 + 12345) and 5
// bytes. Keep the order, because the lost-device test changes the movie through index 1.
json camera_roll() {
    return json::array({
        {{"path", "DCIM/100APPLE/IMG_0001.JPG"},
         {"content", "first photo"},
         {"mtime", "1715000000000000000"}},
        {{"path", "DCIM/100APPLE/IMG_0002.MOV"},
         {"fill", 2 * MiB + 12345},
         {"mtime", "1715000100000000000"}},
        {{"path", "DCIM/100APPLE/EMPTY.JPG"}, {"content", ""}},
        {{"path", "DCIM/101APPLE/IMG_0003.PNG"},
         {"content", "third"},
         {"mtime", "1715000200000000000"}},
        {{"path", "DCIM/.MISC/Info.plist"}, {"content", "not a photo"}},
    });
}

json scenario(json files) {
    return {{"devices", {{{"udid", kUdid}, {"name", kName}, {"files", std::move(files)}}}}};
}

// Members are destroyed in reverse order, so the fake's control goes before the service that took
// over the backend, the database closes before its folder is removed, and tmp goes last.
struct E2E {
    test::TempDir tmp;
    fs::path program_dir = tmp / "app/bin";
    std::shared_ptr<Database> db;
    std::shared_ptr<DeviceService> service;
    std::unique_ptr<test::FakeControl> fake;

    // The fake library must be in program_dir before the backend is built, because the loader
    // searches that folder. Failures throw because gtest's fatal assertions cannot be used in a
    // constructor.
    E2E() {
        test::install_fake(program_dir);
        auto opened = open_catalogue(tmp / "data" / "kestrovan.db");
        if (!opened) throw std::runtime_error(opened.error().display());
        db = std::move(*opened);
        // The Apple member exactly as the program builds it, from its folder.
        DeviceServiceParts parts;
        parts.apple = imobile::make_imobile_backend(imobile::ImobileSearch{program_dir});
        if (!parts.apple) throw std::runtime_error(parts.apple.error().display());
        // The service takes the backend through its interface, so the concrete type is reached
        // here, before parts is moved away. Control then goes through the same loaded library that
        // the service will call.
        auto* backend = dynamic_cast<imobile::ImobileBackend*>(parts.apple->get());
        if (!backend) throw std::runtime_error("not the Apple backend");
        fake = std::make_unique<test::FakeControl>(*backend->api().imobile_library);
        service = new_device_service(std::move(parts));
    }

    // A failed ASSERT returns from this helper but does not stop the test that called it.
    void discover(json files) {
        fake->scenario(scenario(std::move(files)));
        auto devices = service->discover_devices();
        ASSERT_TRUE(devices) << devices.error().display();
        ASSERT_EQ(devices->size(), 1u);
        EXPECT_EQ((*devices)[0].id, kUdid);
        EXPECT_EQ((*devices)[0].name, kName);
    }

    // Into `dest`, made first as the folder the user chose.
    Expected<TransferResult, AppError> run(const fs::path& dest, std::stop_token cancel = {}) {
        // An existing folder is no error here, which lets the disk-full test mount its small file
        // system on dest before the run.
        std::error_code ec;
        fs::create_directories(dest, ec);
        return transfer_blocking_task(
            kUdid, make_transfer_options(kUdid, dest, false, false), *service, db,
            [](const TransferProgress&) {}, std::move(cancel));
    }

    // Rows are looked up by normalized destination and by a key derived from the device's id and
    // name. A failed query gives -1, which no expected count can match.
    std::int64_t ledger_count(const fs::path& dest) {
        return db->with_conn([&](sqlite::Connection& conn) {
            auto n = count_transferred(conn, normalize_dest_root(dest.string()),
                                       derive_device_key(kUdid, kName));
            return n ? *n : -1;
        });
    }
};

TEST(ImobileEndToEnd, AFakeIPhoneIsCopiedOnceAndASecondRunOpensNoFileConnection) {
    E2E e;
    e.discover(camera_roll());
    const fs::path dest = e.tmp / "Photos";

    auto first = e.run(dest);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->completed, 3u);
    EXPECT_EQ(first->skipped, 0u);
    EXPECT_TRUE(first->failed.empty());
    // 11 + 2109497 + 5 = 2109513 bytes; the two entries left out add nothing.
    EXPECT_EQ(first->bytes_transferred, 11u + 2 * MiB + 12345 + 5u);
    EXPECT_EQ(tree(dest), (Lines{"IMG_0001.JPG", "IMG_0002.MOV", "IMG_0003.PNG"}));
    EXPECT_EQ(test::read_file(dest / "IMG_0001.JPG"), "first photo");
    EXPECT_EQ(test::read_file(dest / "IMG_0002.MOV"),
              fake_fill_content("DCIM/100APPLE/IMG_0002.MOV", 2 * MiB + 12345));
    struct stat st {};
    ASSERT_EQ(::stat((dest / "IMG_0001.JPG").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1715000000);  // the device's time, from nanoseconds
    EXPECT_EQ(e.ledger_count(dest), 3);
    EXPECT_EQ(e.fake->calls("afc_client_new"), 1 + 3);  // the listing, then one per file
    EXPECT_EQ(e.fake->open_handles(), 0) << e.fake->call_log();

    // Without the reset the connection count below would go on from 4 and read 5 instead of 1.
    e.fake->scenario(scenario(camera_roll()));  // same device, counters cleared
    auto second = e.run(dest);
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(second->completed, 0u);
    EXPECT_EQ(second->skipped, 3u);
    EXPECT_EQ(second->bytes_transferred, 0u);
    EXPECT_EQ(tree(dest), (Lines{"IMG_0001.JPG", "IMG_0002.MOV", "IMG_0003.PNG"}));
    EXPECT_EQ(e.fake->calls("afc_client_new"), 1);  // the listing only
    EXPECT_EQ(e.fake->calls("afc_file_open"), 0);
    EXPECT_EQ(e.fake->open_handles(), 0);
    EXPECT_EQ(e.ledger_count(dest), 3);

    // The user sorted a photo away: it is still not copied again.
    fs::remove(dest / "IMG_0001.JPG");
    // The folder no longer holds IMG_0001.JPG but the ledger still does, so this run shows that
    // the record decides, not the files present.
    auto third = e.run(dest);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->completed, 0u);
    EXPECT_EQ(tree(dest), (Lines{"IMG_0002.MOV", "IMG_0003.PNG"}));
}

// Written privately (0600) through AFC, placed with the mode any of the
// user's programs would give a new file.
TEST(ImobileEndToEnd, PlacedFilesGetTheOrdinaryModeUnderTheProcessUmask) {
    // Two masks, so that a fixed mode in the code could not satisfy both rounds.
    for (const mode_t mask : {mode_t{022}, mode_t{002}}) {
        SCOPED_TRACE(mask);
        E2E e;
        e.discover(camera_roll());
        const fs::path dest = e.tmp / "Photos";
        // Declared outside the block to outlive the umask scope, and started as a failure so that
        // a run that did not happen cannot pass.
        Expected<TransferResult, AppError> r = fail(AppError::config("not run"));
        {
            test::UmaskScope scope(mask);
            r = e.run(dest);
        }
        ASSERT_TRUE(r) << r.error().display();
        // Mask 022 gives 0644 and mask 002 gives 0664.
        const unsigned want = 0666u & ~static_cast<unsigned>(mask);
        EXPECT_EQ(test::file_modes(dest),
                  (std::map<std::string, unsigned>{
                      {"IMG_0001.JPG", want}, {"IMG_0002.MOV", want}, {"IMG_0003.PNG", want}}));
    }
}

TEST(ImobileEndToEnd, ThreeFailingFilesInARowEndTheTransferAsADisconnectedDevice) {
    E2E e;
    json files = json::array();
    // Files 1 to 3 fail to open with code 8 and the fourth would open normally, so its absence
    // shows that the run stopped rather than that it failed too.
    for (int i = 1; i <= 4; ++i)
        files.push_back({{"path", "DCIM/100APPLE/IMG_000" + std::to_string(i) + ".JPG"},
                         {"content", "x" + std::to_string(i)},
                         {"open_rc", i <= 3 ? 8 : 0}});
    e.discover(files);
    const fs::path dest = e.tmp / "Photos";
    auto result = e.run(dest);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(),
              "device: device disconnected: too many consecutive file failures — device may be "
              "disconnected");
    EXPECT_TRUE(tree(dest).empty());               // no file, no part file, no temporary folder
    EXPECT_EQ(e.fake->calls("afc_file_open"), 3);  // the fourth file is never touched
    EXPECT_EQ(e.fake->open_handles(), 0) << e.fake->call_log();
}

TEST(ImobileEndToEnd, ALostDeviceMidFileEndsTheTransferAndLeavesNoPartialFile) {
    E2E e;
    json files = camera_roll();
    // The movie has 2109497 bytes, so the failure at 1048576 comes when part of it has already
    // been read.
    files[1]["read_fail_after"] = MiB;
    files[1]["read_fail_rc"] = 10;
    e.discover(files);
    const fs::path dest = e.tmp / "Photos";
    auto result = e.run(dest);
    ASSERT_FALSE(result);
    // One read failing with code 10 ends the run at once, unlike the open failures above, which
    // take three in a row.
    EXPECT_EQ(result.error().display(),
              "device: device disconnected: afc_file_read returned 10 after 1048576 bytes");
    EXPECT_EQ(tree(dest), (Lines{"IMG_0001.JPG"}));
    // The photo finished before the loss stays in the folder and in the ledger; the broken movie
    // is in neither.
    EXPECT_EQ(e.ledger_count(dest), 1);
    EXPECT_EQ(e.fake->open_handles(), 0);
}

TEST(ImobileEndToEnd, CancellingDuringAReadEndsTheTransferAndLeavesNoPartialFile) {
    E2E e;
    e.discover(camera_roll());
    std::stop_source cancel;
    e.fake->on_call(
        [&](const std::string& call, const std::string& path, unsigned long long offset) {
            // The stop is requested inside the movie, after the first photo is complete. It
            // depends on a read being reported at exactly 1048576: if the read size changes so
            // that none is, the run finishes and the test fails.
            if (call == "afc_file_read" && path == "DCIM/100APPLE/IMG_0002.MOV" && offset == MiB)
                cancel.request_stop();
        });
    const fs::path dest = e.tmp / "Photos";
    auto result = e.run(dest, cancel.get_token());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "device: operation cancelled");
    EXPECT_EQ(tree(dest), (Lines{"IMG_0001.JPG"}));
    EXPECT_EQ(e.fake->open_handles(), 0);
}

TEST(ImobileEndToEnd, AFullDestinationAnswersDiskFull) {
    E2E e;
    e.discover(json::array({{{"path", "DCIM/100APPLE/IMG_0001.MOV"}, {"fill", 3 * MiB}},
                            {{"path", "DCIM/100APPLE/IMG_0002.JPG"}, {"content", "small"}}}));
    const fs::path dest = e.tmp / "small-disk";
    fs::create_directories(dest);
    // The 3 MiB movie cannot fit in 2 MiB. Mounting needs privileges, and without them the test
    // fails here.
    ASSERT_EQ(::mount("tmpfs", dest.c_str(), "tmpfs", 0, "size=2m"), 0) << std::strerror(errno);
    auto result = e.run(dest);
    // List the folder before unmounting, or the empty directory beneath would be seen instead. The
    // unmount in turn comes before the first ASSERT on the result, whose early return would leave
    // the mount in place.
    const Lines left = tree(dest);
    ::umount2(dest.c_str(), MNT_DETACH);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(AppError::Kind::DiskFull)) << result.error().debug();
    // rfind with position 0 matches at the start alone, so more text may follow the system's
    // message.
    EXPECT_EQ(result.error().display().rfind("disk full: No space left on device", 0), 0u)
        << result.error().display();
    // gtest evaluates the streamed part on failure only, so front() is not called on an empty
    // list.
    EXPECT_TRUE(left.empty()) << left.front();
    EXPECT_EQ(e.fake->calls("afc_file_open"), 1);  // the walk stopped at once
    EXPECT_EQ(e.fake->open_handles(), 0);
}

}  // namespace
}  // namespace kv
