// What a transfer does when a file cannot be finished, the ledger cannot be
// written, a name cannot be had or the destination fills up.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstring>
#include <mutex>
#include <set>

#include "transfer/harness.h"
#include "transfer/temp_folder.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::fake_file;
using test::FakeFile;
using test::FakeWalk;
using test::Harness;
using test::TransferSetup;

// What the private folder holds besides its lock.
std::vector<std::string> leftovers(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename() != std::string(kRunLockName)) out.push_back(e.path().filename());
    return out;
}

TEST(TransferFailures, AFileThatCannotBeFinishedIsRecordedItsTemporaryFileRemovedAndTheWalkGoesOn) {
    Harness h;
    test::LogCapture logs;
    FakeWalk walk(
        {fake_file("broken.HEIC", "DCIM", "not a picture"), fake_file("ok.jpg", "DCIM", "fine")});
    std::vector<std::string> left_before_second;
    fs::path folder;
    walk.before_download = [&](std::size_t i, const fs::path& temp) {
        folder = temp.parent_path();
        if (i == 1) left_before_second = leftovers(folder);
    };
    TransferSetup setup;
    setup.convert_heic = true;
    // With one worker busy converting, the walk waits for the first file's
    // answer before it reads the next (with more it would read ahead).
    setup.ops.limits.workers = 1;
    const auto out = h.transfer(walk, h / "dest", setup);
    ASSERT_TRUE(out.result.has_value());
    EXPECT_TRUE(left_before_second.empty());
    ASSERT_EQ(out.result->failed.size(), 1u);
    const FailedFile& f = out.result->failed[0];
    EXPECT_EQ(f.filename, "broken.HEIC");
    EXPECT_EQ(f.error.rfind("codec: HEIC convert: ", 0), 0u) << f.error;
    EXPECT_EQ(out.result->completed, 1u);
    EXPECT_EQ(test::files_under(h / "dest"), (std::vector<std::string>{"ok.jpg"}));
    EXPECT_EQ(h.ledger().size(), 1u);

    const auto warned = logs.with_message("stream: file failed");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_EQ(warned[0].target, "kestrovan_lib::transfer::stream");
    EXPECT_EQ(*warned[0].field("file"), "broken.HEIC");
    EXPECT_EQ(*warned[0].field("error"), f.error);
    // The failed file's snapshot reports it and names no file in flight.
    ASSERT_EQ(out.snapshots.size(), 2u);
    EXPECT_EQ(out.snapshots[0].failed, 1u);
    EXPECT_EQ(out.snapshots[0].last_finished, (FinishedFile{"broken.HEIC", FileOutcome::Failed}));
    EXPECT_FALSE(out.snapshots[0].in_flight_filename.has_value());
}

TEST(TransferFailures, AFailedLedgerInsertKeepsTheCopyAndTheNextRunRecordsIt) {
    Harness h;
    h.db()->with_conn([](sqlite::Connection& c) {
        ASSERT_TRUE(
            c.exec("CREATE TRIGGER no_rows BEFORE INSERT ON transferred "
                   "BEGIN SELECT RAISE(FAIL, 'ledger is read-only'); END;"));
    });
    test::LogCapture logs;
    FakeWalk first({fake_file("a.jpg", "DCIM", "aaa")});
    const auto out = h.transfer(first, h / "dest");
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(out.result->completed, 1u);
    EXPECT_EQ(test::read_file(h / "dest" / "a.jpg"), "aaa");
    EXPECT_TRUE(h.ledger().empty());
    const auto warned = logs.with_message("stream: ledger insert failed (copy still succeeded)");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(*warned[0].field("file"), "a.jpg");
    EXPECT_NE(warned[0].field("error")->find("ledger is read-only"), std::string::npos);

    h.db()->with_conn([](sqlite::Connection& c) { ASSERT_TRUE(c.exec("DROP TRIGGER no_rows")); });
    FakeWalk second({fake_file("a.jpg", "DCIM", "aaa")});
    const auto again = h.transfer(second, h / "dest");
    EXPECT_EQ(again.calls.downloaded, 1u);  // downloaded again, found identical
    EXPECT_EQ(again.result->skipped, 1u);
    EXPECT_EQ(test::files_under(h / "dest"), (std::vector<std::string>{"a.jpg"}));
    EXPECT_EQ(h.ledger().size(), 1u);
}

