#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "lib/headless_child.h"
#include "lib/process_support.h"
#include "support/support.h"

namespace kv::test {
namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> env_for(const TempDir& dir,
                                           std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env{{"XDG_DATA_HOME", dir.path().string()},
                                           {"HOME", dir.path().string()},
                                           {"NO_COLOR", "1"},
                                           {"PATH", "/usr/bin:/bin"}};
    for (auto& [k, v] : extra) env[k] = v;
    return env;
}

std::string todays_log(const fs::path& data) {
    for (auto& e : fs::directory_iterator(data / "logs"))
        if (e.path().filename().string().rfind("kestrovan.log.", 0) == 0)
            return read_file(e.path());
    return {};
}

TEST(StartupProcess, AFirstStartCreatesTheDataFolderTheCatalogueAndTodaysLog) {
    TempDir dir;
    auto r = run_process(KV_KESTROVAN_BIN, {}, env_for(dir));
    const fs::path data = dir.path() / "Kestrovan";
    EXPECT_TRUE(fs::is_directory(data / "logs"));
    EXPECT_TRUE(fs::is_regular_file(data / "kestrovan.db"));
    std::string log = todays_log(data);
    ASSERT_FALSE(log.empty());
    auto first_line = log.substr(0, log.find('\n'));
    EXPECT_NE(first_line.find(" INFO kestrovan_lib: kestrovan starting version=0.4.1"),
              std::string::npos)
        << first_line;
    EXPECT_NE(log.find("database opened path=…/kestrovan.db"), std::string::npos);
    EXPECT_NE(log.find("device service initialised backend=composite"), std::string::npos);
    // Without a display the window cannot open: a failed shell start, after
    // the log has been written out.
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("cannot open the display"), std::string::npos) << r.err;
    EXPECT_NE(log.find("the display could not be opened"), std::string::npos);
}

// libheif and the codecs behind it are opened at the first conversion: a
// start that converts nothing does not pay for loading them.
TEST(StartupProcess, TheProgramLoadsLibheifOnlyWhenItConvertsAPicture) {
    auto r = run_process("/usr/bin/readelf", {"-d", KV_KESTROVAN_BIN}, {});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("(NEEDED)"), std::string::npos);
    EXPECT_EQ(r.out.find("libheif"), std::string::npos) << r.out;
}

TEST(StartupProcess, ACatalogueFromANewerProgramEndsWithStatusOneAndTheDebugFormOfTheError) {
    TempDir dir;
    const fs::path data = dir.path() / "Kestrovan";
    fs::create_directories(data);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data / "kestrovan.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(x); PRAGMA user_version=99;",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
    auto before = read_file(data / "kestrovan.db");
    auto r = run_process(KV_KESTROVAN_BIN, {}, env_for(dir));
    EXPECT_EQ(r.exit_status, 1);
    std::string log = todays_log(data);
    EXPECT_NE(
        log.find(
            "ERROR kestrovan_lib: failed to open database err=UnsupportedDowngrade { found: 99, "
            "expected: 6 } path=…/kestrovan.db"),
        std::string::npos)
        << log;
    EXPECT_EQ(read_file(data / "kestrovan.db"), before);
}

TEST(StartupProcess, APlainFileWhereTheLogFolderGoesIsAFatalStartUpError) {
    TempDir dir;
    write_file(dir.path() / "Kestrovan" / "logs", "not a folder");
    auto r = run_process(KV_KESTROVAN_BIN, {}, env_for(dir));
    EXPECT_EQ(r.exit_status, 101);
    EXPECT_NE(r.err.find("failed to initialise logging"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir.path() / "Kestrovan" / "kestrovan.db"));
}

TEST(StartupProcess, AnInvalidFilterFallsBackToInfo) {
    TempDir dir;
    auto r = run_process(KV_HEADLESS_BIN, {"--no-poll"},
                         env_for(dir, {{"KESTROVAN_LOG", "debug,??bad=="}}),
                         R"({"id":1,"cmd":"cancel_transfer"})"
                         "\n");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::string log = todays_log(dir.path() / "Kestrovan");
    EXPECT_NE(log.find("kestrovan starting"), std::string::npos);
    EXPECT_EQ(log.find("DEBUG"), std::string::npos) << log;

    TempDir dir2;
    auto r2 =
        run_process(KV_HEADLESS_BIN, {"--no-poll"}, env_for(dir2, {{"KESTROVAN_LOG", "debug"}}),
                    R"({"id":1,"cmd":"cancel_transfer"})"
                    "\n");
    EXPECT_EQ(r2.exit_status, 0) << r2.err;
    EXPECT_NE(r2.err.find("DEBUG"), std::string::npos);
}

