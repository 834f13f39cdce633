#include "platform/fs/publish.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>

#include "error/app_error.h"
#include "support/tmpfs_mount.h"
#include "support/support.h"

namespace kv {
namespace {

namespace fsys = std::filesystem;
using fileops::PublishError;

// Real calls, except those told to answer an errno without acting (a
// filesystem that lacks the feature).
class ScriptedSyscalls : public fileops::PublishSyscalls {
  public:
    int rename_errno = 0;
    int link_errno = 0;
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
    int rename_over_errno = 0;
    int rename_over(const fsys::path& from, const fsys::path& to) override {
        calls.push_back("rename_over");
        if (rename_over_errno) return rename_over_errno;
        return fileops::system_publish_syscalls().rename_over(from, to);
    }
};

std::set<std::string> names_in(const fsys::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fsys::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

dev_t device_of(const fsys::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) throw std::runtime_error("stat " + p.string());
    return st.st_dev;
}

std::string content(std::size_t size, char seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i * 7 + i / 251);
    return s;
}

enum class Where { SameFs, OtherFs, FullDisk };
enum class Outcome { Published, Taken, Failed, DiskFull };

TEST(Publish, NeverReplacesAndLeavesNothingPartial) {
    struct Case {
        const char* name;
        Where where;
        bool target_exists;
        int rename_errno;
        int link_errno;
        std::size_t size;
        Outcome outcome;
        int failure_code;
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
    std::unique_ptr<test::TmpfsMount> other, small;
    fsys::path other_root;
    if (test::TmpfsMount::can_mount()) {
        other = std::make_unique<test::TmpfsMount>("size=16m");
        small = std::make_unique<test::TmpfsMount>("size=2m");
        other_root = other->path();
    } else {
        other_root = "/dev/shm";
    }
    ASSERT_NE(device_of(home.path()), device_of(other_root));

    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.where == Where::FullDisk && !small) GTEST_SKIP() << "a tmpfs needs root";
        fsys::path dest_root = c.where == Where::SameFs    ? home.path()
                               : c.where == Where::OtherFs ? other_root
                                                           : small->path();
        auto src_dir = home / ("src" + std::to_string(n));
        auto dest_dir =
            dest_root / ("dest-kvtest-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
        fsys::create_directories(dest_dir);
        const std::string data = content(c.size, 'a');
        test::write_file(src_dir / "kv-stream-0.tmp", data);
        const auto source = src_dir / "kv-stream-0.tmp";
        const auto target = dest_dir / "IMG_0001.JPG";
        if (c.target_exists) test::write_file(target, "the user's own file");
        const auto before = names_in(dest_dir);

        ScriptedSyscalls calls;
        calls.rename_errno = c.rename_errno;
        calls.link_errno = c.link_errno;
        auto r = fileops::publish_no_replace(source, target, calls);
        EXPECT_EQ(calls.calls, c.calls);

        if (c.outcome == Outcome::Published) {
            ASSERT_TRUE(r.has_value()) << r.error().io.display();
            EXPECT_EQ(test::read_file(target), data);
            EXPECT_FALSE(fsys::exists(source));
            EXPECT_EQ(names_in(dest_dir), std::set<std::string>{"IMG_0001.JPG"});
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(test::read_file(source), data);
            EXPECT_EQ(names_in(dest_dir), before);  // nothing new, no temporary left
            if (c.target_exists) {
                EXPECT_EQ(test::read_file(target), "the user's own file");
            }
            switch (c.outcome) {
                case Outcome::Taken:
                    EXPECT_TRUE(r.error().name_taken());
                    EXPECT_EQ(r.error().io.code, EEXIST);
                    break;
                case Outcome::Failed:
                    EXPECT_EQ(r.error().kind, PublishError::Kind::Io);
                    EXPECT_EQ(r.error().io.code, c.failure_code);
                    break;
                case Outcome::DiskFull:
                    EXPECT_EQ(r.error().kind, PublishError::Kind::Io);
                    EXPECT_TRUE(is_disk_full(r.error().io));
                    EXPECT_EQ(app_error_from_io(r.error().io).display(),
                              "disk full: No space left on device (os error 28)");
                    break;
                case Outcome::Published:
                    break;
            }
        }
        std::error_code ec;
        fsys::remove_all(dest_dir, ec);
    }
}

// Neither RENAME_NOREPLACE nor links (exfat-fuse): the name is reserved by
// an exclusive create, recorded first, and the file renamed over it; the
// user's file at the name is never replaced, and no reservation or record
// outlives the call.
TEST(Publish, WithoutRenameNoReplaceOrLinksTheNameIsReservedAndRenamedOver) {
    struct Case {
        const char* name;
        bool other_fs;
        bool target_exists;
        int rename_over_errno;
        Outcome outcome;
        std::vector<std::string> calls;
    } cases[] = {
        {"target absent", false, false, 0, Outcome::Published, {"rename", "link", "rename_over"}},
        {"target present", false, true, 0, Outcome::Taken, {"rename", "link"}},
        {"the rename fails",
         false,
         false,
         EACCES,
         Outcome::Failed,
         {"rename", "link", "rename_over"}},
        // The rename over the reservation answers EXDEV: the reservation is
        // removed and the content copied beside the target, then placed so.
        {"across filesystems",
         true,
         false,
         0,
         Outcome::Published,
         {"rename", "link", "rename_over", "rename", "link", "rename_over"}},
        {"across filesystems, target present", true, true, 0, Outcome::Taken, {"rename", "link"}},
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
        const auto records = home / ("records" + std::to_string(n));
        const auto dest_dir =
            (c.other_fs ? other_root : home.path()) /
            ("dest-kvtest-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
        fsys::create_directories(dest_dir);
        fsys::create_directories(records);
        const std::string data = content(7000, 'r');
        test::write_file(src_dir / "kv-stream-0.tmp", data);
        const auto source = src_dir / "kv-stream-0.tmp";
        const auto target = dest_dir / "IMG_0001.JPG";
        if (c.target_exists) test::write_file(target, "the user's own file");

        ScriptedSyscalls calls;
        calls.rename_errno = EINVAL;
        calls.link_errno = EPERM;
        calls.rename_over_errno = c.rename_over_errno;
        auto r = fileops::publish_no_replace(source, target, calls, records);
        EXPECT_EQ(calls.calls, c.calls);
        EXPECT_EQ(names_in(records), std::set<std::string>{});
        switch (c.outcome) {
            case Outcome::Published:
                ASSERT_TRUE(r.has_value()) << r.error().io.display();
                EXPECT_EQ(test::read_file(target), data);
                EXPECT_FALSE(fsys::exists(source));
                EXPECT_EQ(names_in(dest_dir), std::set<std::string>{"IMG_0001.JPG"});
                break;
            case Outcome::Taken:
                ASSERT_FALSE(r.has_value());
                EXPECT_TRUE(r.error().name_taken());
                EXPECT_EQ(test::read_file(target), "the user's own file");
                EXPECT_EQ(test::read_file(source), data);
                EXPECT_EQ(names_in(dest_dir), std::set<std::string>{"IMG_0001.JPG"});
                break;
            default:
                ASSERT_FALSE(r.has_value());
                EXPECT_EQ(r.error().io.code, c.rename_over_errno);
                EXPECT_EQ(test::read_file(source), data);
                EXPECT_EQ(names_in(dest_dir), std::set<std::string>{});
                break;
        }
        std::error_code ec;
        fsys::remove_all(dest_dir, ec);
    }
}

TEST(Publish, AMissingSourceFailsWithItsError) {
    test::TempDir dir;
    auto r = fileops::publish_no_replace(dir / "gone.tmp", dir / "a.jpg");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, PublishError::Kind::Io);
    EXPECT_EQ(r.error().io.code, ENOENT);
    EXPECT_FALSE(fsys::exists(dir / "a.jpg"));
}

TEST(Publish, APartFileReplacesItsTargetInOneStep) {
    test::TempDir dir;
    test::write_file(dir / "a.jpg", "old");
    test::write_file(dir / "a.jpg.part", "new");
    ASSERT_TRUE(fileops::replace_with_part(dir / "a.jpg.part", dir / "a.jpg").has_value());
    EXPECT_EQ(test::read_file(dir / "a.jpg"), "new");
    EXPECT_FALSE(fsys::exists(dir / "a.jpg.part"));

    test::write_file(dir / "b.jpg", "kept");
    auto r = fileops::replace_with_part(dir / "b.jpg.part", dir / "b.jpg");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ENOENT);
    EXPECT_EQ(test::read_file(dir / "b.jpg"), "kept");
}

}  // namespace
}  // namespace kv