TEST(TransferFailures, AFileWhoseTimesCannotBeSetStaysPlacedWithoutALedgerRow) {
    Harness h;
    TransferSetup setup;
    setup.ops.set_times = [](const fs::path& p, std::int64_t,
                             std::optional<std::int64_t>) -> Expected<void, AppError> {
        return fail(
            AppError::config("CreateFileW(" + p.string() + "): Permission denied (os error 13)"));
    };
    FakeWalk first({fake_file("a.jpg", "DCIM", "aaa")});
    const auto out = h.transfer(first, h / "dest", setup);
    ASSERT_EQ(out.result->failed.size(), 1u);
    EXPECT_EQ(out.result->failed[0].error.rfind("configuration: CreateFileW(", 0), 0u);
    EXPECT_EQ(test::read_file(h / "dest" / "a.jpg"), "aaa");
    EXPECT_TRUE(h.ledger().empty());

    FakeWalk second({fake_file("a.jpg", "DCIM", "aaa")});
    const auto again = h.transfer(second, h / "dest");
    EXPECT_EQ(again.result->skipped, 1u);
    EXPECT_EQ(test::files_under(h / "dest"), (std::vector<std::string>{"a.jpg"}));
    EXPECT_EQ(h.ledger().size(), 1u);
}

// In a large group the times are set on the workers while the next files
// are moved; a file whose times fail there is treated the same.
TEST(TransferFailures, InALargeGroupAFileWhoseTimesCannotBeSetStaysPlacedWithoutARow) {
    Harness h;
    TransferSetup setup;
    setup.ops.limits.max_group_files = 400;
    setup.ops.limits.waited_groups = 0;
    setup.ops.set_times = [](const fs::path& p, std::int64_t c,
                             std::optional<std::int64_t> m) -> Expected<void, AppError> {
        if (p.filename() == "IMG_0250.JPG")
            return fail(AppError::config("CreateFileW(" + p.string() + "): Permission denied"));
        return with_real_ops({}).set_times(p, c, m);
    };
    std::vector<test::FakeFile> files;
    for (int i = 0; i < 300; ++i)
        files.push_back(fake_file(fmt::format("IMG_{:04}.JPG", i), "DCIM", fmt::format("p{}", i)));
    FakeWalk walk(files);
    const auto out = h.transfer(walk, h / "dest", setup);
    ASSERT_TRUE(out.result.has_value());
    ASSERT_EQ(out.result->failed.size(), 1u);
    EXPECT_EQ(out.result->failed[0].filename, "IMG_0250.JPG");
    EXPECT_EQ(out.result->completed, 299u);
    EXPECT_EQ(test::read_file(h / "dest" / "IMG_0250.JPG"), "p250");
    EXPECT_EQ(h.ledger().size(), 299u);
    EXPECT_EQ(test::files_under(h / "dest").size(), 300u);
}

TEST(TransferFailures, ANameTakenJustBeforeTheMoveGoesToTheNextNameAndTheOtherFileStays) {
    Harness h;
    TransferSetup setup;
    setup.ops.publish = [](const fs::path& from, const fs::path& to) {
        if (to.filename() == "a.jpg") test::write_file(to, "another program's file");
        return fileops::publish_no_replace(from, to);
    };
    FakeWalk walk({fake_file("a.jpg", "DCIM", "ours")});
    const auto out = h.transfer(walk, h / "dest", setup);
    ASSERT_EQ(out.result->completed, 1u);
    EXPECT_EQ(test::read_file(h / "dest" / "a.jpg"), "another program's file");
    EXPECT_EQ(test::read_file(h / "dest" / "a_1.jpg"), "ours");
    EXPECT_EQ(h.ledger()[0].relative_path, "a_1.jpg");
}

TEST(TransferFailures, AFileIsFlushedBeforeItTakesItsNameAndItsFolderBeforeItsLedgerRow) {
    Harness h;
    TransferSetup setup;
    std::vector<std::string> steps;
    setup.ops.sync = [&](const fs::path& p) -> Expected<void, IoError> {
        steps.push_back(fs::is_directory(p)
                            ? "sync folder " + p.filename().string()
                            : "sync file, ledger rows " + std::to_string(h.ledger().size()));
        return {};
    };
    setup.ops.publish = [&](const fs::path& from, const fs::path& to) {
        steps.push_back("publish " + to.filename().string());
        return fileops::publish_no_replace(from, to);
    };
    FakeWalk walk({fake_file("a.jpg", "DCIM", "aaa")});
    const auto out = h.transfer(walk, h / "dest", setup);
    ASSERT_EQ(out.result->completed, 1u);
    EXPECT_EQ(steps, (std::vector<std::string>{"sync file, ledger rows 0", "publish a.jpg",
                                               "sync folder dest"}));
    EXPECT_EQ(h.ledger().size(), 1u);
}

