/*
 * Checks set_file_times both on real temporary files, whose times are read back with stat, and
 * through a FakeFileTimes that scripts failures and records the values it was asked to set. The
 * tests pin down how the two failure stages differ: a path that cannot be opened gives a
 * configuration error, while a refused change still counts as success and leaves one warning. They
 * also fix the range rules, under which negative times become 0 and times past the limit change
 * nothing.
 */
#include "transfer/timestamps.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/fs/fake_file_times.h"
#include "support/support.h"

namespace kv {
namespace {

namespace fsys = std::filesystem;

struct Stamps {
    std::int64_t atime, mtime;
};

// Compares whole seconds only, since the nanosecond parts are dropped. A failed stat throws, so
// the test fails there instead of comparing zeroed times.
Stamps stamps_of(const fsys::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) throw std::runtime_error("stat failed");
    return {st.st_atim.tv_sec, st.st_mtim.tv_sec};
}

TEST(FileTimes, TimesReadBackWithStatEqualTheSourceTime) {
    test::TempDir dir;
    struct Case {
        std::int64_t creation;
        std::optional<std::int64_t> modification;
        // The modification time if there is one, otherwise the creation time, with negatives
        // raised to 0: {100, -1} gives 0, not a fall back to 100.
        std::int64_t expected;
    } cases[] = {
        {1714521600, std::nullopt, 1714521600},
        {1, std::nullopt, 1},
        {0, std::nullopt, 0},
        {-5, std::nullopt, 0},
        {100, 1600000000, 1600000000},  // the modification time wins for access and write
        {100, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.creation);
        auto file = dir / "photo.jpg";
        test::write_file(file, "pixels");
        // Made anew for each case, after the file is written, so the check for an empty log covers
        // this one call.
        test::LogCapture log;
        auto r = set_file_times(file, c.creation, c.modification);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        auto s = stamps_of(file);
        EXPECT_EQ(s.mtime, c.expected);
        EXPECT_EQ(s.atime, c.expected);
        EXPECT_TRUE(log.events().empty());  // no creation time on Linux, and no warning for it
    }
}

TEST(FileTimes, ATimeBeyondTheSettableRangeLeavesTheFilesTimes) {
    test::TempDir dir;
    auto file = dir / "photo.jpg";
    test::write_file(file, "pixels");
    // Plants a time far from the present, so the next call leaving it alone can be told from one
    // that stamps the file with the current time.
    ASSERT_TRUE(set_file_times(file, 1000, std::nullopt).has_value());
    ASSERT_TRUE(set_file_times(file, kLatestSettableFileTime + 1, std::nullopt).has_value());
    EXPECT_EQ(stamps_of(file).mtime, 1000);
    EXPECT_EQ(settable_file_time(kLatestSettableFileTime), kLatestSettableFileTime);
}

TEST(FileTimes, AFolderOrAMissingPathGivesTheConfigurationError) {
    test::TempDir dir;
    fsys::create_directories(dir / "folder");
    struct Case {
        fsys::path path;
        const char* reason;
    } cases[] = {
        {dir / "folder", "Is a directory (os error 21)"},
        {dir / "missing.jpg", "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = set_file_times(c.path, 1714521600, std::nullopt);
        ASSERT_FALSE(r.has_value());
        // The error number behind each failure differs, but both paths fail at the open step and
        // so share one kind and one message prefix.
        EXPECT_EQ(r.error().kind, AppError::Kind::Config);
        EXPECT_EQ(r.error().display(),
                  "configuration: CreateFileW(" + c.path.string() + "): " + c.reason);
    }
}

TEST(FileTimes, AFileThatRefusesWriteAccessGivesTheConfigurationError) {
    fileops::FakeFileTimes fake;
    fake.fail_for("/dest/locked.jpg", fileops::FileTimesError::Stage::Open, EACCES);
    auto r = set_file_times("/dest/locked.jpg", 5, std::nullopt, fake);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(),
              "configuration: CreateFileW(/dest/locked.jpg): Permission denied (os error 13)");
}

TEST(FileTimes, ARefusedChangeOnlyWarns) {
    fileops::FakeFileTimes fake;
    fake.fail_for("/dest/a.jpg", fileops::FileTimesError::Stage::Set, EPERM);
    test::LogCapture log;
    auto r = set_file_times("/dest/a.jpg", 1714521600, std::nullopt, fake);
    ASSERT_TRUE(r.has_value());
    auto w = log.with_message("SetFileTime failed; leaving timestamps as the OS default");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].level, log::Level::Warn);
    EXPECT_EQ(w[0].target, "kestrovan_lib::transfer::timestamps");
    EXPECT_EQ(*w[0].field("path"), "/dest/a.jpg");
    EXPECT_EQ(*w[0].field("error"), "Operation not permitted (os error 1)");
}

TEST(FileTimes, TheLayerIsAskedForCreationAccessAndWriteTimes) {
    fileops::FakeFileTimes fake;
    ASSERT_TRUE(set_file_times("/d/a.jpg", -3, std::nullopt, fake).has_value());
    ASSERT_TRUE(set_file_times("/d/b.jpg", 7, 9, fake).has_value());
    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 2u);
    // The single -3 becomes 0 in all three slots. In the second call 7 stays the creation time
    // while 9 fills both access and write.
    EXPECT_EQ(calls[0].times, (fileops::FileTimeValues{0, 0, 0}));
    EXPECT_EQ(calls[1].times, (fileops::FileTimeValues{7, 9, 9}));
}

}  // namespace
}  // namespace kv
