// download_file: one file of a card into a local path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "device/ffi/storage/storage_fixture.h"

namespace kv {
namespace {

using test::Card;
using test::kCardId;
namespace fs = std::filesystem;

using Reports = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Each test puts files on a made-up card, downloads one through the backend's download_file and
// checks three things: the result or exact error text, the bytes at the target, and what else is
// left in the local folder. Most tests go through this helper. Those that must act in the middle
// of a copy call the backend directly and use the progress callback as their hook, relying on it
// running between chunks. On failure the same rule is checked throughout: no part file stays
// behind, and a target that was there before keeps its content.
DeviceResult<std::uint64_t> download(Card& card, const std::string& remote, const fs::path& target,
                                     Reports* reports = nullptr, std::stop_token cancel = {}) {
    // The callback captures by reference, so it is valid only while this call runs. A null
    // `reports` simply drops the progress values.
    return card.backend->download_file(
        kCardId, remote, target,
        [&](std::uint64_t done, std::uint64_t total) {
            if (reports) reports->emplace_back(done, total);
        },
        cancel);
}

// The names of the folder's entries that were deleted or moved in while it
// was watched.
class FolderWatch {
  public:
    // Non-blocking, so that events() can drain the queue without hanging once it is empty.
    // Construct the watch after the test has set up its files, or their creation is reported too.
    explicit FolderWatch(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK)) {
        EXPECT_GE(fd_, 0);
        EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_DELETE | IN_MOVED_TO | IN_CREATE), 0);
    }
    ~FolderWatch() { ::close(fd_); }
    // Reading consumes the queue: a second call returns only what happened since the first.
    std::vector<std::string> events() {
        std::vector<std::string> out;
        // The kernel fills the buffer with whole inotify_event records that are read in place
        // through a cast, hence the alignment.
        alignas(inotify_event) char buf[8192];
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            // An empty non-blocking queue makes read return -1 (EAGAIN), which is the normal way
            // out of the loop.
            if (n <= 0) break;
            for (char* p = buf; p < buf + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                // `len` counts the padding after the name as well, so the name is taken as a C
                // string up to its first NUL. It is 0 when the event carries no name.
                const std::string name = e->len ? e->name : "";
                if (e->mask & IN_DELETE) out.push_back("delete " + name);
                if (e->mask & IN_MOVED_TO) out.push_back("moved_to " + name);
                if (e->mask & IN_CREATE) out.push_back("create " + name);
                // Records vary in length: a fixed step of sizeof(inotify_event) would land inside
                // the name.
                p += sizeof(inotify_event) + e->len;
            }
        }
        return out;
    }

  private:
    int fd_;
};

TEST(StorageDownload, CopiesAFileInMebibyteChunksAndAnswersItsSize) {
    Card card;
    // 2,621,440 bytes: two full 1 MiB chunks and a half one, so the last, shorter chunk is covered
    // too.
    const std::size_t size = (5u << 20) / 2;  // 2.5 MiB
    card.put("DCIM/100CANON/MVI_0001.MOV", size, 7);
    test::TempDir local;
    Reports reports;
    const auto r =
        download(card, "DCIM/100CANON/MVI_0001.MOV", local / "out" / "MVI_0001.MOV", &reports);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, size);
    EXPECT_EQ(test::read_file(local / "out" / "MVI_0001.MOV"), test::pattern(size, 7));
    // One report of 0 before any data, then one after each chunk: 1,048,576, 2,097,152 and finally
    // the size itself, not 3 MiB.
    EXPECT_EQ(reports, (Reports{{0, size}, {1u << 20, size}, {2u << 20, size}, {size, size}}));
    // The "out" folder did not exist before, so the download made it; the set also shows that no
    // part file remained.
    EXPECT_EQ(test::files_below(local.path()), (std::set<std::string>{"out/MVI_0001.MOV"}));
}

TEST(StorageDownload, ThePartFileIsRenamedOverTheTargetWhichIsNeverDeletedFirst) {
    Card card;
    card.put("DCIM/IMG_0001.JPG", 3000, 2);
    test::TempDir local;
    const fs::path target = local / "IMG_0001.JPG";
    test::write_file(target, "old content");
    // A second name for the old file's inode. Writing into the target would change what this name
    // reads; a rename over the target leaves it alone.
    fs::create_hard_link(target, local / "old-link");
    FolderWatch watch(local.path());
    const auto r = download(card, "DCIM/IMG_0001.JPG", target);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(test::read_file(target), test::pattern(3000, 2));
    // The old file was replaced in one step, not written into or removed.
    EXPECT_EQ(test::read_file(local / "old-link"), "old content");
    // Overwriting by rename raises no delete event for the folder. The mask leaves out
    // IN_MOVED_FROM and IN_MODIFY, so the part file's departure and the writes into it do not
    // appear.
    EXPECT_EQ(watch.events(),
              (std::vector<std::string>{"create IMG_0001.JPG.part", "moved_to IMG_0001.JPG"}));
}

