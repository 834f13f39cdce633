// count_media_in_folder and open_folder through the dispatcher.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mount.h>

#include <cerrno>
#include <functional>

#include "commands/app_harness.h"
#include "commands/media_count.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::AppHarness;
using test::err;
using test::ok;
using test::write_file;

// The doubled braces are fmt's escape for literal ones, and the total is computed here so that a
// row cannot contradict itself: counts(5, 1) gives {"photos":5,"videos":1,"total":6}.
std::string counts(int photos, int videos) {
    return fmt::format(R"({{"photos":{},"videos":{},"total":{}}})", photos, videos,
                       photos + videos);
}

// The tree is built once and then only counted, so the rows can share it and run in any order.
TEST(CountMediaInFolder, OnATableOfPaths) {
    AppHarness h;
    test::TempDir t;
    const fs::path root = t / "root";
    fs::create_directories(root / "sub" / "deeper");
    fs::create_directories(root / ".hidden");
    fs::create_directories(root / "empty");
    // The names mix upper and lower case on purpose. The five photos of the whole tree are this
    // file, img_0002.jpeg, JPG, IMG_0004.HEIC and the one in the hidden folder; the one video is
    // MVI_0003.MOV.
    write_file(root / "IMG_0001.JPG", "x");
    write_file(root / "img_0002.jpeg", "x");
    write_file(root / "notes.txt", "x");
    write_file(root / "JPG", "x");  // no extension: the whole name is taken as one
    write_file(root / "sub" / "MVI_0003.MOV", "x");
    write_file(root / "sub" / "deeper" / "IMG_0004.HEIC", "x");
    write_file(root / ".hidden" / "shot.PNG", "x");
    write_file(root / "caf\xE9.jpg", "x");  // not valid UTF-8: skipped
    // Links are neither followed nor counted, wherever they point.
    fs::create_directories(t / "outside");
    // If the linked folder were followed, these two would turn the expected 5 and 1 into 6 and 2.
    write_file(t / "outside" / "a.jpg", "x");
    write_file(t / "outside" / "b.mp4", "x");
    fs::create_directory_symlink(t / "outside", root / "linked-folder");
    fs::create_symlink(t / "outside" / "a.jpg", root / "linked-photo.jpg");
    // A loop back to the top: the walk still ends.
    fs::create_directory_symlink(root, root / "sub" / "loop");
    // This link lies outside root, so it adds nothing to the tree. It serves as the start folder
    // in a row below, where a link is followed, unlike the links met during the walk.
    fs::create_directory_symlink(root, t / "link-to-root");

    struct Case {
        const char* name;
        std::string path;
        test::Answer answer;
    } cases[] = {
        {"a file", (root / "IMG_0001.JPG").string(),
         err("not a directory: " + (root / "IMG_0001.JPG").string())},
        {"a missing path", (t / "missing").string(),
         err("not a directory: " + (t / "missing").string())},
        {"the empty text", "", err("not a directory: ")},
        {"an empty folder", (root / "empty").string(), ok(counts(0, 0))},
        {"the tree", root.string(), ok(counts(5, 1))},
        {"the tree with a separator at the end", root.string() + "/", ok(counts(5, 1))},
        {"a link to the tree, given as the folder", (t / "link-to-root").string(),
         ok(counts(5, 1))},
        {"a sub-folder", (root / "sub").string(), ok(counts(1, 1))},
    };
    // The rows share one command, so the name is what tells a failing row from the others.
    for (const auto& c : cases)
        EXPECT_EQ(h.call("count_media_in_folder", {{"path", c.path}}), c.answer) << c.name;

    EXPECT_EQ(h.call("count_media_in_folder", {{"path", 1}}),
              err("invalid args `path` for command `count_media_in_folder`: invalid type: "
                  "integer `1`, expected a string"));
}

