#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <nlohmann/json.hpp>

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
    // Without a window the shell cannot start: a failed shell start.
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("desktop window is not part of this build"), std::string::npos);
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
                         "not json\n");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::vector<nlohmann::json> lines;
    std::size_t pos = 0;
    while (pos < r.out.size()) {
        auto nl = r.out.find('\n', pos);
        lines.push_back(nlohmann::json::parse(r.out.substr(pos, nl - pos)));
        pos = nl + 1;
    }
    ASSERT_EQ(lines.size(), 3u) << r.out;
    std::map<int, std::string> errs;
    for (auto& l : lines)
        if (l["id"].is_number()) errs[l["id"].get<int>()] = l["err"].get<std::string>();
    EXPECT_EQ(errs[1],
              "invalid args `udid` for command `cancel_scan`: invalid type: integer `7`, expected "
              "a string");
    EXPECT_EQ(errs[2], "command no_such not found");
}

}  // namespace
}  // namespace kv::test