TEST(StorageDownload, AStalePartFileIsRemovedNotWrittenThrough) {
    Card card;
    card.put("DCIM/IMG_0001.JPG", 100, 3);
    test::TempDir local, elsewhere;
    test::write_file(elsewhere / "victim", "keep me");
    // Opening the part path without removing the link first would write the photo's bytes into the
    // victim file.
    fs::create_symlink(elsewhere / "victim", local / "IMG_0001.JPG.part");
    const auto r = download(card, "DCIM/IMG_0001.JPG", local / "IMG_0001.JPG");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(test::read_file(elsewhere / "victim"), "keep me");
    EXPECT_EQ(test::read_file(local / "IMG_0001.JPG"), test::pattern(100, 3));
    // symlink_status looks at the link itself; plain exists would follow it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(local / "IMG_0001.JPG.part")));
}

TEST(StorageDownload, CancellingMidCopyLeavesNoPartNoNewFileAndTheOldTargetAsItWas) {
    // Run once without a target and once with one, since leaving nothing new and leaving the old
    // file alone are separate promises.
    for (const bool existing : {false, true}) {
        Card card;
        card.put("DCIM/MVI_0002.MOV", 3u << 20, 4);
        test::TempDir local;
        const fs::path target = local / "MVI_0002.MOV";
        if (existing) test::write_file(target, "earlier copy");
        std::stop_source stop;
        const auto r = card.backend->download_file(
            kCardId, "DCIM/MVI_0002.MOV", target,
            [&](std::uint64_t done, std::uint64_t) {
                // The first report, 0, is passed over so that the stop comes with 1 MiB of 3
                // already written and a part file to clean up.
                if (done > 0) stop.request_stop();
            },
            stop.get_token());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "operation cancelled");
        if (existing) {
            EXPECT_EQ(test::files_below(local.path()), (std::set<std::string>{"MVI_0002.MOV"}));
            EXPECT_EQ(test::read_file(target), "earlier copy");
        } else {
            EXPECT_TRUE(test::files_below(local.path()).empty());
        }
    }
}

TEST(StorageDownload, ATokenFiredBeforeTheCallCreatesNothing) {
    Card card;
    card.put("DCIM/a.jpg", 10);
    test::TempDir local;
    std::stop_source stop;
    stop.request_stop();
    const auto r = download(card, "DCIM/a.jpg", local / "sub" / "a.jpg", nullptr, stop.get_token());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(DeviceError::Kind::Cancelled));
    // The missing parent folder shows that the token is looked at before the destination's folders
    // are made.
    EXPECT_FALSE(fs::exists(local / "sub"));
}

TEST(StorageDownload, DoubledAndOuterSlashesOfTheRemotePathAreIgnored) {
    Card card;
    card.put("DCIM/100CANON/IMG_1.JPG", 9, 5);
    test::TempDir local;
    // Empty segments are dropped, leaving DCIM, 100CANON and IMG_1.JPG. A path of slashes alone
    // leaves no segment at all and is refused as empty in the next test.
    const auto r = download(card, "/DCIM//100CANON/IMG_1.JPG/", local / "IMG_1.JPG");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(test::read_file(local / "IMG_1.JPG"), test::pattern(9, 5));
}