TEST(TransferFailures, AFileThatCannotBeMadeDurableGetsNoLedgerRowAndIsRecordedNextTime) {
    Harness h;
    TransferSetup setup;
    setup.ops.sync = [](const fs::path& p) -> Expected<void, IoError> {
        if (fs::is_directory(p)) return fail(io_error_from_errno(EIO));
        return {};
    };
    FakeWalk first({fake_file("a.jpg", "DCIM", "aaa")});
    const auto out = h.transfer(first, h / "dest", setup);
    ASSERT_EQ(out.result->failed.size(), 1u);
    EXPECT_EQ(out.result->failed[0].error, "io: Input/output error (os error 5)");
    EXPECT_TRUE(h.ledger().empty());

    FakeWalk second({fake_file("a.jpg", "DCIM", "aaa")});
    const auto again = h.transfer(second, h / "dest");
    EXPECT_EQ(again.result->skipped, 1u);
    EXPECT_EQ(h.ledger().size(), 1u);
    EXPECT_EQ(test::files_under(h / "dest"), (std::vector<std::string>{"a.jpg"}));
}

TEST(TransferFailures, AFileWithNoFreeNameLeftFailsAndOverwritesNothing) {
    Harness h;
    const auto dest = h / "dest";
    fs::create_directories(dest);
    test::write_file(dest / "x.jpg", "0");
    for (int n = 1; n <= 10000; ++n)
        test::write_file(dest / ("x_" + std::to_string(n) + ".jpg"), "0");
    FakeWalk walk({fake_file("x.jpg", "DCIM", "new content")});
    const auto out = h.transfer(walk, dest);
    ASSERT_EQ(out.result->failed.size(), 1u);
    EXPECT_EQ(out.result->failed[0].error,
              "io: no free destination name for x.jpg (tried _1 to _10000)");
    EXPECT_EQ(test::read_file(dest / "x.jpg"), "0");
    EXPECT_EQ(test::read_file(dest / "x_10000.jpg"), "0");
    EXPECT_EQ(test::files_under(dest).size(), 10001u);
    EXPECT_TRUE(h.ledger().empty());
}

// A destination that cannot be a folder (it lies under a plain file) is
// refused before any file: no temporary folder is made anywhere.
TEST(TransferFailures, ADestinationThatCannotBeAFolderIsRefusedAndLeavesNoTemporaryFolder) {
    Harness h;
    test::write_file(h / "plain-file", "");
    const auto dest = h / "plain-file" / "dest";
    TransferSetup setup;
    setup.make_destination = false;
    setup.temp_folder = h / "system-temp";
    fs::create_directories(*setup.temp_folder);
    FakeWalk walk({fake_file("a.jpg", "DCIM", "aaa"), fake_file("b.jpg", "DCIM", "bbb")});
    const auto out = h.transfer(walk, dest, setup);
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(out.error->display(),
              "configuration: destination folder not found: \"" + dest.string() + "\"");
    EXPECT_TRUE(out.temp_folder.empty());
    EXPECT_TRUE(fs::is_empty(*setup.temp_folder));
    EXPECT_EQ(test::read_file(h / "plain-file"), "");
}

// Without anywhere to write a download, every file would fail in turn and
// the walk would end as if the device were lost: the transfer ends at once,
// naming the destination, before anything is asked of the device.
TEST(TransferFailures, NoPrivateTemporaryFolderAnywhereEndsTheTransferBeforeAnyDownload) {
    Harness h;
    test::write_file(h / "plain-file", "");
    TransferSetup setup;
    setup.temp_folder = h / "plain-file" / "tmp";
    const auto dest = h / "dest";
    // The destination has no room for the folder; the system's temporary
    // folder is not a folder at all.
    setup.ops.make_private_folder = [&](const fs::path& parent) -> Expected<RunTempFolder, IoError> {
        std::error_code ec;
        if (fs::equivalent(parent, dest, ec)) return fail(io_error_from_errno(ENOSPC));
        return RunTempFolder::create_in(parent);
    };
    FakeWalk walk({fake_file("a.jpg", "DCIM", "aaa"), fake_file("b.jpg", "DCIM", "bbb"),
                   fake_file("c.jpg", "DCIM", "ccc"), fake_file("d.jpg", "DCIM", "ddd")});
    const auto out = h.transfer(walk, dest, setup);
    ASSERT_TRUE(out.error.has_value());
    EXPECT_TRUE(out.error->is(AppError::Kind::Io)) << out.error->display();
    EXPECT_EQ(out.error->display(),
              "io: no private temporary folder for the transfer into " + dest.string() +
                  " (No space left on device (os error 28); in " +
                  (h / "plain-file" / "tmp").string() + ": Not a directory (os error 20))");
    EXPECT_EQ(out.calls.should_copy, 0u);
    EXPECT_EQ(out.calls.temp_paths, 0u);
    EXPECT_EQ(out.calls.downloaded + out.calls.failed, 0u);
    EXPECT_TRUE(h.ledger().empty());
}

