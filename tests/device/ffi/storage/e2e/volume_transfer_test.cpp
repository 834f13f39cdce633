// A card walked end to end: DeviceService, CompositeBackend, StorageBackend
// and a real TransferRun writing the destination and the catalogue.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include "db/database.h"
#include "db/ledger_store.h"
#include "device/ffi/storage/e2e/fuse_daemon.h"
#include "device/ffi/storage/e2e/volume_job.h"
#include "device/ffi/storage/storage_fixture.h"
#include "device/service.h"
#include "support/file_modes.h"
#include "support/support.h"
#include "transfer/run.h"
#include "transfer/transfer_job.h"

namespace kv {
namespace {

using test::Card;
using test::FuseDaemon;
using test::kVolId;
using test::VolumeJob;
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

using test::tree;

TEST(VolumeTransfer, ACardIsCopiedThroughTheServiceAndASecondRunCopiesNothing) {
    VolumeJob job;
    job.card.put("DCIM/100CANON/IMG_0001.JPG", 4000, 1);
    job.card.put("DCIM/100CANON/MVI_0002.MOV", (3u << 20) / 2, 2);
    job.card.put("DCIM/101CANON/IMG_0003.CR3", 5000, 3);
    job.card.put("DCIM/101CANON/notes.txt", 10, 4);
    job.card.put("MISC/IMG_9999.JPG", 10, 5);

    const auto devices = job.discover();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].id, kVolId);
    EXPECT_EQ(devices[0].name, "CANON (sdb1)");

    const fs::path dest = job.data / "Photos";
    auto first = job.run(dest);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->completed, 3u);
    EXPECT_EQ(first->skipped, 0u);
    EXPECT_TRUE(first->failed.empty());
    EXPECT_EQ(first->bytes_transferred, 4000u + (3u << 20) / 2 + 5000u);
    // A card's files keep their first folder.
    EXPECT_EQ(tree(dest),
              (Lines{"DCIM/", "DCIM/IMG_0001.JPG", "DCIM/IMG_0003.CR3", "DCIM/MVI_0002.MOV"}));
    EXPECT_EQ(test::read_file(dest / "DCIM" / "MVI_0002.MOV"), test::pattern((3u << 20) / 2, 2));

    auto second = job.run(dest);
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(second->completed, 0u);
    EXPECT_EQ(second->skipped, 3u);
    EXPECT_EQ(second->bytes_transferred, 0u);

    // What the user sorted away stays away.
    fs::remove(dest / "DCIM" / "IMG_0001.JPG");
    auto third = job.run(dest);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->completed, 0u);
    EXPECT_EQ(tree(dest), (Lines{"DCIM/", "DCIM/IMG_0003.CR3", "DCIM/MVI_0002.MOV"}));
}

// A copy is the user's file: readable as the umask allows, like any file the
// user's programs make, though it was written privately.
TEST(VolumeTransfer, PlacedFilesGetTheOrdinaryModeUnderTheProcessUmask) {
    for (const mode_t mask : {mode_t{022}, mode_t{002}}) {
        SCOPED_TRACE(mask);
        VolumeJob job;
        job.card.put("DCIM/100CANON/IMG_0001.JPG", 4000, 1);
        job.card.put("DCIM/100CANON/MVI_0002.MOV", 3u << 20, 2);
        job.discover();
        const fs::path dest = job.data / "Photos";
        Expected<TransferResult, AppError> r = fail(AppError::config("not run"));
        {
            test::UmaskScope scope(mask);
            r = job.run(dest);
        }
        ASSERT_TRUE(r) << r.error().display();
        const unsigned want = 0666u & ~static_cast<unsigned>(mask);
        EXPECT_EQ(test::file_modes(dest),
                  (std::map<std::string, unsigned>{{"DCIM/IMG_0001.JPG", want},
                                                   {"DCIM/MVI_0002.MOV", want}}));
    }
}

