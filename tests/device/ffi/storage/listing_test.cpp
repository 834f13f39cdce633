// enumerate_dcim on temporary trees standing for cards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device/ffi/storage/storage_fixture.h"

namespace kv {
namespace {

using test::Card;
using test::kCardId;
using test::remote_paths;

// Every path in a listing is relative to the card's root and keeps the DCIM prefix. Once DCIM
// exists, nothing beside it counts, so root.jpg and MISC/x.jpg stay out although both are photos
// by their extension.
TEST(StorageListing, ACardWithDcimListsOnlyWhatLiesBelowIt) {
    Card card;
    card.put("DCIM/100CANON/IMG_0001.JPG", 1000);
    card.put("DCIM/IMG_0002.MOV", 2000);
    card.put("root.jpg", 10);
    card.put("MISC/x.jpg", 10);
    const auto assets = card.list();
    ASSERT_EQ(assets.size(), 2u);
    // A folder's own files come before its sub-folders'.
    EXPECT_EQ(assets[0], (RemoteAsset{"DCIM/IMG_0002.MOV", "IMG_0002.MOV", 2000,
                                      assets[0].modified_at, MediaType::Video, "DCIM"}));
    // The modification time is the moment the file was written, unknown here, so the entry's own
    // value is put into the expected one and that field compares equal to itself.
    EXPECT_EQ(assets[1], (RemoteAsset{"DCIM/100CANON/IMG_0001.JPG", "IMG_0001.JPG", 1000,
                                      assets[1].modified_at, MediaType::Photo, "DCIM/100CANON"}));
}

// relative_path is the folder part of remote_path without the file name: "clips" for clips/b.mp4,
// and nothing for a file directly in the root.
TEST(StorageListing, ACardWithoutDcimIsListedFromItsRoot) {
    Card card;
    card.put("a.jpg", 5);
    card.put("clips/b.mp4", 7);
    const auto assets = card.list();
    ASSERT_EQ(assets.size(), 2u);
    EXPECT_EQ(assets[0].remote_path, "a.jpg");
    EXPECT_EQ(assets[0].relative_path, "");
    EXPECT_EQ(assets[1].remote_path, "clips/b.mp4");
    EXPECT_EQ(assets[1].relative_path, "clips");
}

// The order is that of a stack. DCIM gives top.jpg and leaves 100A and 100B waiting; 100B was put
// there last and is read first; its own "sub" then goes on top and is read before 100A.
TEST(StorageListing, TheWalkIsDepthFirstOverNameSortedEntriesLastFolderFirst) {
    Card card;
    card.put("DCIM/100A/a2.jpg", 1);
    card.put("DCIM/100A/a1.jpg", 1);
    card.put("DCIM/100B/b1.jpg", 1);
    card.put("DCIM/100B/sub/s1.jpg", 1);
    card.put("DCIM/top.jpg", 1);
    EXPECT_EQ(remote_paths(card.list()),
              (std::vector<std::string>{"DCIM/top.jpg", "DCIM/100B/b1.jpg", "DCIM/100B/sub/s1.jpg",
                                        "DCIM/100A/a1.jpg", "DCIM/100A/a2.jpg"}));
}

TEST(StorageListing, SkipRulesLeaveOutEmptyUnknownHiddenSystemAndLinkedEntries) {
    Card card;
    test::TempDir outside;
    test::write_file(outside / "secret.jpg", "outside the card");
    card.put("DCIM/keep.jpg", 3);
    card.put("DCIM/empty.jpg", "");
    card.put("DCIM/notes.txt", 3);
    // An extension that merely resembles a known one does not count: .jpe is left out just like
    // .txt.
    card.put("DCIM/IMG.jpe", 3);
    card.put("DCIM/.hidden.jpg", 3);
    card.put("DCIM/._IMG_0001.JPG", 3);
    card.put("DCIM/$RECYCLE.BIN/r.jpg", 3);
    card.put("DCIM/.trash/t.jpg", 3);
    card.put("DCIM/FOUND.000/f0.jpg", 3);
    // The folder name FOUND.000 is matched without regard to case, but as a whole: FOUND.001 below
    // is an ordinary folder and its photo is listed.
    card.put("DCIM/found.000/f0lower.jpg", 3);
    card.put("DCIM/FOUND.001/f1.jpg", 3);
    card.put("DCIM/System Volume Information/s.jpg", 3);
    std::filesystem::create_symlink(outside / "secret.jpg", card.root / "DCIM" / "link.jpg");
    // A link is skipped even when its target is on the card; otherwise keep.jpg would be listed
    // twice.
    std::filesystem::create_symlink(card.root / "DCIM" / "keep.jpg",
                                    card.root / "DCIM" / "inner.jpg");
    std::filesystem::create_directory_symlink(outside.path(), card.root / "DCIM" / "linkdir");
    // A pipe with a photo's name must be told apart by its file type, since opening it for reading
    // could block until someone writes to it.
    ASSERT_EQ(::mkfifo((card.root / "DCIM" / "pipe.jpg").c_str(), 0600), 0);
    EXPECT_EQ(remote_paths(card.list()),
              (std::vector<std::string>{"DCIM/keep.jpg", "DCIM/FOUND.001/f1.jpg"}));
}

TEST(StorageListing, AMountPointInsideTheCardIsNeitherListedNorReadThrough) {
    Card card;
    card.put("DCIM/100/keep.jpg", 3);
    const auto inner = card.root / "DCIM" / "mnt";
    std::filesystem::create_directories(inner);
    // Mounting needs root. Without the mount, other.jpg would be a plain file of the card and the
    // test would prove nothing, so a failure here is fatal.
    ASSERT_EQ(::mount("tmpfs", inner.c_str(), "tmpfs", 0, "size=1m"), 0) << "tests run as root";
    test::write_file(inner / "other.jpg", "another filesystem");
    EXPECT_EQ(remote_paths(card.list()), (std::vector<std::string>{"DCIM/100/keep.jpg"}));
    test::TempDir local;
    // The listing did not give this path. Asking for it directly shows that the download refuses
    // to cross the mount point by itself and does not rely on the listing having left it out.
    const auto r = card.backend->download_file(kCardId, "DCIM/mnt/other.jpg", local / "x", {}, {});
    ::umount2(inner.c_str(), MNT_DETACH);
    // Checked after the unmount, because a fatal assertion returns at once and would leave the
    // tmpfs mounted below the card's folder.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "libimobiledevice ffi error: read failed for DCIM/mnt/other.jpg: io: Invalid "
              "cross-device link (os error 18)");
}

TEST(StorageListing, ADcimLinkIsFollowedOnlyInsideTheVolume) {
    {
        Card card;
        card.put("PHOTOS/100/p.jpg", 4);
        card.put("other.jpg", 4);
        // A relative target is resolved from the folder holding the link, so this leads to PHOTOS
        // on the same card. DCIM then counts as present, which is why other.jpg in the root is not
        // listed.
        std::filesystem::create_directory_symlink("PHOTOS", card.root / "DCIM");
        // Files are named by where they really are, so a download reaches
        // them without following a link.
        EXPECT_EQ(remote_paths(card.list()), (std::vector<std::string>{"PHOTOS/100/p.jpg"}));
    }
    {
        Card card;
        test::TempDir outside;
        test::write_file(outside / "100" / "home.jpg", "not on the card");
        card.put("root.jpg", 4);
        std::filesystem::create_directory_symlink(outside.path(), card.root / "DCIM");
        test::LogCapture log;
        // Refused: the card is listed from its root, where the link is skipped.
        EXPECT_EQ(remote_paths(card.list()), (std::vector<std::string>{"root.jpg"}));
        EXPECT_EQ(log.count("storage: DCIM link leaves the volume; not followed"), 1u);
    }
}

TEST(StorageListing, ProgressComesAfterEvery64FilesAndAtTheEnd) {
    Card card;
    // The four-digit numbers make name order equal to number order. The expected counts depend on
    // it, as they say which files are among the first 64 and the first 128.
    for (int i = 0; i < 130; ++i)
        card.put(fmt::format("DCIM/100/IMG_{:04}.{}", i, i % 10 == 0 ? "MOV" : "JPG"), 10);
    std::vector<ScanProgress> reports;
    const auto assets = card.list(&reports);
    ASSERT_EQ(assets.size(), 130u);
    // Files 0, 10, ..., 60 are videos among the first 64; 0..120 among 128.
    EXPECT_EQ(reports, (std::vector<ScanProgress>{
                           {57, 7, 0, 640, 64}, {115, 13, 0, 1280, 128}, {117, 13, 0, 1300, 130}}));
}

// The closing report is given even when there was nothing to count, so a caller waiting for it
// hears from an empty card too.
TEST(StorageListing, AnEmptyCardReportsOnceWithZeros) {
    Card card;
    std::vector<ScanProgress> reports;
    EXPECT_TRUE(card.list(&reports).empty());
    EXPECT_EQ(reports, (std::vector<ScanProgress>{{0, 0, 0, 0, 0}}));
}

TEST(StorageListing, ModificationTimesAreWholeSecondsAndZeroBefore1970) {
    Card card;
    const auto set_mtime = [](const std::filesystem::path& p, time_t sec, long nsec) {
        const timespec ts[2] = {{sec, nsec}, {sec, nsec}};
        // A fatal assertion inside the lambda leaves just the lambda; the test itself would carry
        // on.
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
    };
    // The fraction is cut off, not rounded: almost a whole second past 1,700,000,000 still gives
    // 1,700,000,000.
    set_mtime(card.put("DCIM/a.jpg", 1), 1'700'000'000, 999'999'999);
    // Half a second into 31 December 1969 UTC. The negative time comes out as 0.
    set_mtime(card.put("DCIM/b.jpg", 1), -86'400, 500'000'000);
    const auto assets = card.list();
    ASSERT_EQ(assets.size(), 2u);
    EXPECT_EQ(assets[0].modified_at, 1'700'000'000);
    EXPECT_EQ(assets[1].modified_at, 0);
}

TEST(StorageListing, NamesThatAreNotUtf8KeepTheirBytesInTheRemotePath) {
    Card card;
    card.put("DCIM/caf\xE9.jpg", 2);
    // A percent sign is itself escaped, to %25, so that a real one in a name cannot be taken for
    // the start of an escape.
    card.put("DCIM/100%.jpg", 2);
    card.put("DCIM/a:b\\c.jpg", 2);
    card.put("DCIM/\xC3\xA9t\xC3\xA9.jpg", 2);
    // The bad byte is in a folder's name here. The file comes last because DCIM's own files go
    // before those of its sub-folders.
    card.put("DCIM/d\xFF/x.jpg", 2);
    const auto assets = card.list();
    ASSERT_EQ(assets.size(), 5u);
    EXPECT_EQ(remote_paths(assets),
              (std::vector<std::string>{"DCIM/100%25.jpg", "DCIM/a:b\\c.jpg", "DCIM/caf%E9.jpg",
                                        "DCIM/\xC3\xA9t\xC3\xA9.jpg", "DCIM/d%FF/x.jpg"}));
    // For display the bad byte becomes U+FFFD, which cannot be turned back into the byte it
    // replaced. Only remote_path, with its %E9, still names the file on the card.
    EXPECT_EQ(assets[2].filename, "caf\xEF\xBF\xBD.jpg");
    EXPECT_EQ(assets[1].filename, "a:b\\c.jpg");
    EXPECT_EQ(assets[4].relative_path, "DCIM/d\xEF\xBF\xBD");
}

TEST(StorageListing, AFiredTokenEndsTheListingWithCancelled) {
    Card card;
    for (int i = 0; i < 100; ++i) card.put(fmt::format("DCIM/{}.jpg", i), 1);
    std::stop_source stop;
    stop.request_stop();
    auto r = card.backend->enumerate_dcim(kCardId, stop.get_token(), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "operation cancelled");

    std::stop_source mid;
    std::size_t reports = 0;
    // With 100 files the first report comes at the 64th, so the stop falls in the middle of the
    // listing.
    r = card.backend->enumerate_dcim(kCardId, mid.get_token(), [&](const ScanProgress&) {
        ++reports;
        mid.request_stop();
    });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(DeviceError::Kind::Cancelled));
    // The closing report is not given after a cancel.
    EXPECT_EQ(reports, 1u);
}

TEST(StorageListing, AFolderThatCannotBeReadIsSkippedWithAWarningWhileTheCardIsThere) {
    Card card;
    // Exactly 64 files, so that the report comes when "200" has been counted and "100" is known as
    // a folder but not yet read.
    for (int i = 0; i < 64; ++i) card.put(fmt::format("DCIM/200/{:02}.jpg", i), 1);
    card.put("DCIM/100/lost.jpg", 1);
    test::LogCapture log;
    // "200" is read first; at its 64th file "100" stops being a folder.
    auto r = card.backend->enumerate_dcim(kCardId, {}, [&](const ScanProgress& p) {
        // Should a later report carry the same total, the swap is merely done again with the same
        // result.
        if (p.total != 64) return;
        std::filesystem::remove_all(card.root / "DCIM" / "100");
        test::write_file(card.root / "DCIM" / "100", "now a file");
    });
    // One unreadable folder does not fail the listing as long as the volume source still knows the
    // card; lost.jpg is missing and the 64 others are returned.
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->size(), 64u);
    const auto warn = log.with_message("storage: read_dir failed; skipping");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, log::Level::Warn);
    EXPECT_EQ(warn[0].target, "kestrovan_lib::device::ffi::storage");
    EXPECT_EQ(*warn[0].field("dir"), (card.root / "DCIM" / "100").string());
    EXPECT_EQ(*warn[0].field("error"), "Not a directory (os error 20)");
}

TEST(StorageListing, ACardPulledDuringTheListingEndsItWithDeviceGone) {
    Card card;
    for (int i = 0; i < 64; ++i) card.put(fmt::format("DCIM/200/{:02}.jpg", i), 1);
    card.put("DCIM/100/a.jpg", 1);
    // The same moment as in the test above, but now the volume is gone from the source. The call
    // ends with an error in place of the 64 files already found, so a partial listing cannot pass
    // for a full one.
    auto r = card.backend->enumerate_dcim(kCardId, {}, [&](const ScanProgress& p) {
        if (p.total == 64) card.source->eject(kCardId);
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "device disconnected: removable volume removed during scan");
}

TEST(StorageListing, ACardPulledBeforeTheCallIsNotPresent) {
    Card card;
    card.source->eject(kCardId);
    const auto r = card.backend->enumerate_dcim(kCardId, {}, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(DeviceError::Kind::DeviceGone));
    // The text differs from that of a card lost during the scan, so the two cases can be told
    // apart in a message.
    EXPECT_EQ(r.error().display(), "device disconnected: removable volume 1A2B3C4D not present");
    // Ids are compared byte for byte.
    Card other;
    EXPECT_FALSE(other.backend->enumerate_dcim("1a2b3c4d", {}, {}));
}

}  // namespace
}  // namespace kv
