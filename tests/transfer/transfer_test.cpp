// Whole transfers from a scripted device into real destination folders with a
// real catalogue file: layouts, conversion, the ledger on later runs,
// collisions and hostile names.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>

#include "codec/fixtures/image_fixtures.h"
#include "codec/hasher.h"
#include "transfer/harness.h"
#include "transfer/paths.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::fake_file;
using test::FakeFile;
using test::FakeWalk;
using test::Harness;
using test::TransferSetup;

constexpr std::int64_t kMay2024 = 1'715'000'000;  // 2024-05-06 UTC
constexpr std::int64_t kDec2023 = 1'703'980'800;  // 2023-12-31 00:00 UTC
// The time with_clock gives the job, later than both photo dates, so a row's transferred_at cannot
// be confused with a file's own time.
constexpr std::int64_t kNow = 1'720'000'000;

// Writes the picture to a scratch path and returns its bytes. The scratch file stays on disk, so
// callers put it beside the destination and not inside it, where it would appear in the listings.
std::string heic_bytes(const fs::path& scratch) {
    test::write_heic(scratch, {});
    return test::read_file(scratch);
}

// A file that cannot be hashed gives a word that is no BLAKE3 digest, so a comparison with a
// stored hash fails plainly instead of dereferencing an error.
std::string b3(const fs::path& p) {
    auto h = hash_file_blake3(p);
    return h ? *h : std::string("unreadable");
}