// The walk goes on past a file rewritten during its copy, places nothing of
// it and records no row, so the next run copies it as it is then.
TEST(VolumeTransfer, ACardFileRewrittenInPlaceDuringItsCopyFailsAndIsCopiedOnTheNextRun) {
    VolumeJob job;
    const fs::path video = job.card.put("DCIM/100CANON/MVI_0001.MOV", 8u << 20, 1);
    job.card.put("DCIM/100CANON/IMG_0002.JPG", 4000, 2);
    job.discover();
    bool rewritten = false;
    job.card.backend->set_copy_observer([&](const std::string& remote, std::uint64_t copied) {
        if (rewritten || remote.find("MVI_0001") == std::string::npos || copied != 3u << 20)
            return;
        rewritten = true;
        const int fd = ::open(video.c_str(), O_WRONLY | O_CLOEXEC);
        const std::string mib(1u << 20, 'w');
        (void)!::pwrite(fd, mib.data(), mib.size(), 1 << 20);  // behind the copy
        (void)!::pwrite(fd, mib.data(), mib.size(), 6 << 20);  // ahead of it
        ::close(fd);
    });
    const fs::path dest = job.data / "Photos";
    auto first = job.run(dest);
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(first->completed, 1u);
    ASSERT_EQ(first->failed.size(), 1u);
    EXPECT_EQ(first->failed[0].filename, "MVI_0001.MOV");
    EXPECT_EQ(first->failed[0].error,
              "io: DCIM/100CANON/MVI_0001.MOV changed on the card while it was copied; it is "
              "copied again next time");
    EXPECT_EQ(tree(dest), (Lines{"DCIM/", "DCIM/IMG_0002.JPG"}));

    auto second = job.run(dest);
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(second->completed, 1u);
    EXPECT_EQ(second->skipped, 1u);
    EXPECT_TRUE(second->failed.empty());
    EXPECT_EQ(test::read_file(dest / "DCIM" / "MVI_0001.MOV"), test::read_file(video));
}

class SmallTmpfs {
  public:
    explicit SmallTmpfs(const fs::path& at) : at_(at) {
        fs::create_directories(at_);
        mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=2m") == 0;
    }
    ~SmallTmpfs() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

  private:
    fs::path at_;
    bool mounted_ = false;
};

TEST(VolumeTransfer, ADestinationThatFillsUpEndsTheTransferWithDiskFullAndNothingPartial) {
    VolumeJob job;
    for (unsigned i = 0; i < 6; ++i)
        job.card.put(fmt::format("DCIM/100CANON/IMG_{:04}.JPG", i), 600 * 1024, i);
    job.discover();
    const fs::path dest = job.data / "small";
    SmallTmpfs tmpfs(dest);
    ASSERT_TRUE(tmpfs.mounted()) << "tests run as root and mount a 2 MB tmpfs";
    test::LogCapture log;
    std::vector<std::string> texts;
    job.on_progress = [&](const TransferProgress& p) {
        if (p.in_flight_filename) texts.push_back(*p.in_flight_filename);
        if (p.last_finished) texts.push_back(p.last_finished->filename);
    };
    auto result = job.run(dest);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(AppError::Kind::DiskFull)) << result.error().display();
    EXPECT_EQ(result.error().display(), "disk full: No space left on device (os error 28)");
    // The run reaches the folder through a descriptor, by a path that means
    // something inside the process only: no log line or report names it.
    EXPECT_EQ(log.count("streaming transfer failed"), 1u);
    for (auto& line : test::log_lines(log)) texts.push_back(std::move(line));
    EXPECT_EQ(test::naming_descriptor_paths(texts), std::vector<std::string>{});
    // Only whole files are in place; no part file, no temporary folder.
    const Lines placed = tree(dest);
    ASSERT_FALSE(placed.empty());
    EXPECT_EQ(placed.front(), "DCIM/");
    for (std::size_t i = 1; i < placed.size(); ++i) {
        const unsigned n = static_cast<unsigned>(std::stoul(placed[i].substr(9, 4)));
        EXPECT_EQ(placed[i], fmt::format("DCIM/IMG_{:04}.JPG", n));
        EXPECT_EQ(test::read_file(dest / placed[i]), test::pattern(600 * 1024, n)) << placed[i];
    }
    EXPECT_LT(placed.size(), 7u);
}