TEST(HeadlessDriver, AnswersEachRequestLineAndRefusesBadArguments) {
    TempDir dir;
    auto r = run_process(KV_HEADLESS_BIN, {"--no-poll"}, env_for(dir),
                         "{\"id\":1,\"cmd\":\"cancel_scan\",\"args\":{\"udid\":7}}\n"
                         "{\"id\":2,\"cmd\":\"no_such\"}\n"
                         "not json\n"
                         "{\"id\":3,\"cmd\":\"prefs_set\",\"args\":{\"prefs\":"
                         "{\"theme\":\"dark\",\"theme\":\"light\"}}}\n");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::vector<nlohmann::json> lines;
    std::size_t pos = 0;
    while (pos < r.out.size()) {
        auto nl = r.out.find('\n', pos);
        lines.push_back(nlohmann::json::parse(r.out.substr(pos, nl - pos)));
        pos = nl + 1;
    }
    ASSERT_EQ(lines.size(), 4u) << r.out;
    std::map<int, std::string> errs;
    for (auto& l : lines)
        if (l["id"].is_number()) errs[l["id"].get<int>()] = l["err"].get<std::string>();
    EXPECT_EQ(errs[1],
              "invalid args `udid` for command `cancel_scan`: invalid type: integer `7`, expected "
              "a string");
    EXPECT_EQ(errs[2], "command no_such not found");
    EXPECT_EQ(errs[3],
              "invalid args `prefs` for command `prefs_set`: duplicate field `theme`");
    EXPECT_FALSE(fs::exists(dir.path() / "Kestrovan" / "prefs.json"));
}

TEST(HeadlessDriver, ATooDeeplyNestedLineIsAnsweredWithAnErrorAndTheNextLineIsServed) {
    TempDir dir;
    const std::size_t deep = 100000;  // about 195 KiB
    const std::string line1 = "{\"id\":1,\"cmd\":\"prefs_set\",\"args\":{\"prefs\":" +
                              std::string(deep, '[') + std::string(deep, ']') + "}}\n";
    // 129 levels: the line's object, "args" and 127 arrays.
    const std::string line2 = "{\"id\":2,\"cmd\":\"prefs_set\",\"args\":{\"prefs\":" +
                              std::string(127, '[') + std::string(127, ']') + "}}\n";
    // 128 levels under a key prefs_get does not read.
    const std::string line3 = "{\"id\":3,\"cmd\":\"prefs_get\",\"args\":{\"x\":" +
                              std::string(126, '[') + std::string(126, ']') + "}}\n";
    auto r = run_process(KV_HEADLESS_BIN, {"--no-poll"}, env_for(dir),
                         line1 + line2 + line3 + "{\"id\":4,\"cmd\":\"cancel_transfer\"}\n");
    EXPECT_EQ(r.exit_status, 0) << r.err.substr(0, 2000);
    std::map<int, nlohmann::json> answers;
    std::size_t pos = 0;
    while (pos < r.out.size()) {
        auto nl = r.out.find('\n', pos);
        auto l = nlohmann::json::parse(r.out.substr(pos, nl - pos));
        if (l.contains("id")) answers[l["id"].get<int>()] = l;
        pos = nl + 1;
    }
    ASSERT_EQ(answers.size(), 4u) << r.out;
    EXPECT_EQ(answers[1]["err"], "malformed request line: recursion limit exceeded");
    EXPECT_EQ(answers[2]["err"], "malformed request line: recursion limit exceeded");
    EXPECT_TRUE(answers[3].contains("ok")) << answers[3].dump();
    EXPECT_TRUE(answers[4].contains("ok")) << answers[4].dump();
    EXPECT_FALSE(fs::exists(dir.path() / "Kestrovan" / "prefs.json"));
}

}  // namespace
}  // namespace kv::test

