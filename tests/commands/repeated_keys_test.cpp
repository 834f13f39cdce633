// A key given twice in `prefs_set`'s prefs or in `start_transfer`'s args, as
// the command channel reads them from text, answers the reader's "duplicate
// field" text and runs nothing.
#include <gtest/gtest.h>

#include "commands/task_harness.h"
#include "ipc/json_text.h"

namespace kv {
namespace {

using test::answered_err;
using test::LogCapture;
using test::TaskHarness;

// The arguments have to come from text, because a JSON object built in C++ keeps one value for a
// key and the repetition would be lost before the command saw it.
TEST(RepeatedKeys, ARepeatedRecordKeyAnswersDuplicateFieldAndRunsNothing) {
    TaskHarness h;
    const auto base = h.dir.path();
    // Sends the data folder into the temporary directory and reports other variables as unset. A
    // save that went through would thus create Kestrovan/prefs.json under base, the path checked
    // at the end.
    h.state->data_dir_env.get = [base](const char* name) -> std::optional<std::string> {
        if (std::string(name) == "XDG_DATA_HOME") return base.string();
        return std::nullopt;
    };
    h.discover();
    // The first case has another key between the two, so it is not only neighbours that are
    // noticed. The values differ in each case, and neither the first nor the last one wins.
    struct Case {
        const char* command;
        std::string args_text;
        std::string answer;
    } cases[] = {
        {"prefs_set", R"({"prefs":{"smartCopy":true,"language":"de","smartCopy":false}})",
         "invalid args `prefs` for command `prefs_set`: duplicate field `smartCopy`"},
        {"start_transfer",
         R"({"args":{"udid":"vol:CARD","destinationRoot":")" + h.dest.string() +
             R"(","destinationStyle":"flat","destinationStyle":"dateFolders"}})",
         "invalid args `args` for command `start_transfer`: duplicate field `destinationStyle`"},
        {"build_transfer_plan", R"({"request":{"deviceId":"vol:CARD","limit":1,"limit":2}})",
         "invalid args `request` for command `build_transfer_plan`: duplicate field `limit`"},
    };
    LogCapture logs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto args = ipc::parse_json(c.args_text);
        // Parsing itself must succeed: the refusal is the command's answer, with the argument and
        // the field named in it.
        ASSERT_TRUE(args) << args.error();
        EXPECT_EQ(h.call(c.command, *args), answered_err(c.answer));
    }
    // The entry line is logged only once the arguments are accepted, so none of the three commands
    // may have written one.
    for (const auto& e : logs.events())
        EXPECT_EQ(e.message.find("IPC invoked"), std::string::npos) << e.message;
    EXPECT_FALSE(std::filesystem::exists(base / "Kestrovan" / "prefs.json"));
    EXPECT_TRUE(std::filesystem::is_empty(h.dest));
    EXPECT_EQ(h.backend->counts().stream_transfer, 0u);
}

}  // namespace
}  // namespace kv