TEST(VolumeTransfer, ACardPulledDuringTheTransferEndsItWithDeviceGoneAndNothingPartial) {
    VolumeJob job;
    for (unsigned i = 0; i < 4; ++i)
        job.card.put(fmt::format("DCIM/100CANON/IMG_{:04}.JPG", i), 3000, i);
    job.discover();
    job.on_progress = [&](const TransferProgress& p) {
        if (p.completed == 1) job.card.source->eject(test::kCardId);
    };
    const fs::path dest = job.data / "Photos";
    auto result = job.run(dest);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(),
              "device: device disconnected: removable volume 1A2B3C4D not present");
    EXPECT_EQ(tree(dest), (Lines{"DCIM/", "DCIM/IMG_0000.JPG"}));
}

// With two copies at once the walk asks about a few files ahead of the one
// it reports; the page still sees, snapshot by snapshot, what a walk of one
// file at a time shows: each file's snapshot counts the files up to it.
TEST(VolumeTransfer, TwoCopiesAtOnceReportTheSameProgressAsOneAtATime) {
    const auto progress_of = [](unsigned copies) {
        VolumeJob job(copies);
        std::vector<TransferProgress> seen;
        job.on_progress = [&](const TransferProgress& p) { seen.push_back(p); };
        for (unsigned i = 0; i < 40; i += 2)
            job.card.put(fmt::format("DCIM/100CANON/IMG_{:04}.JPG", i), 3000 + 101 * i, i);
        job.discover();
        const fs::path dest = job.data / "Photos";
        EXPECT_TRUE(job.run(dest));
        // Then known and new files in turn.
        for (unsigned i = 1; i < 40; i += 2)
            job.card.put(fmt::format("DCIM/100CANON/IMG_{:04}.JPG", i), 3000 + 101 * i, i);
        job.card.put("DCIM/101CANON/BIG_0001.MOV", 9u << 20, 77);
        job.discover();
        auto second = job.run(dest);
        EXPECT_TRUE(second);
        if (second) EXPECT_EQ(second->completed, 21u);
        return seen;
    };
    const auto one = progress_of(1);
    const auto two = progress_of(2);
    ASSERT_FALSE(one.empty());
    for (const auto& p : one)
        if (p.last_finished && p.last_finished->outcome != FileOutcome::Skipped)
            EXPECT_EQ(p.total, p.completed + p.skipped + p.failed);
    ASSERT_EQ(two.size(), one.size());
    for (std::size_t i = 0; i < one.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(two[i].total, one[i].total);
        EXPECT_EQ(two[i], one[i]);
    }
}

// Each row names a file under `root` that is a whole copy of the card file
// of its name, with `bytes` its size on disk; one row per card file.
void expect_rows_are_whole_copies(const VolumeJob& job, const fs::path& root,
                                  const std::map<std::string, fs::path>& card_files) {
    const auto rows = job.ledger();
    std::set<std::string> recorded;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.filename);
        recorded.insert(row.filename);
        ASSERT_TRUE(row.relative_path);
        const fs::path placed = root / *row.relative_path;
        std::error_code ec;
        EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(placed, ec)), row.bytes);
        const auto from = card_files.find(row.filename);
        ASSERT_NE(from, card_files.end());
        EXPECT_EQ(test::read_file(placed), test::read_file(from->second));
    }
    EXPECT_EQ(rows.size(), card_files.size());
    EXPECT_EQ(recorded.size(), card_files.size());
}

