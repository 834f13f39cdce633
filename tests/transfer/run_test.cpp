// The sink operations of a transfer run: the copy decision, temporary names,
// counters, snapshots and the three-failures rule.
#include <gtest/gtest.h>

#include "transfer/harness.h"
#include "transfer/temp_folder.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::fake_file;
using test::FakeFile;
using test::FakeWalk;
using test::Harness;

// File i is named with 1000 + i, so names stay four digits wide and sort in walk order for up to
// 9000 files: index 0 is IMG_1000.JPG and index 63 is IMG_1063.JPG. The contents differ by index,
// so no two files hold the same bytes.
std::vector<FakeFile> numbered(std::size_t n, const std::string& prefix = "IMG_") {
    std::vector<FakeFile> files;
    for (std::size_t i = 0; i < n; ++i)
        files.push_back(fake_file(prefix + std::to_string(1000 + i) + ".JPG", "DCIM/100APPLE",
                                  "content " + std::to_string(i)));
    return files;
}

// The error is set on the file itself, so the walk goes on to the next file, and only the run's
// own counting decides whether failures end it.
FakeFile failing(std::string name) {
    auto f = fake_file(std::move(name), "DCIM/100APPLE", "never read");
    f.download_error = DeviceError::ffi("AFC read failed");
    return f;
}

// The first transfer fills the ledger and the second offers the same 130 files, so each is
// skipped. 130 skips pass two multiples of 64, at 64 and 128; the last two skips give no snapshot.
TEST(TransferRun, ADeviceAlreadyInTheLedgerSnapshotsOnlyOnEvery64thSkip) {
    Harness h;
    const auto dest = h / "dest";
    FakeWalk first(numbered(130));
    ASSERT_TRUE(h.transfer(first, dest).result.has_value());

    FakeWalk second(numbered(130));
    const auto out = h.transfer(second, dest);
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(out.result->completed, 0u);
    EXPECT_EQ(out.result->skipped, 130u);
    ASSERT_EQ(out.snapshots.size(), 2u);
    EXPECT_EQ(out.snapshots[0].skipped, 64u);
    // The total is the number of files met so far, not the 130 the walk will reach, so here it
    // equals the skips.
    EXPECT_EQ(out.snapshots[0].total, 64u);
    EXPECT_EQ(out.snapshots[1].skipped, 128u);
    EXPECT_EQ(out.snapshots[1].total, 128u);
    // Only the skip just before a snapshot is reported as finished.
    ASSERT_TRUE(out.snapshots[0].last_finished.has_value());
    // The 64th file has index 63, hence 1000 + 63 in its name.
    EXPECT_EQ(*out.snapshots[0].last_finished,
              (FinishedFile{"IMG_1063.JPG", FileOutcome::Skipped}));
    EXPECT_FALSE(out.snapshots[0].in_flight_filename.has_value());
    // The sum stops at index 127: the two files skipped after the second snapshot must not show in
    // its byte count.
    std::int64_t first_128 = 0;
    for (std::size_t i = 0; i < 128; ++i) first_128 += second.files()[i].asset.bytes;
    EXPECT_EQ(out.snapshots[1].bytes_skipped, first_128);
}

// The fourth file would copy without trouble, so its absence and the three should_copy calls show
// that the walk stopped before asking about it.
TEST(TransferRun, ThreeDeviceFailuresInARowEndTheWalk) {
    Harness h;
    FakeWalk walk({failing("a.jpg"), failing("b.jpg"), failing("c.jpg"),
                   fake_file("d.jpg", "DCIM", "never reached")});
    const auto out = h.transfer(walk, h / "dest");
    ASSERT_TRUE(out.error.has_value());
    // The run ends with the verdict on the device, not with the "AFC read failed" of the last
    // file.
    EXPECT_EQ(out.error->display(),
              "device: device disconnected: too many consecutive file failures — device may be "
              "disconnected");
    EXPECT_EQ(out.calls.failed, 3u);
    EXPECT_EQ(out.calls.should_copy, 3u);
    EXPECT_FALSE(fs::exists(h / "dest" / "d.jpg"));
    EXPECT_TRUE(test::run_folders_in(h / "dest").empty());
}

// The streak goes 1, 2, back to 0 at the skipped file, 1, 2, back to 0 at the copied one, then 1,
// 2. Six files fail, but never three in a row.
TEST(TransferRun, AFileThatArrivesOrIsSkippedBreaksTheFailureStreak) {
    Harness h;
    // The skipped file: copied once before.
    FakeWalk seed({fake_file("seen.jpg", "DCIM", "old")});
    ASSERT_TRUE(h.transfer(seed, h / "dest").result.has_value());

    FakeWalk walk({failing("a.jpg"), failing("b.jpg"), fake_file("seen.jpg", "DCIM", "old"),
                   failing("c.jpg"), failing("d.jpg"), fake_file("new.jpg", "DCIM", "new"),
                   failing("e.jpg"), failing("f.jpg")});
    const auto out = h.transfer(walk, h / "dest");
    // The message after << is evaluated only when the check fails, which is when there is an error
    // to dereference.
    ASSERT_TRUE(out.result.has_value()) << out.error->display();
    EXPECT_EQ(out.result->failed.size(), 6u);
    EXPECT_EQ(out.result->completed, 1u);
    EXPECT_EQ(out.result->skipped, 1u);
    for (const auto& f : out.result->failed) {
        EXPECT_EQ(f.asset_id, 0);
        EXPECT_EQ(f.attempts, 1u);
        EXPECT_EQ(f.error, "libimobiledevice ffi error: AFC read failed");
    }
    EXPECT_TRUE(out.result->delete_failures.empty());
}