namespace kv::test {
namespace {

TEST(SecondLaunch, TheSecondProcessHandsOverAndExitsZeroWhileTheFirstFocusesItsWindow) {
    TempDir dir;
    auto env = env_for(dir, {{"XDG_RUNTIME_DIR", (dir.path() / "run").string()}});
    std::filesystem::create_directories(dir.path() / "run");
    std::filesystem::permissions(dir.path() / "run", std::filesystem::perms::owner_all);
    // Saved preferences that cannot be read: each process that reads them
    // for its window's first colours says so once in the log.
    std::filesystem::create_directories(dir.path() / "Kestrovan");
    write_file(dir.path() / "Kestrovan" / "prefs.json", "{");
    // The first instance stays up until its standard input ends; the second
    // starts while it runs.
    std::promise<ProcessResult> first_done;
    int to_first[2];
    ASSERT_EQ(pipe2(to_first, O_CLOEXEC), 0);
    std::thread first([&] {
        first_done.set_value(run_process_fd(KV_HEADLESS_BIN, {"--no-poll"}, env, to_first[0]));
    });
    // Wait until the first one listens for hand-overs.
    auto has_socket = [&] {
        std::error_code ec;
        for (auto& e : std::filesystem::directory_iterator(dir.path() / "run" / "kestrovan", ec))
            if (e.path().extension() == ".sock") return true;
        return false;
    };
    for (int i = 0; i < 2400 && !has_socket(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!has_socket()) {
        // The thread must be joined before it goes out of scope; the first
        // instance ends with its input.
        close(to_first[1]);
        first.join();
        FAIL() << "the first instance never listened for hand-overs";
    }
    auto second = run_process(KV_HEADLESS_BIN, {"--no-poll"}, env, "");
    EXPECT_EQ(second.exit_status, 0) << second.err;
    // The hand-over is acknowledged after the running instance acted on it.
    close(to_first[1]);
    first.join();
    auto r = first_done.get_future().get();
    EXPECT_EQ(r.exit_status, 0);
    auto restore = r.out.find("{\"window\":\"restore:main\"}");
    auto focus = r.out.find("{\"window\":\"focus:main\"}");
    ASSERT_NE(restore, std::string::npos) << r.out;
    ASSERT_NE(focus, std::string::npos);
    EXPECT_LT(restore, focus);
    std::string log = todays_log(dir.path() / "Kestrovan");
    EXPECT_NE(log.find("second instance launched; focusing main window"), std::string::npos);
    // The second process went through start-up too.
    std::size_t starts = 0;
    for (std::size_t p = log.find("kestrovan starting"); p != std::string::npos;
         p = log.find("kestrovan starting", p + 1))
        ++starts;
    EXPECT_EQ(starts, 2u);
    // Only the process that opens a window reads the saved theme for it; the
    // one that hands over reads nothing it would not use.
    std::size_t prefs_reads = 0;
    for (std::size_t p = log.find("prefs.json: parse failed"); p != std::string::npos;
         p = log.find("prefs.json: parse failed", p + 1))
        ++prefs_reads;
    EXPECT_EQ(prefs_reads, 1u) << log;
}


// The lock is in the data folder: a second process on the same data folder,
// whatever runtime folder or path it reaches it by, never runs beside the
// first. It hands over where it can and otherwise ends, logging why.
TEST(SecondLaunch, ASecondProcessOnTheSameDataFolderNeverRunsBesideTheFirst) {
    struct Case {
        const char* name;
        bool through_link;     // the second names the data folder through a link
        bool first_reachable;  // the first has a private runtime folder
    } cases[] = {
        {"another runtime folder and home", false, true},
        {"the data folder through a link", true, true},
        {"the first cannot be reached", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path base = dir.path() / "base";
        fs::create_directories(base);
        fs::create_directory_symlink(base, dir.path() / "link");
        for (const char* run : {"run1", "run2"}) {
            fs::create_directories(dir.path() / run);
            fs::permissions(dir.path() / run, fs::perms::owner_all);
        }
        if (!c.first_reachable) {
            // A folder for the socket that others could enter is not used.
            fs::create_directories(dir.path() / "run1" / "kestrovan");
            fs::permissions(dir.path() / "run1" / "kestrovan", fs::perms::all);
        }
        auto first_env = env_for(dir, {{"XDG_DATA_HOME", base.string()},
                                       {"XDG_RUNTIME_DIR", (dir.path() / "run1").string()}});
        auto second_env = env_for(
            dir, {{"XDG_DATA_HOME", (c.through_link ? dir.path() / "link" : base).string()},
                  {"XDG_RUNTIME_DIR", (dir.path() / "run2").string()},
                  {"HOME", (dir.path() / "elsewhere").string()}});
        const fs::path data = base / "Kestrovan";

        HeadlessChild first(KV_HEADLESS_BIN, {"--no-poll"}, first_env, dir.path() / "first.err");
        first.send({{"id", 1}, {"cmd", "cancel_transfer"}});
        ASSERT_TRUE(first.answer(1));  // up, and holding the data folder

        auto second = run_process(KV_HEADLESS_BIN, {"--no-poll"}, second_env,
                                  "{\"id\":1,\"cmd\":\"cancel_transfer\"}\n");
        EXPECT_EQ(second.exit_status, 0) << second.err;
        // It served nothing: it never ran as an instance.
        EXPECT_EQ(second.out, "");

        if (c.first_reachable) {
            EXPECT_TRUE(first.read_until([](const nlohmann::json& l) {
                return l.value("window", "") == "focus:main";
            }));
        }
        first.close_input();
        EXPECT_EQ(first.wait(), 0);
        const std::string log = todays_log(data);
        if (c.first_reachable) {
            EXPECT_NE(log.find("second instance launched; focusing main window"),
                      std::string::npos);
        } else {
            EXPECT_NE(log.find("WARN kestrovan_lib: single-instance hand-over unavailable"),
                      std::string::npos)
                << log;
            EXPECT_NE(log.find("WARN kestrovan_lib: another instance holds the data folder "
                               "error=the running instance accepts no hand-over"),
                      std::string::npos)
                << log;
            EXPECT_EQ(log.find("second instance launched"), std::string::npos);
        }
    }
}


// The program as an ordinary user would run it. The tests run as root, whom
// no file mode stops; an ordinary user meets the kernel's own refusals.
constexpr uid_t kUser = 65534;
constexpr const char* kSetpriv = "/usr/bin/setpriv";
const std::vector<std::string> kAsUser{"--reuid=65534", "--regid=65534", "--clear-groups",
                                       KV_HEADLESS_BIN, "--no-poll"};
const std::string kDiscover = "{\"id\":1,\"cmd\":\"discover_devices\"}\n";

// Empty when the program can be run as the ordinary user here: the tests
// must be root to make root's files and hand folders to that user, and the
// user must reach the program.
std::string why_no_ordinary_user() {
    if (::geteuid() != 0) return "making another user's files needs root";
    if (::access(kSetpriv, X_OK) != 0) return "setpriv is missing";
    auto probe = run_process(kSetpriv,
                             {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/test",
                              "-x", KV_HEADLESS_BIN},
                             {});
    if (probe.exit_status != 0) return "the ordinary user cannot reach the program in this tree";
    return {};
}

// A home with a data folder and a runtime folder of the ordinary user's.
// `data_mode` 01777 (owned by root): a shared folder with the sticky bit,
// where the user makes files but may not move root's.
struct UserHome {
    TempDir dir;
    fs::path base = dir.path() / "base";
    fs::path data = base / "Kestrovan";
    std::map<std::string, std::string> env;

    explicit UserHome(bool sticky_root_folder = false) {
        fs::permissions(dir.path(),
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::create_directories(data);
        fs::create_directories(dir.path() / "run");
        for (const auto& p : {base, dir.path() / "run"}) {
            EXPECT_EQ(::chown(p.c_str(), kUser, kUser), 0);
            fs::permissions(p, fs::perms::owner_all);
        }
        if (sticky_root_folder) {
            EXPECT_EQ(::chmod(data.c_str(), 01777), 0);
        } else {
            EXPECT_EQ(::chown(data.c_str(), kUser, kUser), 0);
            fs::permissions(data, fs::perms::owner_all);
        }
        env = env_for(dir, {{"XDG_DATA_HOME", base.string()},
                            {"XDG_RUNTIME_DIR", (dir.path() / "run").string()}});
    }
    // The entries of the data folder whose names begin with `prefix`.
    std::vector<fs::path> named(const std::string& prefix) const {
        std::vector<fs::path> out;
        for (auto& e : fs::directory_iterator(data))
            if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
        return out;
    }
};

// Something other than a lock file of the user's at a guard file's name, as
// it is left behind in real homes; `check` tells whether what was set aside
// is still exactly that, untouched.
struct OddFile {
    const char* name;
    std::function<void(const fs::path& at, const fs::path& elsewhere)> make;
    std::function<bool(const fs::path& aside, const fs::path& elsewhere)> check;
};

const OddFile kOddFiles[] = {
    {"a link to a file elsewhere",
     [](const fs::path& at, const fs::path& elsewhere) {
         write_file(elsewhere / "target", "not a lock\n");
         fs::create_symlink(elsewhere / "target", at);
     },
     [](const fs::path& aside, const fs::path& elsewhere) {
         return fs::is_symlink(aside) && fs::read_symlink(aside) == elsewhere / "target" &&
                read_file(elsewhere / "target") == "not a lock\n";
     }},
    {"a dangling link",
     [](const fs::path& at, const fs::path& elsewhere) {
         fs::create_symlink(elsewhere / "nothing", at);
     },
     [](const fs::path& aside, const fs::path& elsewhere) {
         return fs::is_symlink(aside) && fs::read_symlink(aside) == elsewhere / "nothing" &&
                !fs::exists(elsewhere / "nothing");
     }},
    {"a folder", [](const fs::path& at, const fs::path&) { write_file(at / "kept.jpg", "photo"); },
     [](const fs::path& aside, const fs::path&) {
         return fs::is_directory(fs::symlink_status(aside)) &&
                read_file(aside / "kept.jpg") == "photo";
     }},
    {"a root-owned 0600 file, as a start under sudo leaves it",
     [](const fs::path& at, const fs::path&) {
         write_file(at, "socket /nowhere/instance.sock\n");
         fs::permissions(at, fs::perms::owner_read | fs::perms::owner_write);
     },
     [](const fs::path& aside, const fs::path&) {
         struct stat st {};
         return ::lstat(aside.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
                (st.st_mode & 07777) == 0600 &&
                read_file(aside) == "socket /nowhere/instance.sock\n";
     }},
};

// Three starts of an ordinary user in turn, each asking for the devices:
// only the first runs and answers; the other two hand their launch to it.
void expect_three_starts_make_one_instance(const UserHome& home) {
    HeadlessChild first(kSetpriv, kAsUser, home.env, home.dir.path() / "first.err");
    first.send({{"id", 1}, {"cmd", "discover_devices"}});
    auto answered = first.answer(1);
    ASSERT_TRUE(answered) << read_file(home.dir.path() / "first.err");
    EXPECT_TRUE(answered->contains("ok")) << answered->dump();
    for (int n = 2; n <= 3; ++n) {
        SCOPED_TRACE(n);
        auto later = run_process(kSetpriv, kAsUser, home.env, kDiscover);
        EXPECT_EQ(later.exit_status, 0) << later.err;
        // Fatal: the running instance would then wait for a launch in vain.
        ASSERT_EQ(later.out, "") << "a second instance answered";
        EXPECT_TRUE(first.read_until([](const nlohmann::json& l) {
            return l.value("window", "") == "focus:main";
        })) << "the running instance was not handed the launch";
    }
    first.close_input();
    EXPECT_EQ(first.wait(), 0);
}

TEST(SecondLaunch, AnOddLockOrGateFileIsSetAsideAndThreeStartsStillMakeOneInstance) {
    if (auto why = why_no_ordinary_user(); !why.empty()) GTEST_SKIP() << why;
    for (const char* file : {"instance.lock", "instance.gate"}) {
        for (const auto& odd : kOddFiles) {
            SCOPED_TRACE(std::string(file) + ": " + odd.name);
            UserHome home;
            const fs::path elsewhere = home.dir.path() / "elsewhere";
            fs::create_directories(elsewhere);
            odd.make(home.data / file, elsewhere);

            ASSERT_NO_FATAL_FAILURE(expect_three_starts_make_one_instance(home));

            // Made anew: a regular file of the user's.
            struct stat st {};
            ASSERT_EQ(::lstat((home.data / file).c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, kUser);
            // The odd one set aside once, as it was, and nothing it led to
            // was touched.
            auto aside = home.named(std::string(file) + ".aside-");
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_TRUE(odd.check(aside[0], elsewhere)) << aside[0];
        }
    }
}

// A root-owned gate in a shared folder where the user may not move it: the
// guard holds under the lock alone, and says why the gate is not used.
TEST(SecondLaunch, AGateThatCannotBeSetAsideIsGoneWithoutAndThreeStartsStillMakeOneInstance) {
    if (auto why = why_no_ordinary_user(); !why.empty()) GTEST_SKIP() << why;
    UserHome home(/*sticky_root_folder=*/true);
    write_file(home.data / "instance.gate", "");
    fs::permissions(home.data / "instance.gate", fs::perms::owner_read | fs::perms::owner_write);

    ASSERT_NO_FATAL_FAILURE(expect_three_starts_make_one_instance(home));

    const std::string log = todays_log(home.data);
    EXPECT_NE(log.find("WARN kestrovan_lib: single-instance gate unavailable; going on under the "
                       "lock alone file=…/instance.gate error=it is a file of another user (uid "
                       "0), and it could not be set aside: Operation not permitted"),
              std::string::npos)
        << log;
    EXPECT_TRUE(home.named("instance.gate.aside-").empty());
}

// A root-owned lock in a shared folder where the user may not move it: no
// start runs beside whoever may hold it; each says which file is in the way
// and ends with status 1.
TEST(SecondLaunch, ALockThatCanNeitherBeUsedNorSetAsideEndsEachStartWithStatusOneNamingIt) {
    if (auto why = why_no_ordinary_user(); !why.empty()) GTEST_SKIP() << why;
    UserHome home(/*sticky_root_folder=*/true);
    const fs::path lock = home.data / "instance.lock";
    write_file(lock, "socket /nowhere/instance.sock\n");
    fs::permissions(lock, fs::perms::owner_read | fs::perms::owner_write);
    const std::string why =
        "it is a file of another user (uid 0), and it could not be set aside: Operation not "
        "permitted";
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        auto start = run_process(kSetpriv, kAsUser, home.env, kDiscover);
        EXPECT_EQ(start.exit_status, 1) << start.err;
        EXPECT_EQ(start.out, "") << "a start ran without the guard";
        EXPECT_NE(start.err.find("kestrovan: the single-instance lock \"" + lock.string() +
                                 "\" is in the way: " + why),
                  std::string::npos)
            << start.err;
    }
    const std::string log = todays_log(home.data);
    EXPECT_NE(log.find("ERROR kestrovan_lib: single-instance guard cannot be held; not starting "
                       "what=lock file=…/instance.lock error=" +
                       why),
              std::string::npos)
        << log;
    EXPECT_EQ(read_file(lock), "socket /nowhere/instance.sock\n");
    EXPECT_TRUE(home.named("instance.lock.aside-").empty());
}

// A start under sudo left its lock behind and is still running: an ordinary
// user's start does not move that lock from under it and run beside it, but
// ends with status 1 naming the file; once it has ended, the next start sets
// the file aside and runs.
TEST(SecondLaunch, ARootInstanceStillRunningKeepsItsLockAndTheUsersStartEndsNamingIt) {
    if (auto why = why_no_ordinary_user(); !why.empty()) GTEST_SKIP() << why;
    UserHome home;
    const fs::path lock = home.data / "instance.lock";
    write_file(lock, "socket /nowhere/instance.sock\n");
    fs::permissions(lock, fs::perms::owner_read | fs::perms::owner_write);
    {
        const int running = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);  // root's instance
        ASSERT_GE(running, 0);
        ASSERT_EQ(::flock(running, LOCK_EX), 0);
        auto start = run_process(kSetpriv, kAsUser, home.env, kDiscover);
        ::close(running);
        EXPECT_EQ(start.exit_status, 1) << start.err;
        EXPECT_EQ(start.out, "") << "a start ran beside the running instance";
        EXPECT_NE(start.err.find("kestrovan: the single-instance lock \"" + lock.string() +
                                 "\" is in the way: it is a file of another user (uid 0), held "
                                 "by a running program"),
                  std::string::npos)
            << start.err;
        EXPECT_TRUE(home.named("instance.lock.aside-").empty());
    }
    auto start = run_process(kSetpriv, kAsUser, home.env, kDiscover);
    EXPECT_EQ(start.exit_status, 0) << start.err;
    EXPECT_NE(start.out.find("\"id\":1,\"ok\""), std::string::npos) << start.out;
    EXPECT_EQ(home.named("instance.lock.aside-").size(), 1u);
}
}  // namespace
}  // namespace kv::test