// Users point the destination at a folder through a link (~/Pictures on a
// second disk, a link to a link after a move). The folder the link names is
// the destination: files are placed, flushed and recorded in it, and a run
// that finds them there, known or not, copies none again.
TEST(VolumeTransfer, ADestinationGivenThroughALinkIsCopiedRecordedAndFoundAgain) {
    enum class Link { Absolute, Relative, ToALink };
    for (const Link link : {Link::Absolute, Link::Relative, Link::ToALink}) {
        for (const bool date_folders : {false, true}) {
            SCOPED_TRACE(
                fmt::format("link {} date folders {}", static_cast<int>(link), date_folders));
            VolumeJob job;
            job.date_folders = date_folders;
            const std::map<std::string, fs::path> card_files{
                {"IMG_0001.JPG", job.card.put("DCIM/100CANON/IMG_0001.JPG", 4000, 1)},
                {"MVI_0002.MOV", job.card.put("DCIM/100CANON/MVI_0002.MOV", 3u << 20, 2)},
                {"IMG_0003.JPG", job.card.put("DCIM/101CANON/IMG_0003.JPG", 5000, 3)},
            };
            job.discover();
            const fs::path disk = job.data / "disk2" / "Photos";
            fs::create_directories(disk);
            const fs::path chosen = job.data / "Pictures";
            switch (link) {
                case Link::Absolute:
                    fs::create_symlink(disk, chosen);
                    break;
                case Link::Relative:
                    fs::create_symlink("disk2/Photos", chosen);
                    break;
                case Link::ToALink:
                    fs::create_symlink(disk, job.data / "Moved");
                    fs::create_symlink("Moved", chosen);
                    break;
            }

            auto first = job.run(chosen);
            ASSERT_TRUE(first) << first.error().display();
            for (const auto& f : first->failed) {
                ADD_FAILURE() << f.filename << ": " << f.error;
            }
            EXPECT_EQ(first->completed, 3u);
            EXPECT_EQ(first->skipped, 0u);
            expect_rows_are_whole_copies(job, disk, card_files);
            EXPECT_TRUE(fs::is_symlink(chosen));

            auto second = job.run(chosen);
            ASSERT_TRUE(second) << second.error().display();
            EXPECT_EQ(second->completed, 0u);
            EXPECT_EQ(second->skipped, 3u);
            EXPECT_TRUE(second->failed.empty());

            job.fresh_catalogue();
            auto found = job.run(chosen);
            ASSERT_TRUE(found) << found.error().display();
            for (const auto& f : found->failed) {
                ADD_FAILURE() << f.filename << ": " << f.error;
            }
            EXPECT_EQ(found->completed, 0u);
            EXPECT_EQ(found->skipped, 3u);
            expect_rows_are_whole_copies(job, disk, card_files);
            EXPECT_EQ(test::files_below(disk).size(), 3u);
        }
    }
}

// Files a camera or a card tool rewrote after the listing, one shorter and
// one longer than listed: neither is recorded under a size it does not have.
// Both fail as changed, and the next run copies them as they are then.
TEST(VolumeTransfer, FilesWhoseSizeChangedAfterTheListingFailAndAreCopiedWholeNextTime) {
    VolumeJob job;
    const std::map<std::string, fs::path> card_files{
        {"IMG_0001.JPG", job.card.put("DCIM/100CANON/IMG_0001.JPG", 4000, 1)},
        {"IMG_0002.JPG", job.card.put("DCIM/100CANON/IMG_0002.JPG", 5000, 2)},
        {"MVI_0003.MOV", job.card.put("DCIM/100CANON/MVI_0003.MOV", 2u << 20, 3)},
    };
    job.discover();
    bool rewritten = false;
    job.card.backend->set_copy_observer([&](const std::string& remote, std::uint64_t copied) {
        if (rewritten || remote.find("IMG_0001") == std::string::npos || copied != 4000) return;
        rewritten = true;
        test::write_file(card_files.at("IMG_0002.JPG"), test::pattern(3000, 12));
        test::write_file(card_files.at("MVI_0003.MOV"), test::pattern((2u << 20) + 1, 13));
    });
    const fs::path dest = job.data / "Photos";
    auto first = job.run(dest);
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(first->completed, 1u);
    std::vector<std::pair<std::string, std::string>> failed;
    for (const auto& f : first->failed) failed.emplace_back(f.filename, f.error);
    const auto changed = [](const char* path) {
        return fmt::format(
            "io: {} changed on the card while it was copied; it is copied again next time", path);
    };
    EXPECT_EQ(failed, (std::vector<std::pair<std::string, std::string>>{
                          {"IMG_0002.JPG", changed("DCIM/100CANON/IMG_0002.JPG")},
                          {"MVI_0003.MOV", changed("DCIM/100CANON/MVI_0003.MOV")}}));
    EXPECT_EQ(tree(dest), (Lines{"DCIM/", "DCIM/IMG_0001.JPG"}));
    expect_rows_are_whole_copies(job, dest, {{"IMG_0001.JPG", card_files.at("IMG_0001.JPG")}});

    job.discover();
    auto second = job.run(dest);
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_TRUE(second->failed.empty());
    EXPECT_EQ(second->completed, 2u);
    EXPECT_EQ(second->skipped, 1u);
    expect_rows_are_whole_copies(job, dest, card_files);

    auto third = job.run(dest);
    ASSERT_TRUE(third) << third.error().display();
    EXPECT_EQ(third->completed, 0u);
    EXPECT_EQ(third->skipped, 3u);
}