TEST(StorageDownload, PathsThatLeaveTheVolumeAreRefusedBeforeAnythingIsOpened) {
    Card card;
    test::TempDir outside;
    test::write_file(outside / "secret.jpg", "private");
    card.put("DCIM/a.jpg", 1);
    // The files behind both links exist and are readable, so a download that followed a link would
    // succeed and fail the test.
    fs::create_symlink(outside / "secret.jpg", card.root / "DCIM" / "link.jpg");
    fs::create_directory_symlink(outside.path(), card.root / "DCIM" / "out");
    // The card itself sits in a folder that holds the secret one level up.
    test::write_file(card.dir / "secret.jpg", "private");
    struct Case {
        std::string remote, reason;
    };
    // Segments are judged after unescaping but quoted as they were given: %2E%2E becomes ".." and
    // is refused like it, and %2F becomes a slash inside one segment, which would otherwise
    // smuggle in further segments. A link as the last segment gives ELOOP (40), a link in the
    // place of a folder ENOTDIR (20).
    const Case cases[] = {
        {"../secret.jpg", "path segment \"..\" leaves the volume"},
        {"DCIM/../../secret.jpg", "path segment \"..\" leaves the volume"},
        {"DCIM/./a.jpg", "path segment \".\" leaves the volume"},
        {"%2E%2E/secret.jpg", "path segment \"%2E%2E\" leaves the volume"},
        {"DCIM%2F..%2F..%2Fsecret.jpg",
         "path segment \"DCIM%2F..%2F..%2Fsecret.jpg\" holds a separator"},
        {"DCIM/a%zz.jpg", "malformed escape in path segment \"a%zz.jpg\""},
        {"//", "empty path"},
        {"DCIM/link.jpg", "Too many levels of symbolic links (os error 40)"},
        {"DCIM/out/secret.jpg", "Not a directory (os error 20)"},
        {"DCIM", "not a regular file"},
    };
    test::TempDir local;
    for (const auto& c : cases) {
        const auto r = download(card, c.remote, local / "got.jpg");
        ASSERT_FALSE(r) << c.remote;
        EXPECT_EQ(r.error().display(),
                  "libimobiledevice ffi error: read failed for " + c.remote + ": io: " + c.reason);
        EXPECT_TRUE(test::files_below(local.path()).empty()) << c.remote;
    }
}

TEST(StorageDownload, NamesWithColonsBackslashesAndInvalidUtf8AreListedAndCopied) {
    Card card;
    card.put("DCIM/a:b\\c.jpg", 11, 1);
    // \xE9 followed by a space is not valid UTF-8, and the bare % would read as a malformed escape
    // if the listing did not escape it.
    card.put("DCIM/caf\xE9 100%.jpg", 12, 2);
    const auto assets = card.list();
    ASSERT_EQ(assets.size(), 2u);
    test::TempDir local;
    for (std::size_t i = 0; i < assets.size(); ++i) {
        // The listed remote_path is passed back unchanged, so the listing's escaping and the
        // download's unescaping must be exact inverses. The index serves as local name, which
        // makes the checks below depend on the listing's order.
        const auto r = download(card, assets[i].remote_path, local / std::to_string(i));
        ASSERT_TRUE(r) << assets[i].remote_path << ": " << r.error().display();
    }
    EXPECT_EQ(test::read_file(local / "0"), test::pattern(11, 1));
    EXPECT_EQ(test::read_file(local / "1"), test::pattern(12, 2));
}

TEST(StorageDownload, AMissingFileOnAPresentCardIsAReadFailure) {
    Card card;
    test::TempDir local;
    const auto r = download(card, "DCIM/nope.jpg", local / "x.jpg");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "libimobiledevice ffi error: read failed for DCIM/nope.jpg: io: No such file or "
              "directory (os error 2)");
}

// What the computer's side refuses (the folder the copy goes into, its part
// file, its target) is the destination's error, never a read of the card.
TEST(StorageDownload, AWriteTheDestinationRefusesIsItsIoErrorNotAReadFailure) {
    struct Case {
        const char* what;
        // Puts the obstacle into the fresh local folder and returns the path to download to.
        std::function<fs::path(const fs::path& local)> target;
        int code;
    };
    // The three obstacles hit different steps: making the parent folder, clearing or creating the
    // part file, and the final rename onto the target.
    const std::vector<Case> cases = {
        {"its folder is a file",
         [](const fs::path& local) {
             test::write_file(local / "file", "x");
             return local / "file" / "got.jpg";
         },
         ENOTDIR},
        {"a folder where its part file goes",
         [](const fs::path& local) {
             fs::create_directories(local / "got.jpg.part");
             return local / "got.jpg";
         },
         EISDIR},
        {"a folder that holds something at its target",
         [](const fs::path& local) {
             test::write_file(local / "got.jpg" / "kept", "x");
             return local / "got.jpg";
         },
         EISDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Card card;
        card.put("DCIM/a.jpg", 3000);
        test::TempDir local;
        const auto r = download(card, "DCIM/a.jpg", c.target(local.path()));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(DeviceError::Kind::Io)) << r.error().display();
        EXPECT_EQ(r.error().io.code, c.code) << r.error().display();
        EXPECT_EQ(r.error().display().find("read failed"), std::string::npos)
            << r.error().display();
    }
}

