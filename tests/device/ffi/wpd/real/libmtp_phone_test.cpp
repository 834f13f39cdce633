// The portable-device backend through Debian's real libmtp and the layer's
// real udev code, against the emulated phone (tests/emulators/mtp): listing,
// scans, downloads and whole transfers, and the phone's faults as libmtp
// reports them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "db/database.h"
#include "device/ffi/wpd/mod.h"
#include "device/service.h"
#include "emulated_phone.h"
#include "platform/mtp/libmtp/libmtp_devices.h"
#include "support/support.h"
#include "support/tmpfs_mount.h"
#include "transfer/run.h"
#include "transfer/transfer_job.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::contains;
using test::EmulatedPhone;

constexpr std::time_t kJan15 = 1705314600;  // 2024-01-15 10:30:00 UTC

std::string bytes_of(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// Short pauses between retries; the phone's own time-outs are capped by the
// emulator.
WpdTiming quick_timing() {
    WpdTiming t;
    t.enum_retry_step = Millis{1};
    t.stream_retry_base = Millis{1};
    return t;
}

struct Rig {
    EmulatedPhone phone;
    std::shared_ptr<mtp::PortableDevices> platform = mtp::make_libmtp_portable_devices();
    std::shared_ptr<WpdBackend> backend;
    std::shared_ptr<DeviceService> service;
    std::shared_ptr<Database> db;
    std::map<std::string, std::string> files;  // remote path below DCIM etc. -> content

    explicit Rig(WpdTiming timing = quick_timing()) {
        test::emulator_config_path();
        backend = *new_wpd_backend(platform, std::move(timing));
        DeviceServiceParts parts;
        parts.wpd = backend;
        service = new_device_service(std::move(parts));
        auto opened = open_catalogue(phone.dir / "data" / "kestrovan.db");
        if (!opened) ADD_FAILURE() << opened.error().display();
        db = std::move(*opened);
    }

    void camera_roll() {
        files["IMG_20240115_103000.jpg"] =
            read(phone.add(phone.phone, "DCIM/Camera/IMG_20240115_103000.jpg", bytes_of(2'500'000, 1), kJan15));
        files["IMG_packet.jpg"] =
            read(phone.add(phone.phone, "DCIM/Camera/IMG_packet.jpg", bytes_of(1024 * 1024, 2), kJan15));
        files["VID_20240116.mp4"] =
            read(phone.add(phone.phone, "DCIM/Camera/VID_20240116.mp4", bytes_of(700, 3), kJan15 + 86400));
        files["Été à Zürich.jpg"] =
            read(phone.add(phone.phone, "DCIM/Camera/Été à Zürich.jpg", bytes_of(5000, 4), kJan15));
        files["Screenshot_1.png"] =
            read(phone.add(phone.phone, "Pictures/Screenshots/Screenshot_1.png", bytes_of(3000, 5), kJan15));
        phone.add(phone.phone, "Android/data/cache.jpg", "not a camera file");
        files["IMG_0002.jpg"] = read(phone.add(phone.sd, "DCIM/Camera/IMG_0002.jpg", bytes_of(4096, 6), kJan15));
    }
    static std::string read(const fs::path& p) { return test::read_file(p); }

    DeviceResult<std::vector<DeviceInfo>> discover() { return service->discover_devices(); }

    Expected<TransferResult, AppError> transfer(const fs::path& dest, std::stop_token cancel = {}) {
        fs::create_directories(dest);  // a transfer never makes its destination root
        return transfer_blocking_task(phone.mtp_id(), make_transfer_options(phone.mtp_id(), dest, false, false),
                                      *service, db, [](const TransferProgress&) {}, cancel);
    }
};

// Every regular file below `dest` by file name, and anything that is not a
// finished copy.
struct Placed {
    std::map<std::string, std::string> copies;
    std::vector<std::string> leftovers;
};

// Names and sizes, for messages that do not print megabytes.
std::string summary(const std::map<std::string, std::string>& files) {
    std::string s;
    for (const auto& [n, c] : files) s += n + " (" + std::to_string(c.size()) + ") ";
    return s;
}
#define EXPECT_SAME_FILES(a, b) EXPECT_TRUE((a) == (b)) << summary(a) << "\nvs " << summary(b)

Placed placed(const fs::path& dest) {
    Placed p;
    if (!fs::exists(dest)) return p;
    for (const auto& e : fs::recursive_directory_iterator(dest)) {
        if (!e.is_regular_file()) continue;
        const std::string name = e.path().filename().string();
        if (contains(name, ".part") || contains(name, ".kestrovan-tmp") || contains(name, "kv-stream-"))
            p.leftovers.push_back(name);
        else
            p.copies[name] = test::read_file(e.path());
    }
    return p;
}

// (file name, bytes) of every ledger row.
std::vector<std::pair<std::string, std::int64_t>> ledger_rows(Database& db) {
    std::vector<std::pair<std::string, std::int64_t>> rows;
    db.with_conn([&](sqlite::Connection& conn) {
        auto stmt = conn.prepare("SELECT filename, bytes FROM transferred ORDER BY id");
        if (!stmt) {
            ADD_FAILURE() << stmt.error().display();
            return;
        }
        while (true) {
            auto more = stmt->step();
            if (!more || !*more) break;
            rows.emplace_back(*stmt->column_text(0), *stmt->column_int64(1));
        }
    });
    return rows;
}

// What every run must leave, whatever went wrong: each file under a final
// name is a whole copy of its device file, nothing half-done is left, and
// each ledger row's bytes is its file's size on disk.
void expect_honest(const Rig& r, const fs::path& dest) {
    const Placed p = placed(dest);
    EXPECT_TRUE(p.leftovers.empty()) << p.leftovers.front();
    for (const auto& [name, content] : p.copies) {
        ASSERT_EQ(r.files.count(name), 1u) << name;
        EXPECT_TRUE(content == r.files.at(name)) << name << " is not a whole copy";
    }
    for (const auto& [name, bytes] : ledger_rows(*r.db)) {
        ASSERT_EQ(p.copies.count(name), 1u) << "a row for " << name << ", which was not placed";
        EXPECT_EQ(bytes, static_cast<std::int64_t>(p.copies.at(name).size())) << name;
    }
}

std::vector<std::string> failed_names(const TransferResult& t) {
    std::vector<std::string> names;
    for (const auto& f : t.failed) names.push_back(f.filename);
    std::sort(names.begin(), names.end());
    return names;
}

std::string failed_text(const TransferResult& t) {
    std::string s;
    for (const auto& f : t.failed) s += f.filename + ": " + f.error + "\n";
    return s;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The phone back without its faults: the next run copies the `rest` the
// faulty run left, fails nothing and leaves the whole camera roll placed and
// recorded; the run after it copies nothing again.
void expect_the_rest_copied_next_time(Rig& r, const fs::path& dest, std::size_t rest) {
    r.phone.faults.clear();
    r.phone.apply();
    ASSERT_TRUE(r.discover());
    auto again = r.transfer(dest);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->completed, rest);
    EXPECT_TRUE(again->failed.empty()) << failed_text(*again);
    EXPECT_SAME_FILES(placed(dest).copies, r.files);
    expect_honest(r, dest);
    auto third = r.transfer(dest);
    ASSERT_TRUE(third) << third.error().display();
    EXPECT_EQ(third->completed, 0u);
    EXPECT_EQ(third->skipped, r.files.size());
}

class LibmtpPhone : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test::emulator_loaded())
            << "run with LD_LIBRARY_PATH set to the emulator's folder (<build>/mtp-emulator)";
    }
};