// A card whose folder or file the system will not read (a damaged
// directory, a file system error that is not the card going away): what it
// holds is named among the failed items by its path on the card, never
// counts as a run of file failures, and once the card reads again the next
// run copies exactly what was missed.
TEST(VolumeTransfer, WhatTheCardRefusesToListIsNamedAmongTheFailedAndCopiedOnceItReads) {
    KV_NEED_FUSE();
    struct Case {
        const char* refused;  // names holding this are refused
        std::vector<std::string> unread;
    };
    const Case cases[] = {
        {"NOPE", {"DCIM/101NOPE", "DCIM/102NOPE", "DCIM/103NOPE"}},
        {"IMG_0002", {"DCIM/100CANON/IMG_0002.JPG"}},
        {"DCIM", {"DCIM"}},
    };
    const std::vector<std::string> on_card{
        "DCIM/100CANON/IMG_0001.JPG", "DCIM/100CANON/IMG_0002.JPG", "DCIM/101NOPE/IMG_0003.JPG",
        "DCIM/102NOPE/MVI_0004.MOV",  "DCIM/103NOPE/IMG_0005.JPG",
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refused);
        VolumeJob job;
        const fs::path flag = job.data / "refusing";
        fs::create_directories(job.card.dir / "under");
        FuseDaemon fuse(job.card.root,
                        {"mirror", job.card.root.string(), (job.card.dir / "under").string(),
                         (job.data / "fuse.log").string(), c.refused, flag.string()});
        ASSERT_TRUE(fuse.mounted());
        std::map<std::string, fs::path> card_files;
        std::map<std::string, fs::path> readable;
        for (std::size_t i = 0; i < on_card.size(); ++i) {
            const fs::path at = job.card.put(on_card[i], 3000 + 1000 * i, static_cast<unsigned>(i));
            card_files[at.filename().string()] = at;
            bool unread = false;
            for (const auto& u : c.unread) unread |= on_card[i].rfind(u, 0) == 0;
            if (!unread) readable[at.filename().string()] = at;
        }
        test::write_file(flag, "");
        job.discover();

        const fs::path dest = job.data / "Photos";
        auto first = job.run(dest);
        ASSERT_TRUE(first) << first.error().display();
        std::vector<std::string> failed;
        for (const auto& f : first->failed) {
            failed.push_back(f.filename);
            EXPECT_EQ(f.error, "io: Permission denied (os error 13)") << f.filename;
        }
        std::sort(failed.begin(), failed.end());
        EXPECT_EQ(failed, c.unread);
        EXPECT_EQ(first->completed, readable.size());
        expect_rows_are_whole_copies(job, dest, readable);

        fs::remove(flag);
        auto second = job.run(dest);
        ASSERT_TRUE(second) << second.error().display();
        EXPECT_TRUE(second->failed.empty());
        EXPECT_EQ(second->completed, on_card.size() - readable.size());
        EXPECT_EQ(second->skipped, readable.size());
        expect_rows_are_whole_copies(job, dest, card_files);

        auto third = job.run(dest);
        ASSERT_TRUE(third) << third.error().display();
        EXPECT_EQ(third->completed, 0u);
        EXPECT_EQ(third->skipped, on_card.size());
    }
}

TEST(VolumeTransfer, ACardNotSeenByTheLatestDiscoveryIsNotConnected) {
    VolumeJob job;
    job.card.put("DCIM/a.jpg", 10);
    auto result = job.run(job.data / "Photos");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "device: device vol:1A2B3C4D not connected");
}

}  // namespace
}  // namespace kv