TEST(StorageDownload, ACardPulledMidCopyIsRemovedMidTransferAndLeavesNothing) {
    Card card;
    card.put("DCIM/MVI_0003.MOV", 3u << 20, 6);
    test::TempDir local;
    const fs::path target = local / "MVI_0003.MOV";
    test::write_file(target, "earlier copy");
    const auto r =
        card.backend->download_file(kCardId, "DCIM/MVI_0003.MOV", target,
                                    [&](std::uint64_t done, std::uint64_t) {
                                        // Shift binds tighter than comparison, so this acts only
                                        // at exactly 1,048,576 bytes, after the first of three
                                        // chunks.
                                        if (done != 1u << 20) return;
                                        // The card goes; what was not read yet can no longer be.
                                        const auto aside = card.source->eject(kCardId);
                                        ASSERT_TRUE(aside);
                                        // A file already open stays readable after its folder is
                                        // moved, so the rest is cut off to make the next read come
                                        // up short.
                                        fs::resize_file(*aside / "DCIM" / "MVI_0003.MOV", done);
                                    },
                                    {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "device disconnected: removable volume 1A2B3C4D removed mid-transfer");
    EXPECT_EQ(test::files_below(local.path()), (std::set<std::string>{"MVI_0003.MOV"}));
    EXPECT_EQ(test::read_file(target), "earlier copy");
}

TEST(StorageDownload, AFileCutShortOnAPresentCardIsAFailureNotACopy) {
    Card card;
    card.put("DCIM/MVI_0004.MOV", 3u << 20, 6);
    test::TempDir local;
    const auto r = card.backend->download_file(
        kCardId, "DCIM/MVI_0004.MOV", local / "MVI_0004.MOV",
        [&](std::uint64_t done, std::uint64_t) {
            // The same cut as in the test above, but with the card still in place: the short read
            // must then be reported as a read failure, not as a removal.
            if (done == 1u << 20) fs::resize_file(card.root / "DCIM" / "MVI_0004.MOV", done);
        },
        {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "libimobiledevice ffi error: read failed for DCIM/MVI_0004.MOV: io: file ended after "
              "1048576 of 3145728 bytes");
    EXPECT_TRUE(test::files_below(local.path()).empty());
}

// Writes `bytes` into the file at `offset` without changing its size.
void write_in_place(const fs::path& file, off_t offset, const std::string& bytes) {
    // Opened without O_TRUNC, so the inode and size stay the same and a comparison of sizes alone
    // could not notice the change.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset),
              static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// A camera (or another program) writing into a file while it is copied
// leaves a copy that matches no state the file ever had: the download fails
// and nothing takes the target's name.
TEST(StorageDownload, AFileChangedInPlaceDuringItsCopyFailsAndLeavesNothing) {
    constexpr std::size_t kSize = 8u << 20;
    struct Case {
        const char* what;
        off_t offset;  // where the 1 MiB write lands, relative to the copy after 2 MiB
    };
    // After 2 MiB, a write at 0 changes bytes already copied, so the copy would hold the old ones;
    // a write at 6 MiB changes bytes still to be read, so it would mix old and new. Both end
    // within the 8 MiB and leave the size as it was.
    for (const Case c : {Case{"behind the copy", 0}, Case{"ahead of the copy", 6 << 20}}) {
        SCOPED_TRACE(c.what);
        Card card;
        const fs::path on_card = card.put("DCIM/MVI_0005.MOV", kSize, 9);
        test::TempDir local;
        const fs::path target = local / "MVI_0005.MOV";
        // Stays 0 if no part file is found during the copy, so the check for 0600 below fails in
        // that case too.
        unsigned part_mode = 0;
        const auto r = card.backend->download_file(
            kCardId, "DCIM/MVI_0005.MOV", target,
            [&](std::uint64_t done, std::uint64_t) {
                if (done != 2u << 20) return;
                struct stat st {};
                if (::stat((target.string() + ".part").c_str(), &st) == 0)
                    part_mode = st.st_mode & 07777;
                write_in_place(on_card, c.offset, std::string(1u << 20, 'w'));
            },
            {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(),
                  "io: DCIM/MVI_0005.MOV changed on the card while it was copied; it is copied "
                  "again next time");
        EXPECT_TRUE(test::files_below(local.path()).empty());
        EXPECT_EQ(part_mode, 0600u);  // private while it is written
    }
}

TEST(StorageDownload, ACardPulledBeforeTheCallIsNotPresent) {
    Card card;
    card.put("DCIM/a.jpg", 1);
    // Gone before the call rather than during it, hence "not present" where the earlier test
    // expects "removed mid-transfer".
    card.source->remove(kCardId);
    test::TempDir local;
    const auto r = download(card, "DCIM/a.jpg", local / "a.jpg");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "device disconnected: removable volume 1A2B3C4D not present");
}

}  // namespace
}  // namespace kv
