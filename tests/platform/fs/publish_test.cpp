/*
 * Places files under their final names and checks, on real directories, both the answer and what
 * is left on disk. ScriptedSyscalls sits between the publishing code and the system: it notes each
 * call by name and can answer a chosen errno, so the case tables fix the order of the fallbacks as
 * well as the outcome. A second filesystem is a tmpfs where one can be mounted, else /dev/shm. For
 * reservations a child process is killed at the rename over the reserved name, and the records it
 * leaves, like others written by hand, are then given to release_reservations.
 */
#include "platform/fs/publish.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>

#include "error/app_error.h"
#include "support/kill_point.h"
#include "support/support.h"
#include "support/tmpfs_mount.h"

namespace kv {
namespace {

namespace fsys = std::filesystem;
using fileops::PublishError;

// Real calls, except those told to answer an errno without acting (a
// filesystem that lacks the feature).
class ScriptedSyscalls : public fileops::PublishSyscalls {
  public:
    // Zero lets the real call run; any other value is returned as its answer, with the disk
    // untouched.
    int rename_errno = 0;
    int link_errno = 0;
    // Noted before the scripted answer is looked at, so a refused attempt is listed too.
    std::vector<std::string> calls;

    int rename_noreplace(const fsys::path& from, const fsys::path& to) override {
        calls.push_back("rename");
        if (rename_errno) return rename_errno;
        return fileops::system_publish_syscalls().rename_noreplace(from, to);
    }
    int link(const fsys::path& from, const fsys::path& to) override {
        calls.push_back("link");
        if (link_errno) return link_errno;
        return fileops::system_publish_syscalls().link(from, to);
    }
    // Reached only on the reservation route, which needs a records folder and both calls above
    // refused.
    int rename_over_errno = 0;
    int rename_over(const fsys::path& from, const fsys::path& to) override {
        calls.push_back("rename_over");
        if (rename_over_errno) return rename_over_errno;
        return fileops::system_publish_syscalls().rename_over(from, to);
    }
};

// Looks at one level only, so files inside a subfolder go unnoticed. A set makes the comparison
// independent of the order in which the directory is read.
std::set<std::string> names_in(const fsys::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fsys::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// Throws on a failed stat, so that a missing path cannot pass as a device number of its own.
dev_t device_of(const fsys::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) throw std::runtime_error("stat " + p.string());
    return st.st_dev;
}

// The i / 251 term keeps the pattern from repeating every 256 bytes, so a block copied twice or to
// the wrong offset shows up. With seed 'a' (97), byte 0 is 97 and byte 256 is 97 + 1792 + 1 =
// 1890, which is 98 modulo 256; without the term it would be 97 again.
std::string content(std::size_t size, char seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i * 7 + i / 251);
    return s;
}

// Where the destination lies as seen from the source, which is always in the home folder.
enum class Where { SameFs, OtherFs, FullDisk };
// DiskFull is kept apart from Failed because its rows also check how the error is worded for the
// user.
enum class Outcome { Published, Taken, Failed, DiskFull };

// Each row runs the whole publish once. Across filesystems a real rename cannot succeed, so the
// content is copied beside the target and placed from there: that is why those rows list the calls
// twice. A taken name ends the row after one rename, before a second placement is tried.
TEST(Publish, NeverReplacesAndLeavesNothingPartial) {
    struct Case {
        const char* name;
        Where where;
        bool target_exists;
        int rename_errno;
        int link_errno;
        // The large sizes have a purpose: 3 * 1024 * 1024 + 17 = 3145745 bytes leaves an odd tail
        // for the copy, and 3 MiB cannot fit the 2 MiB tmpfs. Zero checks a copy with nothing to
        // read.
        std::size_t size;
        Outcome outcome;
        // Compared in the Failed rows only; a full disk is recognised through is_disk_full.
        int failure_code;
        // The exact sequence expected, so one attempt too many fails the row just as a missing one
        // does.
        std::vector<std::string> calls;
    } cases[] = {
        {"target absent", Where::SameFs, false, 0, 0, 5000, Outcome::Published, 0, {"rename"}},
        {"target present", Where::SameFs, true, 0, 0, 5000, Outcome::Taken, 0, {"rename"}},
        {"no RENAME_NOREPLACE: link instead",
         Where::SameFs,
         false,
         EINVAL,
         0,
         5000,
         Outcome::Published,
         0,
         {"rename", "link"}},
        {"no RENAME_NOREPLACE, target present",
         Where::SameFs,
         true,
         EINVAL,
         0,
         5000,
         Outcome::Taken,
         0,
         {"rename", "link"}},
        {"no RENAME_NOREPLACE and no links",
         Where::SameFs,
         false,
         EINVAL,
         EPERM,
         5000,
         Outcome::Failed,
         EPERM,
         {"rename", "link"}},
        {"no RENAME_NOREPLACE and no links, target present",
         Where::SameFs,
         true,
         EINVAL,
         EPERM,
         5000,
         Outcome::Failed,
         EPERM,
         {"rename", "link"}},
        {"other error", Where::SameFs, false, EACCES, 0, 5000, Outcome::Failed, EACCES, {"rename"}},
        {"across filesystems",
         Where::OtherFs,
         false,
         0,
         0,
         3 * 1024 * 1024 + 17,
         Outcome::Published,
         0,
         {"rename", "rename"}},
        {"across filesystems, empty file",
         Where::OtherFs,
         false,
         0,
         0,
         0,
         Outcome::Published,
         0,
         {"rename", "rename"}},
        {"across filesystems, target present",
         Where::OtherFs,
         true,
         0,
         0,
         5000,
         Outcome::Taken,
         0,
         {"rename"}},
        {"across filesystems without RENAME_NOREPLACE",
         Where::OtherFs,
         false,
         EINVAL,
         0,
         5000,
         Outcome::Published,
         0,
         {"rename", "link", "rename", "link"}},
        {"across filesystems without RENAME_NOREPLACE and links",
         Where::OtherFs,
         false,
         EINVAL,
         EPERM,
         5000,
         Outcome::Failed,
         EPERM,
         {"rename", "link"}},
        {"destination fills up",
         Where::FullDisk,
         false,
         0,
         0,
         3 * 1024 * 1024,
         Outcome::DiskFull,
         ENOSPC,
         {"rename"}},
    };

    test::TempDir home;  // the source side
    // Both stay null where mounting is not possible. The cross-filesystem rows then use /dev/shm,
    // while the full-disk row has nothing to stand on and is skipped.
    std::unique_ptr<test::TmpfsMount> other, small;
    fsys::path other_root;
    if (test::TmpfsMount::can_mount()) {
        other = std::make_unique<test::TmpfsMount>("size=16m");
        small = std::make_unique<test::TmpfsMount>("size=2m");
        other_root = other->path();
    } else {
        other_root = "/dev/shm";
    }
    // On a single filesystem the first rename would succeed, and the rows across filesystems would
    // never get to the copy.
    ASSERT_NE(device_of(home.path()), device_of(other_root));

    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // GTEST_SKIP returns from the whole test, not just this row, so a row that needs the small
        // tmpfs has to come last or those after it would not run.
        if (c.where == Where::FullDisk && !small) GTEST_SKIP() << "a tmpfs needs root";
        fsys::path dest_root = c.where == Where::SameFs    ? home.path()
                               : c.where == Where::OtherFs ? other_root
                                                           : small->path();
        auto src_dir = home / ("src" + std::to_string(n));
        // The process id keeps runs apart when the root is the shared /dev/shm. The counter goes
        // up only at this second use, so both folders of a row carry the same number: src0 belongs
        // to dest-kvtest-4321-0 when the id is 4321.
        auto dest_dir =
            dest_root / ("dest-kvtest-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
        fsys::create_directories(dest_dir);
        const std::string data = content(c.size, 'a');
        test::write_file(src_dir / "kv-stream-0.tmp", data);
        const auto source = src_dir / "kv-stream-0.tmp";
        const auto target = dest_dir / "IMG_0001.JPG";
        if (c.target_exists) test::write_file(target, "the user's own file");
        // Taken after the user's file is written, so a failing row must leave exactly that file,
        // or an empty folder where there was none.
        const auto before = names_in(dest_dir);

        ScriptedSyscalls calls;
        calls.rename_errno = c.rename_errno;
        calls.link_errno = c.link_errno;
        // No records folder is passed, so the reservation route is closed and a refused link is
        // the end of the way.
        auto r = fileops::publish_no_replace(source, target, calls);
        EXPECT_EQ(calls.calls, c.calls);

        if (c.outcome == Outcome::Published) {
            ASSERT_TRUE(r.has_value()) << r.error().io.display();
            EXPECT_EQ(test::read_file(target), data);
            EXPECT_FALSE(fsys::exists(source));
            // An exact match on the names also catches a temporary copy left beside the target.
            EXPECT_EQ(names_in(dest_dir), std::set<std::string>{"IMG_0001.JPG"});
        } else {
            ASSERT_FALSE(r.has_value());
            // A failed publish must not cost the photo: the source stays whole, even when a copy
            // had been started on the full disk.
            EXPECT_EQ(test::read_file(source), data);
            EXPECT_EQ(names_in(dest_dir), before);  // nothing new, no temporary left
            if (c.target_exists) {
                EXPECT_EQ(test::read_file(target), "the user's own file");
            }
            switch (c.outcome) {
                case Outcome::Taken:
                    // A taken name has to be told apart from an I/O failure, while still carrying
                    // EEXIST as its code.
                    EXPECT_TRUE(r.error().name_taken());
                    EXPECT_EQ(r.error().io.code, EEXIST);
                    break;
                case Outcome::Failed: {
                    EXPECT_EQ(r.error().kind, PublishError::Kind::Io);
                    EXPECT_EQ(r.error().io.code, c.failure_code);
                    // Without any way to place a file that never replaces
                    // one, the answer says so instead of the link's errno.
                    const bool no_safe_way = c.rename_errno == EINVAL && c.link_errno == EPERM;
                    // Comparing two booleans checks both directions: the wording must appear when
                    // rename and link are both refused, and must not appear for the plain EACCES
                    // row.
                    EXPECT_EQ(r.error().io.message.find("can neither rename a file without "
                                                        "replacing another nor link it") !=
                                  std::string::npos,
                              no_safe_way)
                        << r.error().io.message;
                    break;
                }
                case Outcome::DiskFull:
                    EXPECT_EQ(r.error().kind, PublishError::Kind::Io);
                    EXPECT_TRUE(is_disk_full(r.error().io));
                    // 28 is ENOSPC on Linux; the text is compared whole, with the system's own
                    // message in it.
                    EXPECT_EQ(app_error_from_io(r.error().io).display(),
                              "disk full: No space left on device (os error 28)");
                    break;
                // Handled by the branch above; the label only completes the switch over the
                // enumerators.
                case Outcome::Published:
                    break;
            }
        }
        std::error_code ec;
        // The destination may lie in /dev/shm, which outlives the test, so it is removed here. The
        // error_code form does not throw if that fails.
        fsys::remove_all(dest_dir, ec);
    }
}

// Neither RENAME_NOREPLACE nor links (exfat-fuse): the name is reserved by
// an exclusive create, recorded first in the private folder the destination
// holds, and the file renamed over it; the user's file at the name is never
// replaced, and no reservation or record outlives the call. Where the
// records cannot be kept in the destination, nothing is placed.
TEST(Publish, WithoutRenameNoReplaceOrLinksTheNameIsReservedAndRenamedOver) {
    // In each row the rename and the link are refused, so all that varies is what happens at the
    // reservation. Six calls mean the route was walked twice, once for the source and once for the
    // copy made beside the target.
    struct Case {
        const char* name;
        bool other_fs;
        bool target_exists;
        // Serves also as the code expected from a failed row. With the records elsewhere
        // rename_over is never called, so EPERM is there only the expected answer, equal to the
        // errno scripted for the link.
        int rename_over_errno;
        // Puts the records folder beside the source, where it cannot stand for the destination.
        bool records_elsewhere;
        Outcome outcome;
        std::vector<std::string> calls;
    } cases[] = {
        {"target absent",
         false,
         false,
         0,
         false,
         Outcome::Published,
         {"rename", "link", "rename_over"}},
        {"target present", false, true, 0, false, Outcome::Taken, {"rename", "link"}},
        {"the rename fails",
         false,
         false,
         EACCES,
         false,
         Outcome::Failed,
         {"rename", "link", "rename_over"}},
        // The rename over the reservation answers EXDEV: the reservation is
        // removed and the content copied beside the target, then placed so.
        {"across filesystems",
         true,
         false,
         0,
         false,
         Outcome::Published,
         {"rename", "link", "rename_over", "rename", "link", "rename_over"}},
        {"across filesystems, target present",
         true,
         true,
         0,
         false,
         Outcome::Taken,
         {"rename", "link"}},
        // A reservation whose record could not name it from the destination
        // would outlive a crash for good.
        {"records outside the destination",
         false,
         false,
         EPERM,
         true,
         Outcome::Failed,
         {"rename", "link"}},
    };
    test::TempDir home;
    std::unique_ptr<test::TmpfsMount> other;
    fsys::path other_root = "/dev/shm";
    if (test::TmpfsMount::can_mount()) {
        other = std::make_unique<test::TmpfsMount>("size=16m");
        other_root = other->path();
    }
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto src_dir = home / ("src" + std::to_string(n));
        const auto dest_dir =
            (c.other_fs ? other_root : home.path()) /
            ("dest-kvtest-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
        const auto records = c.records_elsewhere ? src_dir / "private" : dest_dir / "private";
        fsys::create_directories(dest_dir);
        fsys::create_directories(records);
        const std::string data = content(7000, 'r');
        test::write_file(src_dir / "kv-stream-0.tmp", data);
        const auto source = src_dir / "kv-stream-0.tmp";
        const auto target = dest_dir / "IMG_0001.JPG";
        if (c.target_exists) test::write_file(target, "the user's own file");
        // The records folder lies inside the destination in the usual rows and so turns up in its
        // listing.
        const std::set<std::string> private_folder =
            c.records_elsewhere ? std::set<std::string>{} : std::set<std::string>{"private"};
        // Adds that folder to the names a row expects: {"IMG_0001.JPG"} becomes {"IMG_0001.JPG",
        // "private"}, and stays as it is when the records are elsewhere.
        const auto with_private = [&](std::set<std::string> names) {
            names.insert(private_folder.begin(), private_folder.end());
            return names;
        };

        ScriptedSyscalls calls;
        calls.rename_errno = EINVAL;
        calls.link_errno = EPERM;
        calls.rename_over_errno = c.rename_over_errno;
        auto r = fileops::publish_no_replace(source, target, calls, records);
        EXPECT_EQ(calls.calls, c.calls);
        // Holds for every outcome: a record left after success would name the published photo as
        // if it were a reservation.
        EXPECT_EQ(names_in(records), std::set<std::string>{});
        switch (c.outcome) {
            case Outcome::Published:
                ASSERT_TRUE(r.has_value()) << r.error().io.display();
                EXPECT_EQ(test::read_file(target), data);
                EXPECT_FALSE(fsys::exists(source));
                EXPECT_EQ(names_in(dest_dir), with_private({"IMG_0001.JPG"}));
                break;
            case Outcome::Taken:
                ASSERT_FALSE(r.has_value());
                EXPECT_TRUE(r.error().name_taken());
                EXPECT_EQ(test::read_file(target), "the user's own file");
                EXPECT_EQ(test::read_file(source), data);
                EXPECT_EQ(names_in(dest_dir), with_private({"IMG_0001.JPG"}));
                break;
            default:
                ASSERT_FALSE(r.has_value());
                // Only Failed rows get here; the table has no DiskFull row.
                EXPECT_EQ(r.error().io.code, c.rename_over_errno);
                if (c.records_elsewhere) {
                    EXPECT_NE(r.error().io.message.find("no folder of its own there"),
                              std::string::npos)
                        << r.error().io.message;
                }
                EXPECT_EQ(test::read_file(source), data);
                // The target's name must be missing again, which shows that the empty reservation
                // was taken back after the rename failed.
                EXPECT_EQ(names_in(dest_dir), with_private({}));
                break;
        }
        std::error_code ec;
        fsys::remove_all(dest_dir, ec);
    }
}

// A run killed between reserving a name and renaming the photo over it
// leaves the empty reservation and its record, which stop at the rename until
// the run is killed.
class KilledAtRenameOver : public ScriptedSyscalls {
  public:
    // Refusing the rename and the link steers the publish to the reservation, the one route that
    // ends in rename_over.
    explicit KilledAtRenameOver(test::StopHere stop_here) : stop_here_(std::move(stop_here)) {
        rename_errno = EINVAL;
        link_errno = EPERM;
    }
    // By the time this is called the name is reserved and recorded, so stopping here leaves both
    // on disk.
    int rename_over(const fsys::path&, const fsys::path&) override {
        stop_here_();
        return EIO;  // never reached: the child is killed at its stop
    }

