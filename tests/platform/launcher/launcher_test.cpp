#include "platform/launcher/launcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "platform/launcher/fake_launcher.h"
#include "support/support.h"

namespace kv::launcher {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// The desktop's file manager, as GIO finds it, is a script of ours that
// writes its arguments to a file: the test sees exactly what a real file
// manager would receive. GIO reads the XDG folders once per process, so they
// are set before any test runs.
class DesktopEnvironment : public ::testing::Environment {
  public:
    static TempDir& root() {
        static TempDir dir;
        return dir;
    }
    static fs::path received() { return root() / "received"; }
    // The file manager's own "/proc/self/status", written before `received`.
    static fs::path received_status() { return root() / "received.status"; }

    void SetUp() override {
        const fs::path base = root().path();
        fs::create_directories(base / "data" / "applications");
        fs::create_directories(base / "config");
        fs::create_directories(base / "empty");
        const fs::path script = base / "file-manager.sh";
        write_file(script,
                   "#!/bin/sh\n"
                   "out=\"" +
                       received().string() +
                       "\"\n"
                       "cat /proc/self/status > \"$out.status\"\n"
                       "{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > \"$out.part\"\n"
                       "mv \"$out.part\" \"$out\"\n");
        ::chmod(script.c_str(), 0755);
        write_file(base / "data" / "applications" / "kv-test-files.desktop",
                   "[Desktop Entry]\nType=Application\nName=Test files\nExec=" + script.string() +
                       " %u\nMimeType=inode/directory;\n");
        write_file(base / "config" / "mimeapps.list",
                   "[Default Applications]\ninode/directory=kv-test-files.desktop\n");
        ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (base / "empty").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (base / "empty").c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::unsetenv("DISPLAY");
    }
};

const auto* const kDesktop = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

// Waits for the launched script's report; the file appears whole (renamed
// into place). A bound keeps a broken launch from hanging the suite.
std::optional<std::string> wait_for_report(const fs::path& p) {
    for (int i = 0; i < 600; ++i) {
        if (fs::exists(p)) return read_file(p);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

// Every child process of this process, zombies included.
std::string children_of_this_process() {
    std::string all;
    for (const auto& task : fs::directory_iterator("/proc/self/task"))
        all += read_file(task.path() / "children");
    return all;
}

TEST(FolderUri, IsTheAbsoluteFileUriWithUnsafeBytesEncoded) {
    auto uri = folder_uri("/home/mia/-rf Fotos #1 100%");
    ASSERT_TRUE(uri) << uri.error();
    EXPECT_EQ(*uri, "file:///home/mia/-rf%20Fotos%20%231%20100%25");

    auto bytes = folder_uri("/media/caf\xC3\xA9/\xFF");
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, "file:///media/caf%C3%A9/%FF");

    auto relative = folder_uri("-n");
    ASSERT_TRUE(relative) << relative.error();
    EXPECT_EQ(*relative, "file://" + (fs::current_path() / "-n").string());
}

TEST(GioLauncher, AFolderNamedLikeAnOptionReachesTheFileManagerAsOneAbsolutePath) {
    TempDir dir;
    const fs::path folder = dir / "--help -rf";
    fs::create_directory(folder);
    fs::remove(DesktopEnvironment::received());

    auto launched = default_folder_launcher()->open_folder(folder);
    ASSERT_TRUE(launched) << launched.error();
    // Not waited for, and nothing left behind to reap: the file manager is
    // not our child.
    EXPECT_EQ(children_of_this_process(), "");
    auto report = wait_for_report(DesktopEnvironment::received());
    ASSERT_TRUE(report) << "the file manager was not started";
    // One argument, and an absolute one: GIO turns the file:// URI of a local
    // folder back into its path for the file manager, so it starts with "/"
    // and cannot be read as an option.
    EXPECT_EQ(*report, "1\n" + folder.string() + "\n");

    // A relative name is made absolute first.
    fs::remove(DesktopEnvironment::received());
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    fs::create_directory("-v");
    auto relative = default_folder_launcher()->open_folder("-v");
    fs::current_path(before);
    ASSERT_TRUE(relative) << relative.error();
    report = wait_for_report(DesktopEnvironment::received());
    ASSERT_TRUE(report) << "the file manager was not started";
    EXPECT_EQ(*report, "1\n" + (dir / "-v").string() + "\n");
}

TEST(GioLauncher, TheFileManagerStartsWithSigpipeAtItsDefaultThoughTheProgramIgnoresIt) {
    TempDir dir;
    fs::remove(DesktopEnvironment::received());
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &old);
    auto launched = default_folder_launcher()->open_folder(dir.path());
    ::sigaction(SIGPIPE, &old, nullptr);
    ASSERT_TRUE(launched) << launched.error();
    ASSERT_TRUE(wait_for_report(DesktopEnvironment::received())) << "not started";
    // GIO starts it through GLib's spawning, which puts SIGPIPE back to its
    // default in the child; a file manager must not inherit our choice.
    const std::string status = read_file(DesktopEnvironment::received_status());
    const auto at = status.find("\nSigIgn:");
    ASSERT_NE(at, std::string::npos) << status;
    const auto ignored = std::stoull(status.substr(at + 8, 17), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << status.substr(at, 26);
}

TEST(GioLauncher, NoHandlerIsTheSystemsErrorText) {
    // A file type the test desktop has no application for.
    TempDir dir;
    write_file(dir / "x.kvtest-unknown", "x");
    auto launched = default_folder_launcher()->open_folder(dir / "x.kvtest-unknown");
    ASSERT_FALSE(launched);
    EXPECT_FALSE(launched.error().empty());
}

TEST(FakeLauncher, RecordsEachFolderAndCanFail) {
    FakeFolderLauncher fake;
    EXPECT_TRUE(fake.open_folder("/a"));
    fake.fail_with("No such application");
    auto second = fake.open_folder("-b");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "No such application");
    EXPECT_EQ(fake.opened(), (std::vector<fs::path>{"/a", "-b"}));
}

}  // namespace
}  // namespace kv::launcher