TEST_F(LibmtpPhone, DiscoveryListsThePhoneByItsUdevNameWithoutOpeningIt) {
    Rig r;
    r.phone.model = "Pixel 7 Pro \xc3\x9c";  // udev escapes the blanks
    r.camera_roll();
    r.phone.apply();
    auto devices = r.discover();
    ASSERT_TRUE(devices) << devices.error().display();
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ((*devices)[0].id, r.phone.mtp_id());
    EXPECT_EQ((*devices)[0].name, "Pixel 7 Pro \xc3\x9c");
    EXPECT_EQ((*devices)[0].source, DeviceSource::Mtp);
    // Its storage figures are not asked of the phone either.
    auto storage = r.service->get_storage_info_device(r.phone.mtp_id());
    ASSERT_TRUE(storage) << storage.error().display();
    EXPECT_EQ(*storage, StorageInfo{});

    const std::string trace = r.phone.trace();
    EXPECT_FALSE(contains(trace, "open pixel")) << trace;
    EXPECT_FALSE(contains(trace, "claim pixel")) << trace;
    EXPECT_FALSE(contains(trace, "op pixel")) << trace;

    // Without a model in udev the name comes from libmtp's device table;
    // without a serial the id names the bus and port.
    r.phone.model = "";
    r.phone.serial = "";
    r.phone.apply();
    devices = r.discover();
    ASSERT_TRUE(devices) << devices.error().display();
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ((*devices)[0].id, "mtp:usb#vid_18d1&pid_4ee1#1&1-4");
    EXPECT_EQ((*devices)[0].name, "Nexus/Pixel (MTP)");
    EXPECT_FALSE(contains(r.phone.trace(), "claim pixel"));
    auto assets = r.service->enumerate_dcim_device((*devices)[0].id, {}, {});
    ASSERT_TRUE(assets) << assets.error().display();
    EXPECT_EQ(assets->size(), r.files.size());

    // Unplugged: gone from the next discovery.
    r.phone.plugged = false;
    r.phone.apply();
    devices = r.discover();
    ASSERT_TRUE(devices);
    EXPECT_TRUE(devices->empty());
}

// Most phones are not in libmtp's device table: libmtp recognises them by
// their interface's "MTP" string, and they copy the same.
TEST_F(LibmtpPhone, APhoneLibmtpDoesNotKnowIsRecognisedByItsInterfaceAndCopied) {
    Rig r;
    r.camera_roll();
    r.phone.vid_pid = "vid_1209&pid_0001";
    r.phone.extra = "vid 0x1209\npid 0x0001\nextensions microsoft.com: 1.0;\n";
    r.phone.apply();
    auto devices = r.discover();
    ASSERT_TRUE(devices) << devices.error().display();
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ((*devices)[0].id, "mtp:usb#vid_1209&pid_0001#EMU0001");
    EXPECT_EQ((*devices)[0].name, "Pixel 7");
    auto run = r.transfer(r.phone.dir / "Photos");
    ASSERT_TRUE(run) << run.error().display();
    EXPECT_EQ(run->completed, r.files.size());
    EXPECT_SAME_FILES(placed(r.phone.dir / "Photos").copies, r.files);
}