// The arrival of c.jpg breaks the streak of two even though its hashing then fails. Were c, d and
// e counted as device failures, c would be the third; were they ignored altogether, f.jpg would
// be.
TEST(TransferRun, FinishingFailuresNeitherCountTowardsNorEndTheWalk) {
    Harness h;
    test::TransferSetup setup;
    // Every file that was downloaded fails here, after its bytes have arrived, so this error comes
    // from the local side and says nothing about the device.
    setup.ops.hash = [](const fs::path&) -> Expected<std::string, IoError> {
        return fail(io_error_from_errno(EIO));
    };
    FakeWalk walk({failing("a.jpg"), failing("b.jpg"), fake_file("c.jpg", "", "x"),
                   fake_file("d.jpg", "", "y"), fake_file("e.jpg", "", "z"), failing("f.jpg"),
                   failing("g.jpg")});
    const auto out = h.transfer(walk, h / "dest", setup);
    ASSERT_TRUE(out.result.has_value()) << out.error->display();
    ASSERT_EQ(out.result->failed.size(), 7u);
    // Failures are kept in walk order, so index 2, after a.jpg and b.jpg, is c.jpg, the first file
    // to reach the hash.
    EXPECT_EQ(out.result->failed[2].error, "codec: blake3: Input/output error (os error 5)");
    EXPECT_EQ(out.result->completed, 0u);
}

TEST(TransferRun, TemporaryNamesCountFromZeroInsideThePrivateFolder) {
    Harness h;
    FakeWalk walk(numbered(3));
    const auto out = h.transfer(walk, h / "dest");
    ASSERT_EQ(out.calls.temp_path_values.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(out.calls.temp_path_values[i].filename(),
                  "kv-stream-" + std::to_string(i) + ".tmp");
        // Reached through the run's descriptor of the destination.
        EXPECT_EQ(out.calls.temp_path_values[i].parent_path().filename(),
                  out.temp_folder.filename());
    }
    // This path is the user's own, while the recorded temporary paths go through a descriptor;
    // that is why the loop compares only file names.
    EXPECT_EQ(out.temp_folder.parent_path(), fs::path(h / "dest"));
    EXPECT_EQ(out.temp_folder.filename().string().rfind(".kestrovan-tmp-", 0), 0u);
    EXPECT_FALSE(fs::exists(out.temp_folder));
}

// Downloads and conversions draw on one counter: a.HEIC is downloaded to 0 and converted into 1,
// so b.jpg is downloaded to 2.
TEST(TransferRun, AConvertedPictureTakesTheNextTemporaryNumber) {
    Harness h;
    test::TransferSetup setup;
    setup.convert_heic = true;
    std::vector<fs::path> converted_to;
    setup.ops.convert_heic = [&](const fs::path&, const fs::path& dst, float,
                                 const std::atomic<bool>&) -> Expected<std::uint64_t, std::string> {
        converted_to.push_back(dst);
        test::write_file(dst, "jpeg");
        return 4;
    };
    FakeWalk walk({fake_file("a.HEIC", "DCIM", "heic a"), fake_file("b.jpg", "DCIM", "b")});
    const auto out = h.transfer(walk, h / "dest", setup);
    ASSERT_EQ(out.result->completed, 2u);
    ASSERT_EQ(out.calls.temp_path_values.size(), 2u);
    EXPECT_EQ(out.calls.temp_path_values[0].filename(), "kv-stream-0.tmp");
    ASSERT_EQ(converted_to.size(), 1u);
    EXPECT_EQ(converted_to[0].filename(), "kv-stream-1.jpg");
    // Unlike the download paths, the converter's target is compared as a whole path.
    EXPECT_EQ(converted_to[0].parent_path(), out.temp_folder);
    EXPECT_EQ(out.calls.temp_path_values[1].filename(), "kv-stream-2.tmp");
    EXPECT_EQ(test::files_under(h / "dest"), (std::vector<std::string>{"a.JPG", "b.jpg"}));
    // The converted picture counts with the 4 bytes the converter returned, not the 6 of its
    // source; b.jpg adds 1.
    EXPECT_EQ(out.result->bytes_transferred, 4u + 1u);
}