  private:
    test::StopHere stop_here_;
};

// Publishes `source` at `target` in a child process that is killed at the
// rename over the reservation.
void publish_and_get_killed(const fsys::path& source, const fsys::path& target,
                            const fsys::path& records) {
    // ASSERT_TRUE returns from this helper only, so a caller has to look at HasFatalFailure before
    // it goes on.
    ASSERT_TRUE(test::killed_at_stop([&](const test::StopHere& stop_here) {
        KilledAtRenameOver calls(stop_here);
        (void)fileops::publish_no_replace(source, target, calls, records);
    }));
}

// The disk is mounted elsewhere when the next run comes (a mount point taken
// by another disk of the same label, another user, another computer): the
// reservation is released where the destination is now, and another disk's
// empty file at the old path is left alone. Also when the run named its
// destination through a link, and its targets by the folder it leads to.
TEST(Publish, AReservationAKilledRunLeftIsReleasedWhereverTheDestinationIsNow) {
    for (const bool through_link : {false, true}) {
        SCOPED_TRACE(through_link ? "destination named through a link" : "destination as itself");
        test::TempDir media;
        const fsys::path disk = media / "DISK";
        const fsys::path private_folder = disk / "Photos" / ".kestrovan-tmp-abc123";
        fsys::create_directories(disk / "Photos" / "DCIM");
        fsys::create_directories(private_folder);
        fsys::create_directory_symlink(disk / "Photos", media / "Pictures");
        // Through the link, the records and the target have no common leading path as text
        // (Pictures against DISK/Photos), yet the record must still name the target from the
        // destination.
        const fsys::path records =
            through_link ? media / "Pictures" / ".kestrovan-tmp-abc123" : private_folder;
        test::write_file(private_folder / "kv-stream-0.tmp", "a whole photo");
        publish_and_get_killed(records / "kv-stream-0.tmp",
                               disk / "Photos" / "DCIM" / "IMG_0001.JPG", records);
        if (HasFatalFailure()) return;
        // Shows that the child did leave an empty reservation; without it the check that it is
        // gone later would prove nothing.
        ASSERT_TRUE(fsys::exists(disk / "Photos" / "DCIM" / "IMG_0001.JPG"));
        ASSERT_EQ(fsys::file_size(disk / "Photos" / "DCIM" / "IMG_0001.JPG"), 0u);

        // Moves the whole disk, reservation and record included. The old path is then made anew
        // with an empty file of the same name, which nothing but its place tells from a
        // reservation.
        fsys::rename(disk, media / "DISK1");
        test::write_file(disk / "Photos" / "DCIM" / "IMG_0001.JPG", "");  // the other disk's
        const fsys::path moved = media / "DISK1" / "Photos";
        fileops::release_reservations(moved / ".kestrovan-tmp-abc123");

        EXPECT_FALSE(fsys::exists(moved / "DCIM" / "IMG_0001.JPG"));
        // The record is gone but the photo waiting in the private folder is kept: releasing
        // removes reservations, not content.
        EXPECT_EQ(names_in(moved / ".kestrovan-tmp-abc123"),
                  std::set<std::string>{"kv-stream-0.tmp"});
        EXPECT_TRUE(fsys::exists(disk / "Photos" / "DCIM" / "IMG_0001.JPG"));
    }
}

// The cleaner acts only inside the destination, the folder that holds the
// records' folder: whatever a record names outside it (by "..", an absolute
// path, a link or a mount on the way) is never touched, in the current form
// or in an older version's absolute one. What it names inside is released.
TEST(Publish, AReservationRecordActsOnlyInsideItsDestination) {
    test::TempDir base;
    const fsys::path dest = base / "dest";
    const fsys::path outside = base / "outside";
    const fsys::path records = dest / ".kestrovan-tmp-rec001";
    fsys::create_directories(dest / "DCIM");
    fsys::create_directories(outside);
    fsys::create_directories(records);
    fsys::create_directory_symlink(outside, dest / "link");
    std::unique_ptr<test::TmpfsMount> other;
    if (test::TmpfsMount::can_mount()) {
        other = std::make_unique<test::TmpfsMount>("size=1m");
        fsys::create_directories(dest / "mounted");
        // Mounted before the files are written, so that mounted/h.jpg is created in the other
        // filesystem and not in the folder underneath.
        ASSERT_EQ(
            ::mount(other->path().c_str(), (dest / "mounted").c_str(), nullptr, MS_BIND, nullptr),
            0);
        // A bind mount of this very filesystem: the same device number.
        fsys::create_directories(base / "same-disk");
        fsys::create_directories(dest / "bound");
        // Comparing device numbers would take this folder for a part of the destination, so the
        // mount has to be noticed in another way.
        ASSERT_EQ(::mount((base / "same-disk").c_str(), (dest / "bound").c_str(), nullptr, MS_BIND,
                          nullptr),
                  0);
    }
    struct Case {
        const char* name;
        std::string record;
        // Where the record's path leads once links and ".." are followed. Empty in the row whose
        // record names a folder, as there is no file to make or look for.
        fsys::path file;  // an empty file there
        bool released;
    };
    const std::string d = dest.string();
    const std::string o = outside.string();
    std::vector<Case> cases = {
        {"relative, inside", "DCIM/in.jpg\n", dest / "DCIM" / "in.jpg", true},
        {"relative, at the top", "top.jpg\n", dest / "top.jpg", true},
        {"older absolute form, inside", d + "/DCIM/old.jpg\n", dest / "DCIM" / "old.jpg", true},
        {"relative, up and out", "../outside/a.jpg\n", outside / "a.jpg", false},
        {"relative, down, then up and out", "DCIM/../../outside/b.jpg\n", outside / "b.jpg", false},
        {"relative, through a link", "link/c.jpg\n", outside / "c.jpg", false},
        {"older absolute form, outside", o + "/d.jpg\n", outside / "d.jpg", false},
        {"older absolute form, through a link", d + "/link/e.jpg\n", outside / "e.jpg", false},
        {"older absolute form, out by ..", d + "/../outside/f.jpg\n", outside / "f.jpg", false},
        {"a leading slash doubled", "/" + o + "/g.jpg\n", outside / "g.jpg", false},
        {"the destination itself", d + "\n", fsys::path(), false},
    };
    if (other) {
        cases.push_back({"relative, into another filesystem mounted inside", "mounted/h.jpg\n",
                         dest / "mounted" / "h.jpg", false});
        cases.push_back({"older absolute form, into another filesystem mounted inside",
                         d + "/mounted/i.jpg\n", dest / "mounted" / "i.jpg", false});
        cases.push_back({"relative, into a bind mount of this filesystem inside", "bound/j.jpg\n",
                         dest / "bound" / "j.jpg", false});
        cases.push_back({"older absolute form, into a bind mount of this filesystem inside",
                         d + "/bound/k.jpg\n", dest / "bound" / "k.jpg", false});
    }
    // All records are in place before the single release, so a refused one that stopped the sweep
    // would show in those left over.
    int n = 0;
    for (const auto& c : cases) {
        if (!c.file.empty()) test::write_file(c.file, "");
        // The names run from reserved-100000 upwards, one record to a file.
        test::write_file(records / ("reserved-" + std::to_string(100000 + n++)), c.record);
    }
    fileops::release_reservations(records);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.file.empty()) {
            EXPECT_EQ(fsys::exists(c.file), !c.released);
        }
    }
    // One record names the destination folder itself, which must survive.
    EXPECT_TRUE(fsys::is_directory(dest));
    // Refused records are removed too, so they are not tried again at the next release.
    EXPECT_EQ(names_in(records), std::set<std::string>{});
    // Detached before the temporary folder goes, since a mount still inside it could not be
    // removed with it. MNT_DETACH works even while the mount is in use.
    if (other) {
        ::umount2((dest / "mounted").c_str(), MNT_DETACH);
        ::umount2((dest / "bound").c_str(), MNT_DETACH);
    }
}

