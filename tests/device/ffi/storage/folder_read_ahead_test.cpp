// Folders read ahead of a card's listing, and the listing over many of them.
#include "device/ffi/storage/folder_read_ahead.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "device/ffi/storage/storage_fixture.h"
#include "support/support.h"

namespace kv::storage {
namespace {

namespace fs = std::filesystem;

// Opens folders below a temporary root and tells which it opened.
struct Opener {
    explicit Opener(fs::path r) : root(std::move(r)) {}
    fs::path root;
    std::mutex mutex;
    std::condition_variable opened;
    std::vector<std::string> asked;

    OpenFolderFn fn() {
        return [this](const std::string& rel) -> Expected<UniqueFd, OpenFailure> {
            UniqueFd fd(::open((root / rel).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            const int code = errno;
            {
                std::lock_guard lock(mutex);
                asked.push_back(rel);
            }
            opened.notify_all();
            if (!fd) return fail(OpenFailure{code, {}});
            return fd;
        };
    }
    void wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        opened.wait(lock, [&] { return asked.size() >= n; });
    }
};

struct stat look(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st;
}

TEST(FolderReadAhead, AFolderReadByAHelperIsTakenWhileItIsStillTheFolderThatWasRead) {
    test::TempDir dir;
    test::write_file(dir / "a/1.jpg", "x");
    test::write_file(dir / "a/.hidden.jpg", "x");
    test::write_file(dir / "b/2.jpg", "yy");
    Opener opener(dir.path());
    FolderReadAhead ahead(opener.fn(), 1, 8);
    auto a = ahead.want("a");
    auto b = ahead.want("b");
    // One helper: "b", wanted last, is read first; then "a" is opened.
    opener.wait_for(2);
    EXPECT_EQ(opener.asked, (std::vector<std::string>{"b", "a"}));

    const auto read_b = ahead.take(*b, look(dir / "b"));
    ASSERT_TRUE(read_b);
    EXPECT_EQ(read_b->names, std::vector<std::string>{"2.jpg"});
    EXPECT_EQ(read_b->stats[0].error, 0);
    EXPECT_EQ(read_b->stats[0].st.st_size, 2);

    // Replaced by another folder of the same name after the helper read it.
    fs::rename(dir / "a", dir / "a.old");
    test::write_file(dir / "a/new.jpg", "z");
    EXPECT_FALSE(ahead.take(*a, look(dir / "a")));
}

TEST(FolderReadAhead, AFolderNoHelperReachedIsLeftToTheListingAndNeverReadAfterwards) {
    test::TempDir dir;
    for (const char* f : {"a", "b", "c"}) test::write_file(dir / f / "1.jpg", "x");
    Opener opener(dir.path());
    // Room for one folder ahead. The helper starts with the second folder
    // wanted and reads the newest one, "b"; "c" is wanted only once it has,
    // so that no helper can reach "c" before the listing does.
    FolderReadAhead ahead(opener.fn(), 1, 1);
    auto a = ahead.want("a");
    auto b = ahead.want("b");
    opener.wait_for(1);
    auto c = ahead.want("c");
    EXPECT_FALSE(ahead.take(*c, look(dir / "c")));  // not read: the listing reads it
    ASSERT_TRUE(ahead.take(*b, look(dir / "b")));
    // Taking "b" made room: "a" is read next, "c" never.
    opener.wait_for(2);
    ASSERT_TRUE(ahead.take(*a, look(dir / "a")));
    EXPECT_EQ(opener.asked, (std::vector<std::string>{"b", "a"}));
}

// A cancelled listing does not wait for a helper to read a large folder to
// its end: the read stops at its next entry, the folder is not taken, and no
// other folder is read afterwards.
TEST(FolderReadAhead, TheListingsCancelEndsAHelpersReadAtItsNextEntry) {
    test::TempDir dir;
    for (int i = 0; i < 64; ++i) test::write_file(dir / "big" / fmt::format("{:04}.jpg", i), "x");
    test::write_file(dir / "a/1.jpg", "x");
    std::stop_source cancel;
    Opener opener(dir.path());
    const OpenFolderFn open = [&, inner = opener.fn()](const std::string& rel) {
        auto fd = inner(rel);
        if (rel == "big") cancel.request_stop();  // the helper has the folder open
        return fd;
    };
    FolderReadAhead ahead(open, 1, 8, cancel.get_token());
    auto a = ahead.want("a");
    auto big = ahead.want("big");
    opener.wait_for(1);
    EXPECT_FALSE(ahead.take(*big, look(dir / "big")));
    EXPECT_FALSE(ahead.take(*a, look(dir / "a")));
    EXPECT_EQ(opener.asked, (std::vector<std::string>{"big"}));
}

TEST(FolderReadAhead, ADroppedFolderMakesRoomForTheNext) {
    test::TempDir dir;
    for (const char* f : {"a", "b"}) test::write_file(dir / f / "1.jpg", "x");
    Opener opener(dir.path());
    FolderReadAhead ahead(opener.fn(), 1, 1);
    auto a = ahead.want("a");
    auto b = ahead.want("b");
    opener.wait_for(1);
    ahead.drop(*b);
    opener.wait_for(2);
    EXPECT_EQ(opener.asked, (std::vector<std::string>{"b", "a"}));
    EXPECT_TRUE(ahead.take(*a, look(dir / "a")));
}

// What reading the folder answers when its stop has fired; 0 when it read.
int error_once_stopped(int fd) {
    std::stop_source stop;
    stop.request_stop();
    const auto read = read_folder_entries(fd, stop.get_token());
    return read ? 0 : read.error();
}

TEST(FolderReadAhead, HiddenEntriesAreNotLookedAtAndOthersKeepTheirOwnAnswer) {
    test::TempDir dir;
    test::write_file(dir / "d/.x.jpg", "1");
    test::write_file(dir / "d/$y.jpg", "1");
    test::write_file(dir / "d/z.jpg", "123");
    fs::create_symlink("missing", dir / "d/link.jpg");
    storage::UniqueFd fd(::open((dir / "d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto read = read_folder_entries(fd.get(), {});
    ASSERT_TRUE(read);
    ASSERT_EQ(read->names, (std::vector<std::string>{"$y.jpg", ".x.jpg", "link.jpg", "z.jpg"}));
    EXPECT_EQ(read->stats[0].st.st_ino, 0u);
    EXPECT_EQ(read->stats[1].st.st_ino, 0u);
    EXPECT_TRUE(S_ISLNK(read->stats[2].st.st_mode));  // the link itself, not what it names
    EXPECT_EQ(read->stats[3].st.st_size, 3);

    EXPECT_EQ(error_once_stopped(fd.get()), ECANCELED);
}

TEST(FolderReadAhead, AFolderOfThousandsOfEntriesIsLookedAtWhollyAndInNameOrder) {
    test::TempDir dir;
    const fs::path d = dir / "100CANON";
    fs::create_directories(d);
    constexpr int kFiles = 2500;
    for (int i = 0; i < kFiles; ++i)
        test::write_file(d / fmt::format("IMG_{:05}.JPG", i), std::string(1 + i % 97, 'x'));
    test::write_file(d / ".hidden", "x");
    storage::UniqueFd fd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto read = read_folder_entries(fd.get(), {});
    ASSERT_TRUE(read);
    ASSERT_EQ(read->names.size(), kFiles + 1u);
    EXPECT_EQ(read->names[0], ".hidden");
    EXPECT_EQ(read->stats[0].st.st_ino, 0u);
    for (int i = 0; i < kFiles; ++i) {
        const std::size_t at = static_cast<std::size_t>(i) + 1;
        ASSERT_EQ(read->names[at], fmt::format("IMG_{:05}.JPG", i));
        ASSERT_EQ(read->stats[at].error, 0) << at;
        ASSERT_EQ(read->stats[at].st.st_size, 1 + i % 97) << at;
    }

    EXPECT_EQ(error_once_stopped(fd.get()), ECANCELED);
}

TEST(StorageListingReadAhead, ACardOfManyFoldersIsListedInTheOrderOfAWalkWithoutHelp) {
    test::Card card;
    // Depth first over name-sorted entries, a folder's files before its
    // sub-folders', the last sub-folder first.
    std::vector<std::string> expected;
    for (int f = 139; f >= 100; --f) {
        for (int i = 0; i < 3; ++i) {
            const std::string path = fmt::format("DCIM/{}CAM/IMG_{}{}.JPG", f, f, i);
            card.put(path, 1 + i);
            expected.push_back(path);
        }
        const std::string nested = fmt::format("DCIM/{}CAM/sub/clip.MOV", f);
        card.put(nested, 5);
        expected.push_back(nested);
    }
    for (int round = 0; round < 5; ++round) EXPECT_EQ(test::remote_paths(card.list()), expected);
}

}  // namespace
}  // namespace kv::storage