TEST_F(LibmtpPhone, TheCameraRollOfBothStoragesIsListedWithSizesDatesAndNames) {
    Rig r;
    r.camera_roll();
    // Over 4 GiB, sparse on disk.
    const auto big = r.phone.phone / "DCIM" / "Camera" / "VID_big.mp4";
    { std::ofstream(big).put('x'); }
    fs::resize_file(big, 5'000'000'000ull);
    const struct timespec ts[2] = {{kJan15, 0}, {kJan15, 0}};
    ::utimensat(AT_FDCWD, big.c_str(), ts, 0);
    r.phone.apply();
    ASSERT_TRUE(r.discover());

    auto assets = r.service->enumerate_dcim_device(r.phone.mtp_id(), {}, {});
    ASSERT_TRUE(assets) << assets.error().display();
    std::map<std::string, RemoteAsset> by_name;
    for (const auto& a : *assets) by_name[a.filename] = a;
    std::set<std::string> names;
    for (const auto& [n, a] : by_name) names.insert(n);
    EXPECT_EQ(names, (std::set<std::string>{"IMG_20240115_103000.jpg", "IMG_packet.jpg", "VID_20240116.mp4",
                                            "Été à Zürich.jpg", "Screenshot_1.png", "IMG_0002.jpg",
                                            "VID_big.mp4"}));
    EXPECT_EQ(by_name["IMG_20240115_103000.jpg"].bytes, 2'500'000);
    EXPECT_EQ(by_name["IMG_20240115_103000.jpg"].modified_at, kJan15);
    EXPECT_EQ(by_name["VID_20240116.mp4"].modified_at, kJan15 + 86400);
    EXPECT_EQ(by_name["VID_big.mp4"].bytes, 5'000'000'000ll);
    EXPECT_EQ(by_name["IMG_0002.jpg"].bytes, 4096);
    for (const auto& [n, a] : by_name) EXPECT_FALSE(a.remote_path.empty()) << n;
    // The phone was opened for the scan and let go after it.
    const std::string trace = r.phone.trace();
    EXPECT_TRUE(contains(trace, "claim pixel"));
    EXPECT_TRUE(contains(trace, "release pixel"));
}

TEST_F(LibmtpPhone, DownloadsAreByteIdenticalWhateverTheirSizeAgainstThePacketSize) {
    Rig r;
    r.camera_roll();
    // Sizes around the 512-byte packet and the 1 MiB read.
    const std::vector<std::size_t> sizes = {0, 1, 499, 500, 512, 1024 * 1024 - 12, 1024 * 1024 + 1};
    for (std::size_t i = 0; i < sizes.size(); ++i)
        r.phone.add(r.phone.phone, "DCIM/Camera/IMG_size" + std::to_string(i) + ".jpg", bytes_of(sizes[i], 10 + i));
    r.phone.apply();
    ASSERT_TRUE(r.discover());
    auto assets = r.service->enumerate_dcim_device(r.phone.mtp_id(), {}, {});
    ASSERT_TRUE(assets) << assets.error().display();
    std::map<std::string, std::string> remote;
    for (const auto& a : *assets) remote[a.filename] = a.remote_path;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::string name = "IMG_size" + std::to_string(i) + ".jpg";
        SCOPED_TRACE(name);
        ASSERT_TRUE(remote.count(name));
        const auto target = r.phone.dir / "out" / name;
        auto got = r.service->download_file_device(r.phone.mtp_id(), remote[name], target, {});
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_EQ(*got, sizes[i]);
        EXPECT_TRUE(test::read_file(target) == bytes_of(sizes[i], 10 + i));
        EXPECT_FALSE(fs::exists(target.string() + ".part"));
    }
    for (const auto& name : {"IMG_20240115_103000.jpg", "Été à Zürich.jpg", "IMG_0002.jpg"}) {
        const auto target = r.phone.dir / "out" / name;
        auto got = r.service->download_file_device(r.phone.mtp_id(), remote[name], target, {});
        ASSERT_TRUE(got) << name << ": " << got.error().display();
        EXPECT_TRUE(test::read_file(target) == r.files[name]) << name;
    }
}

TEST_F(LibmtpPhone, ATransferCopiesTheCameraRollOnceAndASecondRunCopiesNothing) {
    Rig r;
    r.camera_roll();
    r.phone.apply();
    ASSERT_TRUE(r.discover());
    const auto dest = r.phone.dir / "Photos";
    auto first = r.transfer(dest);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->completed, r.files.size());
    EXPECT_TRUE(first->failed.empty());
    const Placed p = placed(dest);
    EXPECT_SAME_FILES(p.copies, r.files);
    EXPECT_TRUE(p.leftovers.empty());

    r.phone.clear_trace();
    auto second = r.transfer(dest);
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(second->completed, 0u);
    EXPECT_EQ(second->skipped, r.files.size());
    EXPECT_SAME_FILES(placed(dest).copies, r.files);
    // Nothing was read from the phone the second time.
    EXPECT_FALSE(contains(r.phone.trace(), "read ")) << r.phone.trace();
}

// A destination that fills ends the run as a full disk. The run reaches its
// folder through a descriptor, by a path that means something inside the
// process only: no answer, log line or progress report names it.
TEST_F(LibmtpPhone, AFullDestinationEndsTheRunAsDiskFullAndNoTextNamesADescriptorPath) {
    if (!test::TmpfsMount::can_mount()) GTEST_SKIP() << "needs root (mounts a small tmpfs)";
    Rig r;
    r.camera_roll();
    r.phone.apply();
    ASSERT_TRUE(r.discover());
    test::TmpfsMount small("size=1m");
    const fs::path dest = small.path() / "Photos";
    fs::create_directories(dest);
    test::LogCapture log;
    std::vector<std::string> texts;
    auto result = transfer_blocking_task(
        r.phone.mtp_id(), make_transfer_options(r.phone.mtp_id(), dest, false, false), *r.service,
        r.db,
        [&](const TransferProgress& p) {
            if (p.in_flight_filename) texts.push_back(*p.in_flight_filename);
            if (p.last_finished) texts.push_back(p.last_finished->filename);
        },
        {});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(AppError::Kind::DiskFull)) << result.error().display();
    texts.push_back(result.error().display());
    EXPECT_EQ(log.count("streaming transfer failed"), 1u);
    for (auto& line : test::log_lines(log)) texts.push_back(std::move(line));
    EXPECT_EQ(test::naming_descriptor_paths(texts), std::vector<std::string>{});
}

TEST_F(LibmtpPhone, AFileThePhoneChangesDuringItsCopyIsNotPublished) {
    Rig r;
    r.camera_roll();
    r.phone.faults = {"change_on_read DCIM/Camera/IMG_20240115_103000.jpg"};
    r.phone.apply();
    ASSERT_TRUE(r.discover());
    const auto dest = r.phone.dir / "Photos";
    auto run = r.transfer(dest);
    ASSERT_TRUE(run) << run.error().display();
    ASSERT_TRUE(contains(r.phone.trace(), "changed DCIM/Camera/IMG_20240115_103000.jpg"));
    const Placed p = placed(dest);
    EXPECT_EQ(p.copies.count("IMG_20240115_103000.jpg"), 0u)
        << "a copy matching no state the file ever had was published";
    EXPECT_EQ(run->failed.size(), 1u);
    EXPECT_EQ(p.copies.count("VID_20240116.mp4"), 1u);
    EXPECT_TRUE(p.leftovers.empty());

    // Next time the file is copied as it is now.
    r.phone.faults.clear();
    r.phone.apply();
    ASSERT_TRUE(r.discover());
    auto again = r.transfer(dest);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->completed, 1u);
    EXPECT_TRUE(placed(dest).copies.at("IMG_20240115_103000.jpg") ==
                test::read_file(r.phone.phone / "DCIM/Camera/IMG_20240115_103000.jpg"));
}