TEST(TransferFailures, AFullDestinationWhileFinishingFailsTheFileAndEndsTheWalkAsDiskFull) {
    Harness h;
    TransferSetup setup;
    setup.ops.publish = [](const fs::path&,
                           const fs::path&) -> Expected<void, fileops::PublishError> {
        return fail(
            fileops::PublishError{fileops::PublishError::Kind::Io, io_error_from_errno(ENOSPC)});
    };
    FakeWalk walk({fake_file("a.jpg", "DCIM", "aaa"), fake_file("b.jpg", "DCIM", "bbb")});
    const auto out = h.transfer(walk, h / "dest", setup);
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(out.error->display(), "disk full: No space left on device (os error 28)");
    EXPECT_EQ(out.calls.should_copy, 1u);
    EXPECT_TRUE(test::files_under(h / "dest").empty());
    EXPECT_TRUE(test::run_folders_in(h / "dest").empty());
}

// A full destination is found at the first file: the walk reads ahead of
// the first answer only to keep idle workers converting, and then no
// further than one file a worker.
TEST(TransferFailures, AFullDestinationIsFoundBeforeTheWalkReadsMoreFilesThanThereAreWorkers) {
    struct Case {
        const char* what;
        bool convert;
        unsigned workers;
        std::size_t most_read;
    };
    const Case cases[] = {
        {"plain photos", false, 4, 1},
        {"photos to convert, one worker", true, 1, 1},
        {"photos to convert, three workers", true, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        TransferSetup setup;
        setup.convert_heic = c.convert;
        setup.ops.limits.workers = c.workers;
        setup.ops.convert_heic = [](const fs::path& src, const fs::path& dst, float,
                                    const std::atomic<bool>&) -> Expected<std::uint64_t, std::string> {
            test::write_file(dst, "jpeg of " + test::read_file(src));
            return static_cast<std::uint64_t>(fs::file_size(dst));
        };
        setup.ops.publish = [](const fs::path&,
                               const fs::path&) -> Expected<void, fileops::PublishError> {
            return fail(fileops::PublishError{fileops::PublishError::Kind::Io,
                                              io_error_from_errno(ENOSPC)});
        };
        std::vector<FakeFile> files;
        for (int i = 0; i < 12; ++i)
            files.push_back(fake_file("IMG_" + std::to_string(100 + i) + ".HEIC", "DCIM",
                                      "picture " + std::to_string(i)));
        FakeWalk walk(files);
        const auto out = h.transfer(walk, h / "dest", setup);
        ASSERT_TRUE(out.error.has_value());
        EXPECT_EQ(out.error->display(), "disk full: No space left on device (os error 28)");
        EXPECT_GE(out.calls.should_copy, 1u);
        EXPECT_LE(out.calls.should_copy, c.most_read);
        EXPECT_TRUE(test::files_under(h / "dest").empty());
        EXPECT_TRUE(test::run_folders_in(h / "dest").empty());
    }
}

// A 2 MB tmpfs mounted for one test and unmounted after it.
class SmallDisk : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(mount_point());
        ASSERT_EQ(::mount("tmpfs", mount_point().c_str(), "tmpfs", 0, "size=2m"), 0)
            << "mounting a tmpfs needs root: " << std::strerror(errno);
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) ::umount2(mount_point().c_str(), MNT_DETACH);
    }
    fs::path mount_point() const { return h_ / "small"; }
    Harness h_;
    bool mounted_ = false;
};

TEST_F(SmallDisk, ADestinationThatFillsUpEndsWithDiskFullAndLeavesNoPartialFileOrPrivateFolder) {
    const auto dest = mount_point() / "Photos";
    std::vector<FakeFile> files;
    for (int i = 0; i < 6; ++i)
        files.push_back(fake_file("IMG_" + std::to_string(i) + ".JPG", "DCIM",
                                  std::string(600 * 1024, static_cast<char>('a' + i))));
    FakeWalk walk(files);
    const auto out = h_.transfer(walk, dest);
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(out.error->display().rfind("disk full: ", 0), 0u) << out.error->display();
    EXPECT_TRUE(out.error->is(AppError::Kind::DiskFull));

    // Every file under a final name is complete; the rest never appeared.
    const auto placed = test::files_under(dest);
    EXPECT_GE(placed.size(), 1u);
    EXPECT_LT(placed.size(), files.size());
    for (const auto& name : placed) {
        const auto& f = *std::find_if(files.begin(), files.end(), [&](const FakeFile& ff) {
            return ff.asset.filename == name;
        });
        EXPECT_EQ(test::read_file(dest / name), f.content) << name;
    }
    EXPECT_EQ(h_.ledger().size(), placed.size());
    EXPECT_TRUE(test::run_folders_in(dest).empty());
    EXPECT_FALSE(fs::exists(out.temp_folder));
}