TEST(Publish, AMissingSourceFailsWithItsError) {
    test::TempDir dir;
    // Runs on the default system calls, with no records folder.
    auto r = fileops::publish_no_replace(dir / "gone.tmp", dir / "a.jpg");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, PublishError::Kind::Io);
    EXPECT_EQ(r.error().io.code, ENOENT);
    // The failed attempt must not leave an empty file at the target.
    EXPECT_FALSE(fsys::exists(dir / "a.jpg"));
}

// Here, unlike in publish_no_replace, overwriting the target is the purpose.
TEST(Publish, APartFileReplacesItsTargetInOneStep) {
    test::TempDir dir;
    test::write_file(dir / "a.jpg", "old");
    test::write_file(dir / "a.jpg.part", "new");
    ASSERT_TRUE(fileops::replace_with_part(dir / "a.jpg.part", dir / "a.jpg").has_value());
    EXPECT_EQ(test::read_file(dir / "a.jpg"), "new");
    EXPECT_FALSE(fsys::exists(dir / "a.jpg.part"));

    // With no part file to take its place, the old target must stay as it was.
    test::write_file(dir / "b.jpg", "kept");
    auto r = fileops::replace_with_part(dir / "b.jpg.part", dir / "b.jpg");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ENOENT);
    EXPECT_EQ(test::read_file(dir / "b.jpg"), "kept");
}

}  // namespace
}  // namespace kv