// The run is driven by hand here, without a walk, so each callback's effect on the next snapshot
// can be seen alone. The size of -5 adds 0, so the skipped bytes are 10, not 5.
TEST(TransferRun, SkippedBytesCountNegativeSizesAsZeroAndFinishedFilesAreReportedOnce) {
    Harness h;
    std::vector<TransferProgress> seen;
    std::filesystem::create_directories(h / "dest");
    auto made = new_transfer_run(
        h.db(), make_transfer_options(test::kUdid, h / "dest", false, false),
        normalize_dest_root((h / "dest").string()), "dev", "dev", "n", kTransferJpegQuality,
        [&](const TransferProgress& p) { seen.push_back(p); });
    ASSERT_TRUE(made) << made.error().display();
    std::unique_ptr<TransferRun> run = std::move(*made);
    RemoteAsset negative;
    negative.filename = "odd.jpg";
    negative.bytes = -5;
    RemoteAsset normal;
    normal.filename = "n.jpg";
    normal.bytes = 10;
    // Only this call raises the total, and it is made for one file of the two; hence a total of 1
    // beside 2 skips.
    EXPECT_TRUE(run->should_copy(negative));
    run->file_skipped(negative);
    run->file_skipped(normal);
    run->progress_tick();
    // Nothing finishes between the two ticks, so the second must not repeat n.jpg.
    run->progress_tick();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].total, 1u);
    EXPECT_EQ(seen[0].skipped, 2u);
    EXPECT_EQ(seen[0].bytes_skipped, 10);
    EXPECT_EQ(seen[0].last_finished, (FinishedFile{"n.jpg", FileOutcome::Skipped}));
    EXPECT_FALSE(seen[1].last_finished.has_value());
    EXPECT_EQ(seen[1].attempt, 1u);
    EXPECT_TRUE(seen[1].enumerating);
    EXPECT_FALSE(seen[1].in_flight_asset_id.has_value());
    const auto result = finish_transfer_run(std::move(run));
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->skipped, 2u);
}

// The run's temporary files are reached through the held destination, by a
// path that means something inside the process only; a backend's error
// names the file it was writing by that path. Whatever the walk ends with,
// the answer names it by the user's path.
TEST(TransferRun, AWalksErrorNamingATemporaryFileNamesItByTheUsersPath) {
    Harness h;
    const std::filesystem::path dest = h / "dest";
    std::filesystem::create_directories(dest);
    auto made = new_transfer_run(h.db(), make_transfer_options(test::kUdid, dest, false, false),
                                 normalize_dest_root(dest.string()), "dev", "dev", "n",
                                 kTransferJpegQuality, [](const TransferProgress&) {});
    ASSERT_TRUE(made) << made.error().display();
    std::unique_ptr<TransferRun> run = std::move(*made);
    const std::string temp = run->temp_path().string() + ".part";
    // If the path did not lead through a descriptor, the cases below would have nothing to
    // translate.
    ASSERT_EQ(temp.rfind("/proc/self/fd/", 0), 0u) << temp;
    const std::string shown =
        (run->temp_folder() / std::filesystem::path(temp).filename()).string();
    ASSERT_EQ(shown.rfind(dest.string() + "/.kestrovan-tmp-", 0), 0u) << shown;

    // The code stays the same for both paths, so a pair of errors differs only in the path inside
    // its message.
    const auto at = [&](int code, const std::string& path) {
        IoError e = io_error_from_errno(code);
        e.message += " (" + path + ")";
        return e;
    };
    struct Case {
        const char* what;
        DeviceError error;
        DeviceError as_shown;
    };
    const std::vector<Case> cases = {
        {"disk full", DeviceError::from_io(at(ENOSPC, temp)),
         DeviceError::from_io(at(ENOSPC, shown))},
        {"another local error", DeviceError::from_io(at(EIO, temp)),
         DeviceError::from_io(at(EIO, shown))},
        {"a device error naming it", DeviceError::device_gone("lost while writing " + temp),
         DeviceError::device_gone("lost while writing " + shown)},
        {"a library error naming it", DeviceError::ffi("copy into " + temp + " failed"),
         DeviceError::ffi("copy into " + shown + " failed")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The right side already holds the user's path and is converted without the run, so equal
        // texts mean the run changed the path and nothing else.
        EXPECT_EQ(transfer_error_from_walk(*run, c.error).display(),
                  transfer_error_from_walk(c.as_shown).display());
        // What the device service logs of a walk's error goes the same way.
        const TransferSink& sink = *run;
        EXPECT_EQ(sink.shown_text(c.error.display()), c.as_shown.display());
    }
    const auto result = finish_transfer_run(std::move(run));
    EXPECT_TRUE(result) << result.error().display();
}

// With its table gone, the ledger can neither say that a file is known nor record it. A failed
// lookup counts as not yet copied, and a failed insert is logged once per file without undoing the
// copy.
TEST(TransferRun, ALedgerThatCannotBeReadCopiesEveryFile) {
    Harness h;
    h.db()->with_conn([](sqlite::Connection& c) { ASSERT_TRUE(c.exec("DROP TABLE transferred")); });
    test::LogCapture logs;
    FakeWalk walk(numbered(2));
    const auto out = h.transfer(walk, h / "dest");
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(out.result->completed, 2u);
    EXPECT_EQ(test::files_under(h / "dest"),
              (std::vector<std::string>{"IMG_1000.JPG", "IMG_1001.JPG"}));
    EXPECT_EQ(logs.count("stream: ledger insert failed (copy still succeeded)"), 2u);
}

}  // namespace
}  // namespace kv