// A root that is not there is most often a disk that is not mounted: it is
// never made (the photos would land on the computer's own disk), and nothing
// else is either. Folders under an existing root still are.
TEST(TransferFailures, ADestinationRootThatIsNotThereIsRefusedAndNeverMade) {
    Harness h;
    const auto dest = h / "media" / "DISK" / "Photos";
    TransferSetup setup;
    setup.make_destination = false;
    setup.date_folders = true;
    FakeWalk walk({fake_file("a.jpg", "DCIM", "a photo")});
    const auto before = test::tree(h.dir());
    const auto out = h.transfer(walk, dest, setup);
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(out.error->display(),
              "configuration: destination folder not found: \"" + dest.string() + "\"");
    EXPECT_EQ(test::tree(h.dir()), before);

    fs::create_directories(dest);
    const auto made = h.transfer(walk, dest, setup);
    ASSERT_TRUE(made.result.has_value());
    EXPECT_EQ(test::files_under(dest), (std::vector<std::string>{"2024/05/a.jpg"}));
}

// Where the private folder cannot be made because the destination refuses
// to be written, the run is not made; other reasons fall back to the
// system's temporary folder and the files are still placed.
TEST(TransferFailures, ADestinationThatRefusesWritingEndsTheRunAndOtherErrorsFallBack) {
    struct Case {
        int code;
        bool refused;
    };
    const std::vector<Case> cases = {
        {EROFS, true}, {EACCES, true}, {EPERM, true}, {ENOTSUP, false}, {EMLINK, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::strerror(c.code));
        Harness h;
        const auto dest = h / "dest";
        const auto system_temp = h / "system-temp";
        fs::create_directories(dest);
        fs::create_directories(system_temp);
        std::vector<fs::path> asked;
        TransferSetup setup;
        setup.temp_folder = system_temp;
        setup.ops.make_private_folder =
            [&](const fs::path& parent) -> Expected<RunTempFolder, IoError> {
            // The destination is reached through the run's descriptor of it.
            std::error_code ec;
            const bool in_dest = fs::equivalent(parent, dest, ec);
            asked.push_back(in_dest ? dest : parent);
            if (in_dest) return fail(io_error_from_errno(c.code));
            return RunTempFolder::create_in(parent);
        };
        FakeWalk walk({fake_file("a.jpg", "DCIM", "a photo")});
        const auto out = h.transfer(walk, dest, setup);
        if (c.refused) {
            ASSERT_TRUE(out.error.has_value());
            EXPECT_TRUE(out.error->is(AppError::Kind::Io));
            EXPECT_EQ(out.error->display(),
                      fmt::format("io: cannot write in the destination folder \"{}\": {} (os "
                                  "error {})",
                                  dest.string(), std::strerror(c.code), c.code));
            EXPECT_EQ(asked, (std::vector<fs::path>{dest}));
            EXPECT_TRUE(test::files_under(dest, true).empty());
            EXPECT_TRUE(h.ledger().empty());
        } else {
            ASSERT_TRUE(out.result.has_value()) << out.error->display();
            EXPECT_EQ(asked, (std::vector<fs::path>{dest, system_temp}));
            EXPECT_EQ(out.temp_folder.parent_path(), system_temp);
            EXPECT_EQ(out.result->completed, 1u);
            EXPECT_EQ(test::read_file(dest / "a.jpg"), "a photo");
        }
        EXPECT_TRUE(fs::is_empty(system_temp));
    }
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

using test::fake_file;
using test::FakeFile;
using test::FakeWalk;
using test::Harness;
using test::TransferSetup;
namespace fs = std::filesystem;

std::vector<FakeFile> numbered(int n, const std::string& folder = "DCIM") {
    std::vector<FakeFile> files;
    for (int i = 0; i < n; ++i)
        files.push_back(fake_file(fmt::format("IMG_{:04}.JPG", i), folder, fmt::format("photo {}", i)));
    return files;
}

// The flush of one file fails in the middle of a group: that file alone
// fails, with its own error, takes no name and gets no row; every other
// file of its group is placed and recorded, and the next run copies the one.
TEST(TransferFailures, AFileWhoseFlushFailsFailsAloneAndEveryOtherFileOfItsGroupIsPlaced) {
    Harness h;
    const auto dest = h / "dest";
    const auto files = numbered(40);
    const std::set<std::string> victims{"photo 9", "photo 23"};  // in groups of 8 and 16
    TransferSetup setup;
    setup.ops.limits.max_group_files = 16;
    setup.ops.limits.waited_groups = 1;
    std::mutex mutex;
    std::vector<fs::path> failed_temps;
    setup.ops.sync = [&](const fs::path& p) -> Expected<void, IoError> {
        if (fs::is_regular_file(p) && victims.count(test::read_file(p))) {
            std::lock_guard g(mutex);
            failed_temps.push_back(p);
            return fail(io_error_from_errno(EIO));
        }
        return {};
    };
    FakeWalk walk(files);
    const auto out = h.transfer(walk, dest, setup);
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(out.result->completed, 38u);
    ASSERT_EQ(out.result->failed.size(), 2u);
    EXPECT_EQ(out.result->failed[0].filename, "IMG_0009.JPG");
    EXPECT_EQ(out.result->failed[1].filename, "IMG_0023.JPG");
    for (const auto& f : out.result->failed) EXPECT_EQ(f.error, "io: Input/output error (os error 5)");
    std::vector<std::string> expected;
    for (const auto& f : files)
        if (!victims.count(f.content)) expected.push_back(f.asset.filename);
    EXPECT_EQ(test::files_under(dest), expected);
    EXPECT_EQ(h.ledger().size(), 38u);
    for (const auto& row : h.ledger()) EXPECT_NE(row.filename, "IMG_0009.JPG");
    ASSERT_EQ(failed_temps.size(), 2u);
    for (const auto& t : failed_temps) EXPECT_FALSE(fs::exists(t)) << t;

    FakeWalk again(files);
    const auto next = h.transfer(again, dest);
    ASSERT_TRUE(next.result.has_value());
    EXPECT_EQ(next.result->completed, 2u);
    EXPECT_EQ(next.result->skipped, 38u);
    EXPECT_EQ(test::read_file(dest / "IMG_0009.JPG"), "photo 9");
    EXPECT_EQ(h.ledger().size(), 40u);
}

// The real flush answers for each path itself: a path that cannot be opened
// fails alone, and the files around it are flushed.
TEST(TransferFailures, TheRealFlushAnswersEachPathOnItsOwn) {
    test::TempDir dir;
    std::vector<fs::path> paths;
    for (int i = 0; i < 20; ++i) {
        paths.push_back(dir / fmt::format("f{}", i));
        test::write_file(paths.back(), std::string(5000, 'a'));
    }
    paths[3] = dir / "missing";
    fs::create_symlink(paths[0], dir / "link");
    paths[11] = dir / "link";
    paths.push_back(dir.path());
    const auto answers = with_real_ops({}).sync_many(paths);
    ASSERT_EQ(answers.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        if (i == 3) {
            ASSERT_FALSE(answers[i]);
            EXPECT_EQ(answers[i].error().code, ENOENT);
        } else if (i == 11) {
            ASSERT_FALSE(answers[i]);
            EXPECT_EQ(answers[i].error().code, ELOOP);
        } else {
            EXPECT_TRUE(answers[i]);
        }
    }
}

// A run flushes only what it placed: one that places nothing asks the disk
// for nothing (a flush would wait for other programs' unwritten data too).
TEST(TransferFailures, ARunThatPlacesNothingFlushesNothing) {
    Harness h;
    const auto dest = h / "dest";
    const auto files = numbered(30);
    std::mutex mutex;
    std::size_t flushed = 0;
    TransferSetup setup;
    setup.ops.sync_many = [&](const std::vector<fs::path>& paths) {
        {
            std::lock_guard g(mutex);
            flushed += paths.size();
        }
        return with_real_ops({}).sync_many(paths);
    };
    FakeWalk first(files);
    ASSERT_TRUE(h.transfer(first, dest, setup).result.has_value());
    EXPECT_GE(flushed, files.size() + 1);  // every file and its folder
    flushed = 0;
    FakeWalk again(files);
    const auto out = h.transfer(again, dest, setup);
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(out.result->skipped, files.size());
    EXPECT_EQ(flushed, 0u);
}

// A folder the run makes exists after a crash only if its parent's entry for
// it is on disk: the parents are flushed before the rows of the first files
// placed below them.
TEST(TransferFailures, FoldersTheRunMakesAreFlushedInTheirParentsBeforeTheRowsBelowThem) {
    Harness h;
    const auto dest = h / "dest";
    fs::create_directories(dest);
    std::mutex mutex;
    std::vector<std::string> problems;
    std::set<fs::path> flushed;
    TransferSetup setup;
    setup.date_folders = true;
    setup.ops.sync = [&](const fs::path& p) -> Expected<void, IoError> {
        std::lock_guard g(mutex);
        if (fs::is_directory(p)) flushed.insert(p);
        for (const auto& row : h.ledger())
            for (fs::path f = dest / *row.relative_path; f != dest; f = f.parent_path())
                if (!flushed.count(f.parent_path()))
                    problems.push_back("row before the flush of " + f.parent_path().string());
        return {};
    };
    std::vector<FakeFile> files;
    for (int i = 0; i < 12; ++i)
        files.push_back(fake_file(fmt::format("IMG_{:04}.JPG", i), "DCIM", fmt::format("p {}", i),
                                  1'600'000'000 + i * 40'000'000LL));
    FakeWalk walk(files);
    const auto out = h.transfer(walk, dest, setup);
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(out.result->completed, files.size());
    EXPECT_TRUE(problems.empty()) << problems.front();
    // The rows are checked at each later flush; the last rows by this.
    for (const auto& row : h.ledger())
        for (fs::path f = dest / *row.relative_path; f != dest; f = f.parent_path())
            EXPECT_TRUE(flushed.count(f.parent_path())) << f;
    EXPECT_TRUE(flushed.count(dest));
}


// A copy found already at its name (a run that ended before its rows left it
// there, with the folders it made) is recorded only once it and every folder
// above it are on disk: that run may have been killed before it flushed
// them, and a row for a photo whose entry a power cut then takes away would
// keep it from ever being copied again.
TEST(TransferFailures, ACopyFoundAlreadyThereIsFlushedWithTheFoldersAboveItBeforeItsRow) {
    constexpr std::int64_t kSeptember2020 = 1'600'000'000;
    struct Case {
        const char* what;
        std::vector<FakeFile> device;
    };
    const FakeFile found = fake_file("IMG_0001.JPG", "DCIM", "first photo", kSeptember2020);
    const std::vector<Case> cases = {
        {"alone", {found}},
        {"beside a photo placed in the same folder",
         {found, fake_file("IMG_0002.JPG", "DCIM", "second photo", kSeptember2020)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        const auto dest = h / "dest";
        fs::create_directories(dest / "2020" / "09");
        test::write_file(dest / "2020/09/IMG_0001.JPG", "the user's own");
        test::write_file(dest / "2020/09/IMG_0001_1.JPG", "first photo");
        const fs::path copy = dest / "2020/09/IMG_0001_1.JPG";
        const std::vector<fs::path> above{dest / "2020" / "09", dest / "2020", dest};

        std::mutex mutex;
        std::set<fs::path> flushed;
        std::vector<std::string> problems;
        const auto check_rows = [&] {
            for (const auto& row : h.ledger()) {
                if (*row.relative_path != "2020/09/IMG_0001_1.JPG") continue;
                for (const auto& p : above)
                    if (!flushed.count(p)) problems.push_back("row before the flush of " + p.string());
                if (!flushed.count(copy)) problems.push_back("row before the flush of the copy");
            }
        };
        TransferSetup setup;
        setup.date_folders = true;
        setup.ops.sync = [&](const fs::path& p) -> Expected<void, IoError> {
            std::lock_guard g(mutex);
            check_rows();
            flushed.insert(p);
            return {};
        };
        FakeWalk walk(c.device);
        const auto out = h.transfer(walk, dest, setup);
        ASSERT_TRUE(out.result.has_value());
        EXPECT_TRUE(out.result->failed.empty());
        EXPECT_EQ(out.result->skipped, 1u);
        EXPECT_EQ(out.result->completed, c.device.size() - 1);
        check_rows();
        EXPECT_TRUE(problems.empty()) << problems.front();
        const auto rows = h.ledger();
        ASSERT_EQ(rows.size(), c.device.size());
        EXPECT_EQ(rows[0].relative_path, "2020/09/IMG_0001_1.JPG");
        EXPECT_EQ(test::read_file(copy), "first photo");
    }
}

// The copy found at its name cannot be flushed: the photo fails with that
// error and gets no row, the copy stays as it was, nothing is placed beside
// it, and the next run records it there.
TEST(TransferFailures, ACopyFoundAlreadyThereThatCannotBeFlushedFailsAndStaysAsItWas) {
    Harness h;
    const auto dest = h / "dest";
    fs::create_directories(dest);
    test::write_file(dest / "IMG_0001.JPG", "the user's own");
    test::write_file(dest / "IMG_0001_1.JPG", "first photo");
    TransferSetup setup;
    setup.ops.sync = [&](const fs::path& p) -> Expected<void, IoError> {
        if (p == dest / "IMG_0001_1.JPG") return fail(io_error_from_errno(EIO));
        return {};
    };
    const std::vector<FakeFile> device{fake_file("IMG_0001.JPG", "DCIM", "first photo")};
    FakeWalk walk(device);
    const auto out = h.transfer(walk, dest, setup);
    ASSERT_TRUE(out.result.has_value());
    ASSERT_EQ(out.result->failed.size(), 1u);
    EXPECT_EQ(out.result->failed[0].error, "io: Input/output error (os error 5)");
    EXPECT_EQ(out.result->skipped, 0u);
    EXPECT_TRUE(h.ledger().empty());
    EXPECT_EQ(test::files_under(dest), (std::vector<std::string>{"IMG_0001.JPG", "IMG_0001_1.JPG"}));
    EXPECT_EQ(test::read_file(dest / "IMG_0001_1.JPG"), "first photo");
    EXPECT_TRUE(test::run_folders_in(dest).empty());

    FakeWalk again(device);
    const auto next = h.transfer(again, dest);
    ASSERT_TRUE(next.result.has_value());
    EXPECT_EQ(next.result->skipped, 1u);
    ASSERT_EQ(h.ledger().size(), 1u);
    EXPECT_EQ(h.ledger()[0].relative_path, "IMG_0001_1.JPG");
    EXPECT_EQ(test::files_under(dest), (std::vector<std::string>{"IMG_0001.JPG", "IMG_0001_1.JPG"}));
}


// The flush of the root fails once, in the first group, while it holds the
// entry of the date folders the run made: the later groups in those folders
// get no row until the root has been flushed without error after that (the
// failed entry may never reach the disk). Every photo without a row is
// reported failed, and the next run leaves each photo once, recorded.
TEST(TransferFailures, NoRowIsWrittenBelowAFolderWhoseFlushFailedAndTheNextRunRecordsEachPhotoOnce) {
    Harness h;
    const auto dest = h / "dest";
    fs::create_directories(dest);
    std::vector<FakeFile> files;
    for (int i = 0; i < 20; ++i)
        files.push_back(fake_file(fmt::format("IMG_{:04}.JPG", i), "DCIM", fmt::format("photo {}", i),
                                  1'600'000'000 + i));
    std::mutex mutex;
    bool root_failed = false;
    std::set<fs::path> flushed;  // without error since the root's failure
    std::vector<std::string> problems;
    const auto check_rows = [&] {
        for (const auto& row : h.ledger())
            for (fs::path f = dest / *row.relative_path; f != dest; f = f.parent_path())
                if (!flushed.count(f.parent_path()))
                    problems.push_back(*row.relative_path + ": row before the flush of " +
                                       f.parent_path().string());
    };
    TransferSetup setup;
    setup.date_folders = true;
    setup.ops.limits.max_group_files = 4;
    setup.ops.limits.waited_groups = 1'000'000;  // each group finished before the next
    setup.ops.sync = [&](const fs::path& p) -> Expected<void, IoError> {
        std::lock_guard g(mutex);
        check_rows();
        if (p == dest && !root_failed) {
            root_failed = true;
            flushed.clear();
            return fail(io_error_from_errno(EIO));
        }
        flushed.insert(p);
        return {};
    };
    FakeWalk walk(files);
    const auto out = h.transfer(walk, dest, setup);
    ASSERT_TRUE(out.result.has_value());
    EXPECT_TRUE(root_failed);
    check_rows();
    EXPECT_TRUE(problems.empty()) << problems.front();
    const auto rows = h.ledger();
    EXPECT_EQ(out.result->completed, rows.size());
    EXPECT_EQ(out.result->failed.size(), files.size() - rows.size());
    EXPECT_GT(out.result->failed.size(), 0u);
    for (const auto& f : out.result->failed) EXPECT_EQ(f.error, "io: Input/output error (os error 5)");

    TransferSetup dated;
    dated.date_folders = true;
    FakeWalk again(files);
    const auto next = h.transfer(again, dest, dated);
    ASSERT_TRUE(next.result.has_value());
    EXPECT_TRUE(next.result->failed.empty());
    EXPECT_EQ(next.result->completed + next.result->skipped, files.size());
    std::vector<std::string> expected;
    for (const auto& f : files) expected.push_back("2020/09/" + f.asset.filename);
    EXPECT_EQ(test::files_under(dest), expected);  // each once
    EXPECT_EQ(h.ledger().size(), files.size());
}

}  // namespace
}  // namespace kv