TEST_F(LibmtpPhone, UnpluggedMidTransferTheRunEndsAsDeviceGoneAndTheRestIsCopiedNextTime) {
    Rig r;
    r.camera_roll();
    // The 2.5 MB photo is sent in bulk transfers 182 to 338: unplugged in
    // the middle of it.
    r.phone.faults = {"unplug_after_transfers 260"};
    r.phone.apply();
    ASSERT_TRUE(r.discover());
    const auto dest = r.phone.dir / "Photos";
    auto run = r.transfer(dest);
    ASSERT_FALSE(run);
    EXPECT_TRUE(contains(r.phone.trace(), "unplugged pixel"));
    // The file being read fails; the next one finds the phone gone and the
    // walk ends there.
    EXPECT_EQ(run.error().display().rfind("device: device disconnected: MTP access lost: ", 0), 0u)
        << run.error().display();
    const Placed p = placed(dest);
    EXPECT_TRUE(p.leftovers.empty());
    for (const auto& [name, content] : p.copies) EXPECT_TRUE(content == r.files.at(name)) << name;
    EXPECT_LT(p.copies.size(), r.files.size());

    // Plugged in again: the rest comes.
    ASSERT_NO_FATAL_FAILURE(
        expect_the_rest_copied_next_time(r, dest, r.files.size() - p.copies.size()));
}

TEST_F(LibmtpPhone, APhoneAnotherProgramHoldsIsNamedBusy) {
    Rig r;
    r.camera_roll();
    // What udev's sysfs shows while a program holds the interface.
    const auto sys = r.phone.dir / "sys" / "1-4";
    fs::create_directories(sys / "1-4:1.0");
    fs::create_symlink("../../../../bus/usb/drivers/usbfs", sys / "1-4:1.0" / "driver");
    r.phone.faults = {"busy"};
    r.phone.extra = "syspath " + sys.string() + "\n";
    r.phone.apply();
    auto devices = r.discover();
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->size(), 1u);  // still listed: listing never opens it
    auto assets = r.service->enumerate_dcim_device(r.phone.mtp_id(), {}, {});
    ASSERT_FALSE(assets);
    EXPECT_EQ(assets.error().display(),
              DeviceError::device_gone("MTP device " + r.phone.id() +
                                       " unavailable: device busy (held by another program such as the file manager)")
                  .display());
    EXPECT_TRUE(contains(r.phone.trace(), "claim pixel busy"));
    auto got = r.service->download_file_device(r.phone.mtp_id(), "DCIM/Camera/IMG_0002.jpg", r.phone.dir / "x.jpg", {});
    ASSERT_FALSE(got);
    EXPECT_TRUE(contains(got.error().display(), "device busy (held by another program such as the file manager)"))
        << got.error().display();
}

TEST_F(LibmtpPhone, AFileThatVanishesBeforeItsReadFailsAloneAndTheRestIsCopied) {
    Rig r;
    r.camera_roll();
    r.phone.faults = {"vanish_on_read DCIM/Camera/VID_20240116.mp4"};
    r.phone.apply();
    ASSERT_TRUE(r.discover());
    const auto dest = r.phone.dir / "Photos";
    auto run = r.transfer(dest);
    ASSERT_TRUE(run) << run.error().display();
    EXPECT_EQ(run->completed, r.files.size() - 1);
    ASSERT_EQ(run->failed.size(), 1u);
    auto expected = r.files;
    expected.erase("VID_20240116.mp4");
    const Placed p = placed(dest);
    EXPECT_SAME_FILES(p.copies, expected);
    EXPECT_TRUE(p.leftovers.empty());
}

TEST_F(LibmtpPhone, SlowAnswersStillCompleteAndAReadThatNeverAnswersEndsTheRunAsDeviceGone) {
    {
        Rig r;
        r.camera_roll();
        r.phone.faults = {"delay_ms 2"};
        r.phone.apply();
        ASSERT_TRUE(r.discover());
        auto run = r.transfer(r.phone.dir / "Photos");
        ASSERT_TRUE(run) << run.error().display();
        EXPECT_EQ(run->completed, r.files.size());
    }
    {
        Rig r;
        r.camera_roll();
        // No read is ever answered: each file's read times out in libmtp
        // and fails that file, until the run gives the phone up.
        r.phone.faults = {"stall_op 0x1009"};
        r.phone.apply();
        ASSERT_TRUE(r.discover());
        const auto dest = r.phone.dir / "Photos";
        auto run = r.transfer(dest);
        ASSERT_FALSE(run);
        EXPECT_TRUE(contains(r.phone.trace(), "stalled 0x1009"));
        EXPECT_EQ(run.error().display(),
                  "device: device disconnected: too many consecutive file failures \xe2\x80\x94 device may be "
                  "disconnected");
        const Placed p = placed(dest);
        EXPECT_TRUE(p.copies.empty()) << summary(p.copies);
        EXPECT_TRUE(p.leftovers.empty());
    }
}

TEST_F(LibmtpPhone, AFolderListingThatNeverAnswersIsRetriedThenLeftOutWithAWarning) {
    test::LogCapture logs;
    Rig r;
    r.camera_roll();
    r.phone.faults = {"stall_op 0x1007"};  // object handles never come
    r.phone.apply();
    ASSERT_TRUE(r.discover());
    auto assets = r.service->enumerate_dcim_device(r.phone.mtp_id(), {}, {});
    ASSERT_TRUE(assets) << assets.error().display();
    EXPECT_TRUE(assets->empty());
    // Four attempts for each storage's root.
    EXPECT_EQ(count_of(r.phone.trace(), "stalled 0x1007"), 8u);
    std::size_t warnings = 0;
    for (const auto& e : logs.events())
        if (e.message == "wpd: child enumeration still truncated after retries \xe2\x80\x94 count may be low") ++warnings;
    EXPECT_EQ(warnings, 2u);
}

TEST_F(LibmtpPhone, ErrorAnswersFromThePhoneFailOnlyTheFilesTheyHit) {
    Rig r;
    r.camera_roll();
    // The first two reads are refused with GeneralError.
    r.phone.faults = {"fail_op 0x1009 0x2002 2"};
    r.phone.apply();
    ASSERT_TRUE(r.discover());
    auto run = r.transfer(r.phone.dir / "Photos");
    ASSERT_TRUE(run) << run.error().display();
    EXPECT_EQ(run->failed.size(), 2u);
    EXPECT_EQ(run->completed, r.files.size() - 2);
    EXPECT_TRUE(placed(r.phone.dir / "Photos").leftovers.empty());
}