// A mount made for one test, undone when it goes away.
class Mount {
  public:
    // The target is remembered only after a successful mount. On failure errno still holds the
    // reason, which the caller prints right after asking ok().
    Mount(const char* source, const fs::path& target, const char* type, unsigned long flags) {
        ok_ = ::mount(source, target.c_str(), type, flags, nullptr) == 0;
        if (ok_) target_ = target;
    }
    // MNT_DETACH takes the mount out of the tree even while something still uses it. Mounts
    // declared after the temporary directory are undone before that directory is destroyed.
    ~Mount() {
        if (ok_) ::umount2(target_.c_str(), MNT_DETACH);
    }
    // A copy would unmount the same target a second time.
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    bool ok() const { return ok_; }

  private:
    bool ok_ = false;
    fs::path target_;
};

// Mounting needs privileges on Linux; without them the assertions below fail the test, they do not
// skip it.
TEST(CountMediaInFolder, AFolderMountedAgainInsideTheTreeAndAnotherFileSystemAreNotEntered) {
    test::TempDir t;
    const fs::path root = t / "root";
    fs::create_directories(root / "a" / "loop");
    fs::create_directories(root / "card");
    write_file(root / "a" / "p.jpg", "x");
    // The same folder again below itself: same device, same inode, no link.
    Mount loop(root.c_str(), root / "a" / "loop", nullptr, MS_BIND);
    ASSERT_TRUE(loop.ok()) << "bind mount: " << strerror(errno);
    Mount card("tmpfs", root / "card", "tmpfs", 0);
    ASSERT_TRUE(card.ok()) << "tmpfs mount: " << strerror(errno);
    // This has to come after the mount: written earlier, the file would lie hidden beneath the
    // tmpfs.
    write_file(root / "card" / "on-another-file-system.jpg", "x");
    // Proves that the bind mount really shows root again, so that p.jpg is reachable by two paths.
    // Without this check a count of 1 could also come from an empty loop folder.
    ASSERT_TRUE(fs::exists(root / "a" / "loop" / "a" / "p.jpg"));

    auto counted = count_media_in_folder(root.string());
    ASSERT_TRUE(counted) << counted.error();
    // Entering the loop would count p.jpg twice, and entering the card would add its photo.
    EXPECT_EQ(counted->photos, 1u);
    EXPECT_EQ(counted->total, 1u);
    // Counting the other file system itself is fine.
    EXPECT_EQ(count_media_in_folder((root / "card").string())->photos, 1u);
}

TEST(OpenFolder, AFileIsNotADirectoryAndNothingIsLaunched) {
    AppHarness h;
    write_file(h.dir / "photo.jpg", "x");
    // All three elements are std::string, since a braced list in a range-for needs one common
    // type.
    for (const std::string& path :
         {(h.dir / "photo.jpg").string(), (h.dir / "missing").string(), std::string()}) {
        EXPECT_EQ(h.call("open_folder", {{"path", path}}), err("not a directory: " + path));
    }
    EXPECT_TRUE(h.launcher->opened().empty());
}

// The name starts with a dash and contains a space. The launcher must receive exactly one path,
// neither split nor read as options.
TEST(OpenFolder, AFolderNamedLikeAnOptionReachesTheLauncherAsAPath) {
    AppHarness h;
    const fs::path folder = h.dir / "-rf --help";
    fs::create_directory(folder);
    EXPECT_EQ(h.call("open_folder", {{"path", folder.string()}}), ok("null"));
    EXPECT_EQ(h.launcher->opened(), std::vector<fs::path>{folder});
}

TEST(OpenFolder, ALaunchThatCannotStartAnswersTheSystemsText) {
    AppHarness h;
    // The folder exists, so the directory check passes and the failure comes from the launch. The
    // answer carries the scripted text behind an "explorer.exe: " prefix.
    h.launcher->fail_with("No application is registered as handling this file");
    EXPECT_EQ(h.call("open_folder", {{"path", h.dir.path().string()}}),
              err("explorer.exe: No application is registered as handling this file"));
    EXPECT_EQ(h.call("open_folder"),
              err("invalid args `path` for command `open_folder`: command open_folder missing "
                  "required key path"));
}

}  // namespace
}  // namespace kv