// Bytes that differ from file to file, so a mixed-up copy shows.
std::string varied(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    // Steps a linear congruential generator that relies on unsigned wrap-around at 32 bits. The
    // same seed and size give the same bytes on each run.
    std::uint32_t x = seed * 2654435761u;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        // Takes the top byte because the low bits of such a generator repeat after very few steps.
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// Replaces the clock in the setup it was handed and returns it, so it can wrap any setup in a
// call. Only tests that check transferred_at need it.
TransferSetup with_clock(TransferSetup s) {
    s.ops.clock = std::make_shared<FakeClock>(
        std::chrono::system_clock::time_point{std::chrono::seconds{kNow}});
    return s;
}

// Three files with different sizes (11, 13 and 5 bytes), two source folders and two years. The
// distinct sizes make byte totals tell which files were counted, and the two dates give the date
// layout two year folders.
std::vector<FakeFile> camera_roll() {
    return {
        fake_file("IMG_0001.JPG", "DCIM/100APPLE", "first photo", kMay2024),
        fake_file("IMG_0002.MOV", "DCIM/100APPLE", "a short video", kDec2023),
        fake_file("IMG_0003.PNG", "DCIM/101APPLE", "third", kMay2024),
    };
}

TEST(Transfer, AFirstRunPlacesEveryFileWithItsTimesAndOneLedgerRowEach) {
    Harness h;
    const auto dest = h / "Photos";
    FakeWalk walk(camera_roll());
    const auto out = h.transfer(walk, dest, with_clock({}));
    ASSERT_TRUE(out.result.has_value());

    EXPECT_EQ(test::files_under(dest),
              (std::vector<std::string>{"IMG_0001.JPG", "IMG_0002.MOV", "IMG_0003.PNG"}));
    for (const auto& f : walk.files()) {
        const auto placed = dest / f.asset.filename;
        struct stat st {};
        ASSERT_EQ(::stat(placed.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, f.asset.modified_at);
        EXPECT_EQ(st.st_atim.tv_sec, f.asset.modified_at);  // before anything reads it
        EXPECT_EQ(test::read_file(placed), f.content);
    }

    const auto rows = h.ledger();
    ASSERT_EQ(rows.size(), 3u);
    // Rows are compared by position, so this also checks that they come back in the order in which
    // the device listed the files.
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& f = walk.files()[i];
        EXPECT_EQ(rows[i].dest_root, fs::canonical(dest).string());
        EXPECT_EQ(rows[i].device_key, test::kUdid);
        // The fingerprint is built from the name and size the device lists, not from the content.
        // That is what lets a later run recognise a file without downloading it.
        EXPECT_EQ(rows[i].fingerprint, ledger_fingerprint(f.asset.filename, f.asset.bytes));
        EXPECT_EQ(rows[i].filename, f.asset.filename);
        EXPECT_EQ(rows[i].bytes, f.asset.bytes);
        EXPECT_EQ(rows[i].relative_path, f.asset.filename);
        // Hashed again from the file on disk, so the check ties the stored hash to what was really
        // placed and not just to what the device sent.
        EXPECT_EQ(rows[i].hash_full, b3(dest / f.asset.filename));
        EXPECT_EQ(rows[i].device_id, test::kUdid);
        EXPECT_EQ(rows[i].device_name, "Test Phone");
        EXPECT_EQ(rows[i].transferred_at, kNow);
    }

    const TransferResult& r = *out.result;
    EXPECT_EQ(r.completed, 3u);
    EXPECT_EQ(r.skipped, 0u);
    EXPECT_TRUE(r.failed.empty());
    EXPECT_TRUE(r.delete_failures.empty());
    EXPECT_EQ(r.bytes_transferred, 11u + 13u + 5u);

    // One snapshot after each finished file, naming it.
    ASSERT_EQ(out.snapshots.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& s = out.snapshots[i];
        // The total grows along with the completed count: it is 1 after the first file and 3 after
        // the last. Files are counted as the walk reaches them, so the first snapshot does not yet
        // know the final number.
        EXPECT_EQ(s.total, i + 1);
        EXPECT_EQ(s.completed, i + 1);
        EXPECT_EQ(s.in_flight_filename, walk.files()[i].asset.filename);
        EXPECT_EQ(s.last_finished,
                  (FinishedFile{walk.files()[i].asset.filename, FileOutcome::Copied}));
    }
    EXPECT_EQ(out.snapshots.back().bytes_transferred, 29);
    // The working folder of a run lives in the destination while the run lasts and must be gone at
    // the end, or users would find it among their photos.
    EXPECT_TRUE(test::run_folders_in(dest).empty());
}

TEST(Transfer, LayoutsFollowTheDeviceKindTheDateFoldersAndTheScreenshotsRule) {
    struct Case {
        std::string device_id;
        bool dates;
        std::vector<std::string> expected;
    };
    const std::vector<FakeFile> files = {
        fake_file("IMG_0001.JPG", "DCIM/100APPLE", "a", kMay2024),
        fake_file("IMG_0002.JPG", "DCIM/101APPLE", "b", kDec2023),
        fake_file("shot.png", "Pictures/Screenshots", "c", kMay2024),
        fake_file("root.jpg", "", "d", kMay2024),
    };
    // With the phone id the source folder is dropped, so DCIM/100APPLE/IMG_0001.JPG lands at the
    // root. The volume and MTP ids keep one folder level: DCIM/100APPLE becomes DCIM,
    // Pictures/Screenshots becomes Screenshots, and a file from the device's root stays at the
    // root. Date folders go beneath that level, giving DCIM/2024/05/IMG_0001.JPG. Each expected
    // list is in byte order, as the listings are compared element by element.
    const std::vector<Case> cases = {
        {test::kUdid, false, {"IMG_0001.JPG", "IMG_0002.JPG", "root.jpg", "shot.png"}},
        {test::kUdid,
         true,
         {"2023/12/IMG_0002.JPG", "2024/05/IMG_0001.JPG", "2024/05/root.jpg", "2024/05/shot.png"}},
        {test::kVolumeId,
         false,
         {"DCIM/IMG_0001.JPG", "DCIM/IMG_0002.JPG", "Screenshots/shot.png", "root.jpg"}},
        {"mtp:usb#vid_04e8&pid_6860#R3CN70ABCDE",
         true,
         {"2024/05/root.jpg", "DCIM/2023/12/IMG_0002.JPG", "DCIM/2024/05/IMG_0001.JPG",
          "Screenshots/2024/05/shot.png"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device_id + (c.dates ? " dates" : " flat"));
        Harness h;
        FakeWalk walk(files);
        TransferSetup setup;
        setup.device_id = c.device_id;
        setup.date_folders = c.dates;
        const auto out = h.transfer(walk, h / "dest", setup);
        ASSERT_TRUE(out.result.has_value());
        EXPECT_EQ(test::files_under(h / "dest"), c.expected);
        std::vector<std::string> recorded;
        for (const auto& row : h.ledger()) recorded.push_back(*row.relative_path);
        // Rows come in device order while the expected list is sorted, so the recorded paths are
        // sorted before the two are compared.
        std::sort(recorded.begin(), recorded.end());
        EXPECT_EQ(recorded, c.expected);
    }
}

TEST(Transfer, HeicPicturesAreConvertedToJpgWhereAskedAndKeptOtherwise) {
    Harness h;
    const std::string heic = heic_bytes(h / "fixture.heic");
    for (bool convert : {true, false}) {
        SCOPED_TRACE(convert ? "convert" : "keep");
        // Both passes share one harness and so one ledger. Separate destinations keep the second
        // pass from finding the row of the first and skipping the file.
        const auto dest = h / (convert ? "converted" : "kept");
        FakeWalk walk({fake_file("IMG_1234.HEIC", "DCIM/100APPLE", heic, kMay2024)});
        TransferSetup setup;
        setup.convert_heic = convert;
        const auto out = h.transfer(walk, dest, setup);
        ASSERT_TRUE(out.result.has_value());
        ASSERT_EQ(out.result->completed, 1u)
            << (out.result->failed.empty() ? "" : out.result->failed[0].error);
        const auto placed = dest / (convert ? "IMG_1234.JPG" : "IMG_1234.HEIC");
        ASSERT_EQ(test::files_under(dest), (std::vector<std::string>{placed.filename().string()}));
        const std::string bytes = test::read_file(placed);
        if (convert) {
            // FF D8 is the marker that opens each JPEG stream, so this shows the content was
            // converted and not merely renamed.
            EXPECT_EQ(bytes.substr(0, 2), "\xFF\xD8");
            // Counts the bytes written to the destination, which after a conversion is the size of
            // the JPEG and not that of the HEIC the device sent.
            EXPECT_EQ(out.result->bytes_transferred, bytes.size());
            EXPECT_NE(bytes.size(), heic.size());
        } else {
            EXPECT_EQ(bytes, heic);
        }
        struct stat st {};
        ASSERT_EQ(::stat(placed.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, kMay2024);
        // The ledger keeps the device's name and size, and the placed file's hash.
        const auto rows = h.ledger();
        // The ledger also holds the row of the earlier pass by now, so the newest row is the one
        // that belongs to this pass.
        const auto& row = rows.back();
        EXPECT_EQ(row.filename, "IMG_1234.HEIC");
        EXPECT_EQ(row.bytes, static_cast<std::int64_t>(heic.size()));
        EXPECT_EQ(row.fingerprint,
                  ledger_fingerprint("IMG_1234.HEIC", static_cast<std::int64_t>(heic.size())));
        EXPECT_EQ(row.hash_full, b3(placed));
        EXPECT_EQ(row.relative_path, placed.filename().string());
    }
}

// A device may list a size other than what it then sends (a phone lists an
// empty file as 1 byte). The row keeps what was delivered, so that a copy
// taken as it is has its row's size on disk and a converted picture the size
// of the device file it was made from; the fingerprint keeps the listed
// size, which is what the next run looks the file up by.
TEST(Transfer, ARowRecordsTheBytesTheDeviceDeliveredAndTheListedSizeStillFindsTheFile) {
    Harness h;
    const std::string heic = heic_bytes(h / "fixture.heic");
    struct Case {
        FakeFile file;
        std::int64_t listed;
        bool already_there;  // an identical copy waits at its name
    };
    // The listed size is wrong in both directions: 1 for an empty file, 2048 for 2000 bytes, but
    // 4096 for 5000. The HEIC entry adds a conversion on top, and the last one has to be
    // recognised as already present although its listed 3100 differs from the 3000 bytes on disk.
    std::vector<Case> cases{
        {fake_file("IMG_0001.JPG", "DCIM", ""), 1, false},
        {fake_file("IMG_0002.JPG", "DCIM", varied(2000, 2)), 2048, false},
        {fake_file("IMG_0003.MOV", "DCIM", varied(5000, 3)), 4096, false},
        {fake_file("IMG_0004.HEIC", "DCIM", heic), static_cast<std::int64_t>(heic.size()) + 10,
         false},
        {fake_file("IMG_0005.JPG", "DCIM", varied(3000, 5)), 3100, true},
    };
    const auto dest = h / "Photos";
    fs::create_directories(dest);
    std::vector<FakeFile> roll;
    for (auto& c : cases) {
        // Changes only what the device claims. The content keeps its real length, and that
        // mismatch is the point of the test.
        c.file.asset.bytes = c.listed;
        if (c.already_there) test::write_file(dest / c.file.asset.filename, c.file.content);
        roll.push_back(c.file);
    }
    TransferSetup setup;
    setup.convert_heic = true;
    FakeWalk first(roll);
    const auto out = h.transfer(first, dest, setup);
    ASSERT_TRUE(out.result.has_value());
    for (const auto& f : out.result->failed) ADD_FAILURE() << f.filename << ": " << f.error;
    // The first four entries are copied. IMG_0005.JPG is downloaded, found identical to the file
    // waiting at its name and counted as skipped, yet it still gets a row like the others.
    EXPECT_EQ(out.result->completed, 4u);
    EXPECT_EQ(out.result->skipped, 1u);

    const auto rows = h.ledger();
    ASSERT_EQ(rows.size(), cases.size());
    for (const auto& c : cases) {
        const auto row = std::find_if(rows.begin(), rows.end(), [&](const LedgerRow& r) {
            return r.filename == c.file.asset.filename;
        });
        ASSERT_NE(row, rows.end()) << c.file.asset.filename;
        SCOPED_TRACE(row->filename);
        // For the HEIC entry too this is the size of the device's file, while the file on disk is
        // the JPEG made from it.
        EXPECT_EQ(row->bytes, static_cast<std::int64_t>(c.file.content.size()));
        EXPECT_EQ(row->fingerprint, ledger_fingerprint(c.file.asset.filename, c.listed));
        ASSERT_TRUE(row->relative_path);
        const std::string placed = test::read_file(dest / *row->relative_path);
        if (is_heic_name(c.file.asset.filename))
            EXPECT_EQ(placed.substr(0, 2), "\xFF\xD8");
        else
            EXPECT_EQ(placed, c.file.content);
    }

    FakeWalk second(roll);
    const auto again = h.transfer(second, dest, setup);
    ASSERT_TRUE(again.result.has_value());
    EXPECT_EQ(again.result->completed, 0u);
    // Lookups use the listed size again, so all five match their rows although none of the rows
    // holds that size in its bytes field.
    EXPECT_EQ(again.result->skipped, cases.size());
    EXPECT_EQ(again.calls.downloaded, 0u);
}

TEST(Transfer, ASecondRunCopiesNothingAndDecidesFromTheLedgerAlone) {
    Harness h;
    const std::string heic = heic_bytes(h / "fixture.heic");
    auto roll = camera_roll();
    // The HEIC is recorded under its device name while a .JPG lies on disk. A later run must still
    // match it by the device name, or it would convert the picture again each time.
    roll.push_back(fake_file("IMG_0004.HEIC", "DCIM/100APPLE", heic, kMay2024));
    const auto dest = h / "Photos";
    TransferSetup setup;
    setup.convert_heic = true;
    setup.date_folders = true;
    FakeWalk first(roll);
    ASSERT_EQ(h.transfer(first, dest, setup).result->completed, 4u);
    const auto placed = test::files_under(dest);

    FakeWalk second(roll);
    const auto again = h.transfer(second, dest, setup);
    ASSERT_TRUE(again.result.has_value());
    EXPECT_EQ(again.result->completed, 0u);
    EXPECT_EQ(again.result->skipped, 4u);
    EXPECT_EQ(again.result->bytes_transferred, 0u);
    EXPECT_EQ(again.calls.temp_paths, 0u);  // not one download
    EXPECT_EQ(again.calls.downloaded, 0u);
    EXPECT_EQ(again.calls.skipped, 4u);
    EXPECT_EQ(test::files_under(dest), placed);
    EXPECT_EQ(h.ledger().size(), 4u);

    // Files the user deleted (or sorted away) stay copied.
    fs::remove_all(dest / "2024");
    // The roll spans only 2023 and 2024, so removing both year folders empties the destination and
    // leaves the ledger as the sole trace of the copies.
    fs::remove_all(dest / "2023");
    FakeWalk third(roll);
    const auto after_delete = h.transfer(third, dest, setup);
    EXPECT_EQ(after_delete.result->skipped, 4u);
    EXPECT_EQ(after_delete.calls.temp_paths, 0u);
    EXPECT_TRUE(test::files_under(dest).empty());
}

// The ledger keys a file by name (up to case) and size, so two different
// photos of one listing can share a key: a camera whose folder numbers roll
// over writes IMG_0100.JPG twice, RAW files have equal sizes. Neither was
// copied before, so both are copied; the next run finds both recorded.
TEST(Transfer, TwoFilesOfOneListingSharingAFingerprintAreBothCopiedOnceAndNeitherAgain) {
    struct Case {
        const char* what;
        FakeFile first, second;
        std::vector<std::string> placed;
    };
    const std::vector<Case> cases = {
        {"folder numbers rolled over",
         fake_file("IMG_0100.JPG", "DCIM/100CANON", "photo one"),
         fake_file("IMG_0100.JPG", "DCIM/101CANON", "photo two"),
         {"DCIM/IMG_0100.JPG", "DCIM/IMG_0100_1.JPG"}},
        {"names differing in case", fake_file("IMG_0100.JPG", "DCIM/100CANON", "photo one"),
         fake_file("img_0100.jpg", "DCIM/100CANON", "photo two"),
         {"DCIM/IMG_0100.JPG", "DCIM/img_0100.jpg"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        const auto dest = h / "Card";
        TransferSetup setup;
        // A volume id keeps the DCIM folder but drops the numbered one below it, so files from
        // 100CANON and 101CANON compete for the same name in DCIM.
        setup.device_id = test::kVolumeId;
        setup.device_name = "CANON (sdb1)";
        // Makes sure the pair really shares a key before anything is tested: both contents are 9
        // bytes long and the fingerprint ignores the case of the name. Were the keys to differ,
        // the rest would pass without showing anything.
        ASSERT_EQ(ledger_fingerprint(c.first.asset.filename, c.first.asset.bytes),
                  ledger_fingerprint(c.second.asset.filename, c.second.asset.bytes));

        FakeWalk first({c.first, c.second});
        const auto out = h.transfer(first, dest, setup);
        ASSERT_TRUE(out.result.has_value());
        EXPECT_EQ(out.result->completed, 2u);
        // The row written for the first file must not make its twin count as already copied within
        // the same run. Taking it into account at that point would silently lose the second photo.
        EXPECT_EQ(out.result->skipped, 0u);
        EXPECT_EQ(out.calls.downloaded, 2u);
        ASSERT_EQ(test::files_under(dest), c.placed);
        EXPECT_EQ(test::read_file(dest / c.placed[0]), "photo one");
        EXPECT_EQ(test::read_file(dest / c.placed[1]), "photo two");
        // One key, one row: the stores absorb the second write.
        EXPECT_EQ(h.ledger().size(), 1u);

        FakeWalk second({c.first, c.second});
        const auto again = h.transfer(second, dest, setup);
        ASSERT_TRUE(again.result.has_value());
        EXPECT_EQ(again.result->completed, 0u);
        // The single row answers for both files, since each of them yields the same key.
        EXPECT_EQ(again.result->skipped, 2u);
        EXPECT_EQ(again.calls.temp_paths, 0u);
        EXPECT_EQ(test::files_under(dest), c.placed);
    }
}

TEST(Transfer, ANewDestinationGetsAFullCopyAndCaseMakesANewDestination) {
    Harness h;
    FakeWalk first(camera_roll());
    ASSERT_EQ(h.transfer(first, h / "x" / "Photos").result->completed, 3u);

    // "photos" differs from the first destination only in case, and "Other" is an ordinary new
    // folder. The roll is the same for all three, so only the destination part of the key can make
    // the files count as new.
    for (const std::string other : {"photos", "Other"}) {
        SCOPED_TRACE(other);
        FakeWalk walk(camera_roll());
        const auto out = h.transfer(walk, h / "x" / other);
        ASSERT_TRUE(out.result.has_value());
        EXPECT_EQ(out.result->completed, 3u);
        EXPECT_EQ(out.result->skipped, 0u);
        EXPECT_EQ(test::files_under(h / "x" / other).size(), 3u);
    }
    std::map<std::string, int> per_root;
    for (const auto& row : h.ledger()) per_root[row.dest_root]++;
    EXPECT_EQ(per_root.size(), 3u);
    // The per-root counts show that the two spellings are stored as separate roots with three rows
    // each, and not merged under one of them.
    EXPECT_EQ(per_root[fs::canonical(h / "x" / "Photos").string()], 3);
    EXPECT_EQ(per_root[fs::canonical(h / "x" / "photos").string()], 3);
}

// The number goes before the extension and rises until a name is free. IMG_0001.JPG and
// IMG_0001_1.JPG are taken by the user, so the first device photo becomes _2 and the second _3.
// README has no extension, so the number is simply added at its end.
TEST(Transfer, ANameAlreadyUsedGetsTheNextNumberAndNothingIsOverwritten) {
    Harness h;
    const auto dest = h / "dest";
    fs::create_directories(dest);
    test::write_file(dest / "IMG_0001.JPG", "the user's own picture");
    test::write_file(dest / "IMG_0001_1.JPG", "another one");
    // Two files of one run with the same name (Apple layout is flat).
    FakeWalk walk({fake_file("IMG_0001.JPG", "DCIM/100APPLE", "device photo A"),
                   // (the same name and size would be the same file to the ledger)
                   fake_file("IMG_0001.JPG", "DCIM/101APPLE", "device photo B!"),
                   fake_file("README", "DCIM/102APPLE", "r1"),
                   fake_file("README", "DCIM/103APPLE", "r22")});
    // The contents of each same-named pair differ in length (14 and 15 bytes, then 2 and 3), which
    // gives each file a fingerprint and a row of its own. That is why four recorded paths are
    // expected.
    const auto out = h.transfer(walk, dest);
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(out.result->completed, 4u);
    EXPECT_EQ(test::read_file(dest / "IMG_0001.JPG"), "the user's own picture");
    EXPECT_EQ(test::read_file(dest / "IMG_0001_1.JPG"), "another one");
    EXPECT_EQ(test::read_file(dest / "IMG_0001_2.JPG"), "device photo A");
    EXPECT_EQ(test::read_file(dest / "IMG_0001_3.JPG"), "device photo B!");
    EXPECT_EQ(test::read_file(dest / "README"), "r1");
    EXPECT_EQ(test::read_file(dest / "README_1"), "r22");
    std::vector<std::string> recorded;
    for (const auto& row : h.ledger()) recorded.push_back(*row.relative_path);
    EXPECT_EQ(recorded,
              (std::vector<std::string>{"IMG_0001_2.JPG", "IMG_0001_3.JPG", "README", "README_1"}));
}

TEST(Transfer, AFileIdenticalToTheOneAtItsPlaceIsSkippedAndRecorded) {
    Harness h;
    const auto dest = h / "dest";
    fs::create_directories(dest);
    test::write_file(dest / "IMG_0001.JPG", "first photo");  // an earlier copy whose row was lost
    FakeWalk walk(camera_roll());
    const auto out = h.transfer(walk, dest);
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(out.result->completed, 2u);
    EXPECT_EQ(out.result->skipped, 1u);
    // Only the two files really placed are counted, 13 and 5 bytes. The 11 bytes of the identical
    // file appear in the snapshot as skipped instead.
    EXPECT_EQ(out.result->bytes_transferred, 13u + 5u);
    EXPECT_EQ(test::files_under(dest),
              (std::vector<std::string>{"IMG_0001.JPG", "IMG_0002.MOV", "IMG_0003.PNG"}));
    ASSERT_EQ(out.snapshots.size(), 3u);
    EXPECT_EQ(out.snapshots[0].bytes_skipped, 11);
    // A skipped file is named in last_finished but not as being in flight, unlike a copied one,
    // which appears in both.
    EXPECT_FALSE(out.snapshots[0].in_flight_filename.has_value());
    EXPECT_EQ(out.snapshots[0].last_finished, (FinishedFile{"IMG_0001.JPG", FileOutcome::Skipped}));
    const auto rows = h.ledger();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].filename, "IMG_0001.JPG");
    EXPECT_EQ(rows[0].relative_path, "IMG_0001.JPG");
    EXPECT_EQ(rows[0].hash_full, b3(dest / "IMG_0001.JPG"));
}

// Only a regular file at the name counts as the copy already there: the
// photo is placed under the next free name beside anything else, and what
// was there stays as it was.
TEST(Transfer, ALinkOrOtherEntryAtTheNameIsNotTakenForTheCopy) {
    struct Case {
        const char* what;
        // Puts the obstacle at the photo's name. The second path lies outside the destination and
        // serves only as a link target, so the fifo case has no use for it.
        std::function<void(const fs::path& at, const fs::path& outside)> make;
    };
    const std::vector<Case> cases = {
        {"a link to an identical file outside",
         [](const fs::path& at, const fs::path& outside) {
             test::write_file(outside, "first photo");
             fs::create_symlink(outside, at);
         }},
        {"a dangling link", [](const fs::path& at, const fs::path& outside) {
             fs::create_symlink(outside, at);
         }},
        {"a fifo", [](const fs::path& at, const fs::path&) {
             ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        const auto dest = h / "dest";
        fs::create_directories(dest);
        c.make(dest / "IMG_0001.JPG", h / "outside.JPG");
        FakeWalk walk({camera_roll()[0]});
        const auto out = h.transfer(walk, dest);
        ASSERT_TRUE(out.result.has_value());
        EXPECT_EQ(out.result->completed, 1u);
        EXPECT_EQ(out.result->skipped, 0u);
        struct stat st {};
        // lstat does not follow links, so this proves that the new entry is itself a regular file.
        // The same call on the original name then shows that the obstacle was not replaced, where
        // stat would report the link's target.
        ASSERT_EQ(::lstat((dest / "IMG_0001_1.JPG").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(test::read_file(dest / "IMG_0001_1.JPG"), "first photo");
        ASSERT_EQ(::lstat((dest / "IMG_0001.JPG").c_str(), &st), 0);
        EXPECT_FALSE(S_ISREG(st.st_mode));
        const auto rows = h.ledger();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].relative_path, "IMG_0001_1.JPG");
    }
}

// A copy placed before under a collision name, by a run that ended before
// its rows were written, is found there: it is recorded and nothing is placed
// again. Only a regular file of the same size and the same bytes counts; any
// other entry at a name is passed by and stays as it was.
TEST(Transfer, ACopyAlreadyUnderACollisionNameIsRecordedThereAndNothingIsPlacedAgain) {
    struct Entry {
        std::string name;
        std::string content;
        bool link = false;  // a link to a file outside the destination holding `content`
    };
    struct Case {
        const char* what;
        std::vector<Entry> before;
        std::vector<FakeFile> device;
        std::size_t skipped;
        std::vector<std::string> recorded;  // the rows' relative paths, in device order
        std::map<std::string, std::string> placed;  // new files and their content
    };
    // The two share a name but are 11 and 13 bytes long, so they have different fingerprints and
    // get one row each.
    const FakeFile photo = fake_file("IMG_0001.JPG", "DCIM/100APPLE", "first photo");
    const FakeFile other = fake_file("IMG_0001.JPG", "DCIM/101APPLE", "another photo");
    // The near misses "first photX" and "first phot0" have the same 11 bytes of length as the
    // photo, so only comparing content can rule them out. In the first of these the search must go
    // on past _1 to find the real copy at _2. In the other nothing matches, so _2 is the first
    // free name and receives the photo.
    const std::vector<Case> cases = {
        {"the same file at its own name", {{"IMG_0001.JPG", "first photo"}}, {photo}, 1,
         {"IMG_0001.JPG"}, {}},
        {"the same file at _1 behind a different one",
         {{"IMG_0001.JPG", "the user's own"}, {"IMG_0001_1.JPG", "first photo"}}, {photo}, 1,
         {"IMG_0001_1.JPG"}, {}},
        {"the same file at _2 behind two different ones",
         {{"IMG_0001.JPG", "the user's own"}, {"IMG_0001_1.JPG", "first photX"},
          {"IMG_0001_2.JPG", "first photo"}},
         {photo}, 1, {"IMG_0001_2.JPG"}, {}},
        {"a link to the same bytes at _1",
         {{"IMG_0001.JPG", "the user's own"}, {"IMG_0001_1.JPG", "first photo", true}}, {photo},
         0, {"IMG_0001_2.JPG"}, {{"IMG_0001_2.JPG", "first photo"}}},
        {"the same size with other bytes at _1",
         {{"IMG_0001.JPG", "the user's own"}, {"IMG_0001_1.JPG", "first phot0"}}, {photo}, 0,
         {"IMG_0001_2.JPG"}, {{"IMG_0001_2.JPG", "first photo"}}},
        // Two files of one card sharing a name, both placed by the run that
        // ended: the second one's own name is the first one's in this run.
        {"two files of one name, both placed before",
         {{"IMG_0001.JPG", "first photo"}, {"IMG_0001_1.JPG", "another photo"}}, {photo, other},
         2, {"IMG_0001.JPG", "IMG_0001_1.JPG"}, {}},
        {"two files of one name, only the second placed before (at _1)",
         {{"IMG_0001_1.JPG", "another photo"}}, {photo, other}, 1,
         {"IMG_0001.JPG", "IMG_0001_1.JPG"}, {{"IMG_0001.JPG", "first photo"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        const auto dest = h / "dest";
        fs::create_directories(dest);
        // A map keeps its keys sorted, so the names collected from it below are already in the
        // order of the folder listing.
        std::map<std::string, std::string> expected_files;
        for (std::size_t i = 0; i < c.before.size(); ++i) {
            const Entry& e = c.before[i];
            if (e.link) {
                const auto outside = h / ("outside-" + std::to_string(i));
                test::write_file(outside, e.content);
                fs::create_symlink(outside, dest / e.name);
            } else {
                test::write_file(dest / e.name, e.content);
                // Links are left out here because they are checked apart and removed from the
                // listing before the comparison.
                expected_files[e.name] = e.content;
            }
        }
        for (const auto& [name, content] : c.placed) expected_files[name] = content;

        FakeWalk walk(c.device);
        const auto out = h.transfer(walk, dest);
        ASSERT_TRUE(out.result.has_value());
        EXPECT_TRUE(out.result->failed.empty());
        EXPECT_EQ(out.result->skipped, c.skipped);
        EXPECT_EQ(out.result->completed, c.device.size() - c.skipped);

        // Exactly the expected files, each with its bytes; the links are
        // still links (listed with the files they lead to).
        std::vector<std::string> names;
        for (const auto& [name, content] : expected_files) {
            names.push_back(name);
            EXPECT_EQ(test::read_file(dest / name), content) << name;
            EXPECT_FALSE(fs::is_symlink(dest / name)) << name;
        }
        for (const auto& e : c.before)
            if (e.link) EXPECT_TRUE(fs::is_symlink(dest / e.name)) << e.name;
        // (A link is listed as the file it leads to, outside.)
        auto listed = test::files_under(dest);
        // A link that leads outside is listed with a path starting with "../". The rfind call with
        // position 0 tests for just that prefix, so an ordinary file in the destination is kept.
        listed.erase(std::remove_if(listed.begin(), listed.end(),
                                    [](const std::string& n) { return n.rfind("../", 0) == 0; }),
                     listed.end());
        EXPECT_EQ(listed, names);

        std::vector<std::string> recorded;
        for (const auto& row : h.ledger()) {
            recorded.push_back(*row.relative_path);
            // Hashes the file the row points to, so a row naming the user's own picture instead of
            // the matching copy would be caught even when the counts are right.
            EXPECT_EQ(row.hash_full, b3(dest / *row.relative_path)) << *row.relative_path;
        }
        EXPECT_EQ(recorded, c.recorded);
    }
}

TEST(Transfer, HostileDeviceNamesNeverLeaveTheRootNeverOverwriteAndNeverFakeAJpg) {
    Harness h;
    const std::string heic = heic_bytes(h / "fixture.heic");
    const auto dest = h / "inner" / "dest";
    fs::create_directories(dest);
    // Takes the name given to files whose own name is unusable. The three of them must therefore
    // move on to untitled_1, untitled_2 and untitled_3, and this content must survive.
    test::write_file(dest / "untitled", "sentinel");
    // 291 letters plus the 9 characters of "_300B.JPG" make 300. The placed name is cut to 251
    // letters plus ".JPG", 255 bytes in all, the usual Linux limit for one file name, so the cut
    // falls in the stem and the extension is kept.
    const std::string long_name = std::string(291, 'L') + "_300B.JPG";
    ASSERT_EQ(long_name.size(), 300u);

    struct Case {
        std::string name;
        std::string content;
        std::optional<std::string> placed;  // none: the file fails
        bool jpeg = false;                  // placed content is a converted picture
    };
    // Slashes and NUL become dashes, so a path turns into a single name, while other control
    // characters are kept as they are. The NUL case passes its length of 9 because the string
    // would otherwise end at the NUL. A dot or space after .HEIC does not hide the type: both
    // pictures are converted, and as both then want IMG_0001.JPG the second gets _1. The last
    // entry cannot be decoded, so it must fail and place nothing under a .JPG name.
    const std::vector<Case> cases = {
        {"../../etc/passwd", "p", "..-..-etc-passwd"},
        {"a/b", "ab", "a-b"},
        {"..", "dots", "untitled_1"},
        {".", "dot", "untitled_2"},
        {"", "empty", "untitled_3"},
        {"ctl\x01\x1b[2J.jpg", "ctl", "ctl\x01\x1b[2J.jpg"},
        {std::string("nul\0x.jpg", 9), "nul", "nul-x.jpg"},
        {long_name, "long", std::string(251, 'L') + ".JPG"},
        {"IMG_0001.HEIC.", heic, "IMG_0001.JPG", true},
        {"IMG_0001.HEIC ", heic, "IMG_0001_1.JPG", true},
        {"fake.HEIC.", "not a picture", std::nullopt},
    };
    std::vector<FakeFile> files;
    for (const auto& c : cases) files.push_back(fake_file(c.name, "DCIM/100APPLE", c.content));
    FakeWalk walk(files);
    TransferSetup setup;
    setup.convert_heic = true;
    const auto out = h.transfer(walk, dest, setup);
    ASSERT_TRUE(out.result.has_value());

    // Starts with the sentinel, which is in the listing too. Each placed name is added as it is
    // checked, and the list is sorted at the end because the cases are not in name order.
    std::vector<std::string> expected{"untitled"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.placed) continue;
        expected.push_back(*c.placed);
        ASSERT_TRUE(fs::exists(dest / *c.placed));
        const std::string bytes = test::read_file(dest / *c.placed);
        if (c.jpeg)
            EXPECT_EQ(bytes.substr(0, 2), "\xFF\xD8");
        else
            EXPECT_EQ(bytes, c.content);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(test::files_under(dest), expected);
    EXPECT_EQ(test::read_file(dest / "untitled"), "sentinel");
    // Nothing outside the destination: the folder around it holds only it.
    EXPECT_EQ(test::files_under(h / "inner").size(), expected.size());
    // The destination lies two levels below the harness folder, so "../../etc/passwd" taken
    // literally would have created exactly this folder.
    EXPECT_FALSE(fs::exists(h / "etc"));
    ASSERT_EQ(out.result->failed.size(), 1u);
    EXPECT_EQ(out.result->failed[0].filename, "fake.HEIC.");
    // rfind from position 0 returns 0 only if the message starts with this text, so the decoder's
    // own wording after the prefix is left open.
    EXPECT_EQ(out.result->failed[0].error.rfind("codec: HEIC convert: ", 0), 0u)
        << out.result->failed[0].error;
}

}  // namespace
}  // namespace kv