TEST_F(LibmtpPhone, ACancelledDownloadLeavesNothingBehind) {
    Rig r;
    r.camera_roll();
    r.phone.apply();
    ASSERT_TRUE(r.discover());
    auto assets = r.service->enumerate_dcim_device(r.phone.mtp_id(), {}, {});
    ASSERT_TRUE(assets);
    std::string remote;
    for (const auto& a : *assets)
        if (a.filename == "IMG_20240115_103000.jpg") remote = a.remote_path;
    const auto target = r.phone.dir / "out" / "IMG.jpg";
    std::stop_source stop;
    std::atomic<int> calls{0};
    auto got = r.backend->download_file(
        r.phone.id(), remote, target,
        [&](std::uint64_t bytes, std::uint64_t) {
            ++calls;
            if (bytes > 0) stop.request_stop();
        },
        stop.get_token());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), DeviceError::cancelled().display());
    EXPECT_GE(calls.load(), 2);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(target.string() + ".part"));
    // The phone was let go: the next download opens it again and completes.
    auto again = r.backend->download_file(r.phone.id(), remote, target, {}, {});
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_TRUE(test::read_file(target) == r.files["IMG_20240115_103000.jpg"]);
}

// A cancel in the middle of a long file stops the phone's sending then and
// there: the download answers the cancellation with nothing left behind,
// most of the file never crosses the link, and the phone copies again after.
TEST_F(LibmtpPhone, ACancelInTheMiddleOfALongFileStopsItsReadAtOnce) {
    Rig r;
    r.camera_roll();
    constexpr std::size_t kLong = 48 * 1024 * 1024;
    const std::string rel = "DCIM/Camera/VID_long.mp4";
    r.phone.add(r.phone.phone, rel, bytes_of(kLong, 9), kJan15);
    for (const char* extra : {"", "no_partial\n"}) {
        SCOPED_TRACE(*extra ? "read whole" : "read in parts");
        r.phone.extra = extra;
        r.phone.apply();
        r.phone.clear_trace();
        ASSERT_TRUE(r.discover());
        auto assets = r.service->enumerate_dcim_device(r.phone.mtp_id(), {}, {});
        ASSERT_TRUE(assets) << assets.error().display();
        std::string remote;
        for (const auto& a : *assets)
            if (a.filename == "VID_long.mp4") remote = a.remote_path;
        ASSERT_FALSE(remote.empty());
        const auto target = r.phone.dir / "out" / "VID_long.mp4";
        fs::remove(target);
        std::stop_source stop;
        auto got = r.backend->download_file(
            r.phone.id(), remote, target,
            [&](std::uint64_t bytes, std::uint64_t) {
                if (bytes > 0) stop.request_stop();
            },
            stop.get_token());
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().display(), DeviceError::cancelled().display());
        EXPECT_FALSE(fs::exists(target));
        EXPECT_FALSE(fs::exists(target.string() + ".part"));
        // What the phone was asked for, less what it never got to send.
        const std::string trace = r.phone.trace();
        std::uint64_t sent = 0;
        std::istringstream lines(trace);
        for (std::string line; std::getline(lines, line);) {
            const auto bytes = line.find("bytes=");
            if (bytes == std::string::npos) continue;
            const std::uint64_t n = std::stoull(line.substr(bytes + 6));
            if (line.rfind("read " + rel + " ", 0) == 0) sent += n;
            if (line.rfind("unsent " + rel + " ", 0) == 0) sent -= std::min(sent, n);
        }
        EXPECT_GT(sent, 0u) << trace;
        EXPECT_LT(sent, kLong / 4) << "the phone sent most of the file after the cancel" << trace.substr(trace.size() > 3000 ? trace.size() - 3000 : 0);

        auto again = r.backend->download_file(r.phone.id(), remote, target, {}, {});
        ASSERT_TRUE(again) << again.error().display();
        EXPECT_EQ(*again, kLong);
        EXPECT_TRUE(test::read_file(target) == bytes_of(kLong, 9));
    }
}

// A file the phone sends at another length than it listed is not copied: it
// fails as a file changed on the device, is never placed or recorded, and
// comes whole with the next run. Phones list stale sizes (a photo edited in
// place), so a file longer than listed must fail too, read in parts or whole.
TEST_F(LibmtpPhone, AFileSentAtAnotherLengthThanListedIsNotPlacedAndIsCopiedNextTime) {
    const std::string big = "IMG_20240115_103000.jpg";  // 2,500,000 bytes
    const std::string edited = "IMG_20240115_edited.jpg";
    const std::string big_rel = "DCIM/Camera/" + big;
    const std::string edited_rel = "DCIM/Camera/" + edited;
    struct Case {
        const char* name;
        std::string photo;
        std::string fault;
        std::string extra;
    } cases[] = {
        {"ended early, read in parts", big, "end_early 1000000 " + big_rel, ""},
        {"ended early, read whole", big, "end_early 1000000 " + big_rel, "no_partial\n"},
        {"longer than listed, read whole", big, "listed_size 2400000 " + big_rel, "no_partial\n"},
        {"longer than listed, read in parts", big, "listed_size 2400000 " + big_rel, ""},
        {"far longer than listed, read in parts", big, "listed_size 1000000 " + big_rel, ""},
        {"an edited photo listed at its old size, read in parts", edited,
         "listed_size 128838 " + edited_rel, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.camera_roll();
        r.files[edited] = Rig::read(r.phone.add(r.phone.phone, edited_rel, bytes_of(135'838, 8), kJan15));
        r.phone.faults = {c.fault};
        r.phone.extra = c.extra;
        r.phone.apply();
        ASSERT_TRUE(r.discover());
        const auto dest = r.phone.dir / "Photos";
        auto run = r.transfer(dest);
        ASSERT_TRUE(run) << run.error().display();
        ASSERT_EQ(failed_names(*run), std::vector<std::string>{c.photo}) << failed_text(*run);
        EXPECT_EQ(run->failed[0].error,
                  "io: " + c.photo + " changed on the device while it was copied; it is copied again next time");
        EXPECT_EQ(run->completed, r.files.size() - 1);
        EXPECT_EQ(placed(dest).copies.count(c.photo), 0u);
        for (const auto& [name, bytes] : ledger_rows(*r.db)) EXPECT_NE(name, c.photo) << "recorded";
        expect_honest(r, dest);

        ASSERT_NO_FATAL_FAILURE(expect_the_rest_copied_next_time(r, dest, 1));
    }
}

// The single-file download holds the copy to what the phone sends, as the
// walk does: nothing lands at the target, and once the phone lists the file
// right it comes whole.
TEST_F(LibmtpPhone, ADownloadOfAFileSentAtAnotherLengthThanListedFailsAndComesWholeOnceListedRight) {
    const std::string edited = "IMG_20240115_edited.jpg";
    const std::string rel = "DCIM/Camera/" + edited;
    struct Case {
        const char* name;
        std::string fault;
        std::string extra;
    } cases[] = {
        {"longer than listed, read in parts", "listed_size 128838 " + rel, ""},
        {"longer than listed, read whole", "listed_size 128838 " + rel, "no_partial\n"},
        {"shorter than listed, read in parts", "end_early 100000 " + rel, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.camera_roll();
        const std::string content = Rig::read(r.phone.add(r.phone.phone, rel, bytes_of(135'838, 8), kJan15));
        r.phone.faults = {c.fault};
        r.phone.extra = c.extra;
        r.phone.apply();
        ASSERT_TRUE(r.discover());
        auto assets = r.service->enumerate_dcim_device(r.phone.mtp_id(), {}, {});
        ASSERT_TRUE(assets) << assets.error().display();
        std::string remote;
        for (const auto& a : *assets)
            if (a.filename == edited) remote = a.remote_path;
        ASSERT_FALSE(remote.empty());
        const auto target = r.phone.dir / "out" / edited;
        auto got = r.service->download_file_device(r.phone.mtp_id(), remote, target, {});
        ASSERT_FALSE(got) << "copied " << *got << " bytes as whole";
        EXPECT_EQ(got.error().display(),
                  "io: " + edited + " changed on the device while it was copied; it is copied again next time");
        EXPECT_FALSE(fs::exists(target));
        EXPECT_FALSE(fs::exists(target.string() + ".part"));

        r.phone.faults.clear();
        r.phone.apply();
        ASSERT_TRUE(r.discover());
        auto again = r.service->download_file_device(r.phone.mtp_id(), remote, target, {});
        ASSERT_TRUE(again) << again.error().display();
        EXPECT_EQ(*again, content.size());
        EXPECT_TRUE(test::read_file(target) == content);
    }
}

// A folder or storage the phone would not list in full after every retry is
// named among the failed items (storage name and folders, as the page shows
// them) instead of vanishing from a successful answer; the next run lists it
// again.
TEST_F(LibmtpPhone, AFolderThePhoneWillNotListIsNamedAmongTheFailedItemsAndReadNextTime) {
    struct Case {
        const char* name;
        std::function<std::vector<std::string>(const EmulatedPhone&)> faults;
        std::vector<std::string> failed;  // sorted
        std::vector<std::string> unseen;  // files never read
    } cases[] = {
        {"the SD card's root, refused four times",
         [](const EmulatedPhone& p) { return std::vector<std::string>{"fail_listing 4 " + p.sd.string()}; },
         {"SD card"},
         {"IMG_0002.jpg"}},
        {"a folder under the SD card's DCIM, always refused",
         [](const EmulatedPhone& p) {
             return std::vector<std::string>{"fail_listing 0 " + (p.sd / "DCIM/Camera").string()};
         },
         {"SD card/DCIM/Camera"},
         {"IMG_0002.jpg"}},
        {"every object list refused",
         [](const EmulatedPhone&) { return std::vector<std::string>{"fail_op 0x1007 0x2002"}; },
         {"Internal shared storage", "SD card"},
         {"IMG_20240115_103000.jpg", "IMG_packet.jpg", "VID_20240116.mp4", "Été à Zürich.jpg",
          "Screenshot_1.png", "IMG_0002.jpg"}},
        {"object lists that never come",
         [](const EmulatedPhone&) { return std::vector<std::string>{"stall_op 0x1007"}; },
         {"Internal shared storage", "SD card"},
         {"IMG_20240115_103000.jpg", "IMG_packet.jpg", "VID_20240116.mp4", "Été à Zürich.jpg",
          "Screenshot_1.png", "IMG_0002.jpg"}},
        // Three refusals are within the retries: nothing is missing.
        {"the SD card's root, refused three times",
         [](const EmulatedPhone& p) { return std::vector<std::string>{"fail_listing 3 " + p.sd.string()}; },
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.camera_roll();
        r.phone.faults = c.faults(r.phone);
        r.phone.apply();
        ASSERT_TRUE(r.discover());
        const auto dest = r.phone.dir / "Photos";
        auto run = r.transfer(dest);
        ASSERT_TRUE(run) << run.error().display();
        EXPECT_EQ(failed_names(*run), c.failed) << failed_text(*run);
        for (const auto& f : run->failed)
            EXPECT_TRUE(contains(f.error, "could not be listed in full")) << f.error;
        EXPECT_EQ(run->completed, r.files.size() - c.unseen.size());
        auto expected = r.files;
        for (const auto& name : c.unseen) expected.erase(name);
        EXPECT_SAME_FILES(placed(dest).copies, expected);
        expect_honest(r, dest);

        ASSERT_NO_FATAL_FAILURE(expect_the_rest_copied_next_time(r, dest, c.unseen.size()));
    }
}

// Each folder is listed twice, to tell a folder libmtp read in full from one
// it silently cut short. A phone that answers the same children in another
// order, or names one of them twice, has listed the folder in full: nothing
// is named failed and every file is copied once. A child left out of one
// list still names the folder, and whatever either list found is copied.
TEST_F(LibmtpPhone, AFolderListedInAnotherOrderOrWithAChildNamedTwiceIsListedInFull) {
    struct Case {
        const char* name;
        std::function<std::vector<std::string>(const EmulatedPhone&)> faults;
        std::vector<std::string> failed;  // sorted
    } cases[] = {
        {"every folder in reverse order every second time",
         [](const EmulatedPhone& p) {
             std::vector<std::string> f;
             for (const auto& root : {p.phone, p.sd}) {
                 f.push_back("reorder_listing " + root.string());
                 for (const auto& e : fs::recursive_directory_iterator(root))
                     if (e.is_directory()) f.push_back("reorder_listing " + e.path().string());
             }
             return f;
         },
         {}},
        {"a child named twice in the first of each two lists",
         [](const EmulatedPhone& p) {
             return std::vector<std::string>{"repeat_in_listing 1 " + (p.phone / "DCIM/Camera").string(),
                                             "repeat_in_listing 1 " + p.phone.string()};
         },
         {}},
        {"a child named twice in the second of each two lists",
         [](const EmulatedPhone& p) {
             return std::vector<std::string>{"repeat_in_listing 2 " + (p.phone / "DCIM/Camera").string(),
                                             "repeat_in_listing 2 " + p.phone.string()};
         },
         {}},
        {"a child named twice in one of each two lists, left out of the other",
         [](const EmulatedPhone& p) {
             const auto camera = (p.phone / "DCIM/Camera").string();
             return std::vector<std::string>{"repeat_in_listing 1 " + camera, "drop_from_listing 2 " + camera};
         },
         {"Internal shared storage/DCIM/Camera"}},
        {"a child left out of the second of each two lists, the rest in reverse order",
         [](const EmulatedPhone& p) {
             const auto camera = (p.phone / "DCIM/Camera").string();
             return std::vector<std::string>{"reorder_listing " + camera, "drop_from_listing 2 " + camera};
         },
         {"Internal shared storage/DCIM/Camera"}},
        {"a child left out of the first of each two lists",
         [](const EmulatedPhone& p) {
             return std::vector<std::string>{"drop_from_listing 1 " + (p.phone / "DCIM/Camera").string()};
         },
         {"Internal shared storage/DCIM/Camera"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.camera_roll();
        r.phone.faults = c.faults(r.phone);
        r.phone.apply();
        ASSERT_TRUE(r.discover());
        const auto dest = r.phone.dir / "Photos";
        auto run = r.transfer(dest);
        ASSERT_TRUE(run) << run.error().display();
        const std::string trace = r.phone.trace();
        // The phone did answer as the case says.
        EXPECT_TRUE(contains(trace, "reordered listing") || contains(trace, "repeated in listing") ||
                    contains(trace, "dropped from listing"))
            << trace;
        EXPECT_EQ(failed_names(*run), c.failed) << failed_text(*run);
        for (const auto& f : run->failed)
            EXPECT_TRUE(contains(f.error, "could not be listed in full")) << f.error;
        EXPECT_EQ(run->completed, r.files.size());
        EXPECT_SAME_FILES(placed(dest).copies, r.files);
        expect_honest(r, dest);

        ASSERT_NO_FATAL_FAILURE(expect_the_rest_copied_next_time(r, dest, 0));
    }
}

// A storage list the phone will not give never reads as a phone with nothing
// on it.
TEST_F(LibmtpPhone, AStorageListThePhoneWillNotGiveEndsTheRunWithItsReason) {
    Rig r;
    r.camera_roll();
    r.phone.faults = {"fail_op 0x1004 0x2002"};
    r.phone.apply();
    ASSERT_TRUE(r.discover());
    const auto dest = r.phone.dir / "Photos";
    auto run = r.transfer(dest);
    ASSERT_FALSE(run) << "completed=" << run->completed;
    EXPECT_TRUE(contains(run.error().display(), "the device's storages could not be listed"))
        << run.error().display();
    EXPECT_TRUE(placed(dest).copies.empty());
    expect_honest(r, dest);

    ASSERT_NO_FATAL_FAILURE(expect_the_rest_copied_next_time(r, dest, r.files.size()));
}

// Unplugged while the SD card's video is being read: the video fails, and
// the internal storage, still to be listed, ends the run as the lost phone
// instead of an empty success that never mentions its photos.
TEST_F(LibmtpPhone, UnpluggedBeforeAStorageIsListedTheRunEndsAsTheLostPhone) {
    Rig r;
    r.camera_roll();
    // The SD card is read first: its 4 KiB photo, then the video, sent in
    // about 155 bulk transfers from the 85th on; the phone leaves in the
    // middle of the video.
    r.files["VID_20240003.mp4"] =
        Rig::read(r.phone.add(r.phone.sd, "DCIM/Camera/VID_20240003.mp4", bytes_of(2'500'000, 7), kJan15));
    r.phone.faults = {"unplug_after_transfers 160"};
    r.phone.apply();
    ASSERT_TRUE(r.discover());
    const auto dest = r.phone.dir / "Photos";
    auto run = r.transfer(dest);
    ASSERT_TRUE(contains(r.phone.trace(), "unplugged pixel"));
    ASSERT_FALSE(run) << "completed=" << run->completed << " failed=" << failed_text(*run);
    EXPECT_EQ(run.error().display().rfind("device: device disconnected: MTP access lost: ", 0), 0u)
        << run.error().display();
    const Placed p = placed(dest);
    EXPECT_EQ(p.copies.size(), 1u) << summary(p.copies);
    expect_honest(r, dest);

    ASSERT_NO_FATAL_FAILURE(expect_the_rest_copied_next_time(r, dest, r.files.size() - 1));
}

// One garbled USB transfer of a phone that stays attached fails at most the
// file it hit: udev still lists the phone, so the rest of the run goes on.
TEST_F(LibmtpPhone, ASingleUsbErrorWhileAttachedFailsAtMostOneFileAndTheRunGoesOn) {
    for (int after : {40, 60, 80}) {
        SCOPED_TRACE("after " + std::to_string(after) + " transfers");
        Rig r;
        r.camera_roll();
        r.phone.faults = {"usb_error_after_transfers " + std::to_string(after)};
        r.phone.apply();
        ASSERT_TRUE(r.discover());
        const auto dest = r.phone.dir / "Photos";
        auto run = r.transfer(dest);
        ASSERT_TRUE(contains(r.phone.trace(), "usb error pixel"));
        ASSERT_TRUE(run) << run.error().display();
        EXPECT_LE(run->failed.size(), 1u) << failed_text(*run);
        EXPECT_EQ(run->completed + run->failed.size(), r.files.size()) << failed_text(*run);
        expect_honest(r, dest);

        ASSERT_NO_FATAL_FAILURE(expect_the_rest_copied_next_time(r, dest, run->failed.size()));
    }
}

// A cancel while a folder listing stalls is answered as the cancellation once
// the call in flight returns: no further attempt, no pause waited out, and
// never a success. Fired during a retry pause, and while the phone's answer
// is awaited.
TEST_F(LibmtpPhone, ACancelDuringAStalledListingIsAnsweredAsTheCancellationAtOnce) {
    struct Case {
        const char* name;
        bool in_pause;           // fired in the first retry pause
        std::size_t fire_after;  // else: fired once this many listings stalled
        std::size_t stalls;      // listings asked of the phone in all
    } cases[] = {
        {"during a pause", true, 0, 1},
        {"while the first listing is awaited", false, 1, 1},
        // The first storage used up its four attempts; the cancel comes while
        // the last storage, the walk's last folder, is awaited.
        {"while the last storage's listing is awaited", false, 5, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::stop_source stop;
        auto fake_sleeper = std::make_shared<FakeSleeper>();
        fake_sleeper->on_sleep([&](std::size_t, Millis) { stop.request_stop(); });
        WpdTiming timing = quick_timing();
        if (c.in_pause) {
            timing.enum_retry_step = Millis{60'000};  // a pause nobody waits out
            timing.sleeper = fake_sleeper;
        }
        Rig r(timing);
        r.camera_roll();
        r.phone.faults = {"stall_op 0x1007"};
        r.phone.apply();
        ASSERT_TRUE(r.discover());
        const auto dest = r.phone.dir / "Photos";
        std::jthread watcher;
        if (!c.in_pause)
            watcher = std::jthread([&](std::stop_token own) {
                while (!own.stop_requested() && count_of(r.phone.trace(), "stalled 0x1007") < c.fire_after)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                stop.request_stop();
            });
        const auto started = std::chrono::steady_clock::now();
        auto run = r.transfer(dest, stop.get_token());
        const auto took = std::chrono::steady_clock::now() - started;
        if (watcher.joinable()) watcher.join();
        ASSERT_FALSE(run) << "completed=" << run->completed << " failed=" << failed_text(*run);
        EXPECT_EQ(run.error().display(), "device: operation cancelled");
        EXPECT_EQ(count_of(r.phone.trace(), "stalled 0x1007"), c.stalls) << "listing attempts after the cancel";
        if (c.in_pause) EXPECT_EQ(fake_sleeper->requests().size(), 1u);
        EXPECT_LT(took, std::chrono::seconds(10));
        EXPECT_TRUE(placed(dest).copies.empty());
        expect_honest(r, dest);
    }
}

// Whatever fails in a listing, every file the walk met is copied or named: a
// folder the phone no longer lists is named among the failed items, and a
// child whose information the phone failed to give once (libmtp then leaves
// it out of the folder's list without a word) is listed again instead of
// dropping out of a successful answer. The faults are armed after each of the
// first files, and every case runs several times, so that they meet the
// finishing of the files before them at every stage.
TEST_F(LibmtpPhone, ListingsThatFailMidRunLoseNoFileTheWalkMet) {
    // The walk takes the SD card first, then Pictures, then DCIM's folders
    // in reverse order: 3, 2, 2 and 6 files.
    const auto refused_after = [](int n) { return "fail_listings_after_files " + std::to_string(n); };
    const auto info_lost_after = [](int n) { return "fail_op_after_files " + std::to_string(n) + " 0x1008 0x2002 1"; };
    struct Case {
        std::vector<std::string> faults;
        std::vector<std::string> failed;
        std::size_t completed;
    } cases[] = {
        {{refused_after(1)}, {"Internal shared storage"}, 3},
        {{refused_after(3)}, {"Internal shared storage"}, 3},
        {{refused_after(4)}, {"Internal shared storage/DCIM"}, 5},
        {{refused_after(5)}, {"Internal shared storage/DCIM"}, 5},
        {{refused_after(6)}, {"Internal shared storage/DCIM/Camera"}, 7},
        {{refused_after(7)}, {"Internal shared storage/DCIM/Camera"}, 7},
        // One object's information lost in the next listing.
        {{info_lost_after(0)}, {}, 13},
        {{info_lost_after(1)}, {}, 13},
        {{info_lost_after(3)}, {}, 13},
        {{info_lost_after(4)}, {}, 13},
        {{info_lost_after(6)}, {}, 13},
        // Lost while the storage is listed, and then no listing answered.
        {{info_lost_after(3), refused_after(4)}, {"Internal shared storage/DCIM"}, 5},
        {{info_lost_after(5), refused_after(6)}, {"Internal shared storage/DCIM/Camera"}, 7},
    };
    constexpr int kRounds = 4;
    for (const auto& c : cases) {
        for (int round = 0; round < kRounds; ++round) {
            std::string name;
            for (const auto& f : c.faults) name += f + "; ";
            SCOPED_TRACE(name + "round " + std::to_string(round));
            Rig r;
            auto add = [&](const fs::path& root, const std::string& rel, std::size_t size, unsigned seed) {
                const std::string file = fs::path(rel).filename().string();
                r.files[file] = Rig::read(r.phone.add(root, rel, bytes_of(size, seed), kJan15));
            };
            for (unsigned i = 0; i < 6; ++i)
                add(r.phone.phone, "DCIM/Camera/IMG_" + std::to_string(i) + ".jpg", 3000 + i * 700, i);
            for (unsigned i = 0; i < 2; ++i)
                add(r.phone.phone, "DCIM/Screenshots/Screenshot_" + std::to_string(i) + ".png", 2000, 10 + i);
            for (unsigned i = 0; i < 2; ++i)
                add(r.phone.phone, "Pictures/Saved/PXL_" + std::to_string(i) + ".jpg", 5000 + i, 20 + i);
            for (unsigned i = 0; i < 3; ++i)
                add(r.phone.sd, "DCIM/Camera/SD_" + std::to_string(i) + ".jpg", 4000 + i, 30 + i);
            r.phone.faults = c.faults;
            r.phone.apply();
            ASSERT_TRUE(r.discover());
            const auto dest = r.phone.dir / "Photos";
            auto run = r.transfer(dest);
            ASSERT_TRUE(run) << run.error().display();
            const std::string trace = r.phone.trace();
            for (const auto& f : c.faults)
                ASSERT_TRUE(contains(trace, f.rfind("fail_listings", 0) == 0 ? "refused listing after files"
                                                                            : "refused 0x1008 after files"))
                    << f << " was never met";
            EXPECT_EQ(failed_names(*run), c.failed) << failed_text(*run);
            EXPECT_EQ(run->completed, c.completed) << failed_text(*run);
            // The rest lies below the folder named.
            const Placed p = placed(dest);
            EXPECT_EQ(p.copies.size(), run->completed);
            for (const auto& f : run->failed) EXPECT_TRUE(contains(f.error, "could not be listed in full")) << f.error;
            expect_honest(r, dest);
            if (round == 0) {
                ASSERT_NO_FATAL_FAILURE(expect_the_rest_copied_next_time(r, dest, r.files.size() - c.completed));
            }
        }
    }
}

}  // namespace
}  // namespace kv
