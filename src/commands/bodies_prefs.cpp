// prefs_get and prefs_set: the page's preferences, kept in "prefs.json".
#include "commands/app_commands.h"
#include "commands/error_text.h"
#include "commands/records.h"
#include "commands/respond.h"
#include "ipc/json_reader.h"
#include "prefs/prefs_file.h"

namespace kv {
namespace {

void prefs_get_cmd(const std::shared_ptr<AppState>& s, const shell::Request& r) {
    respond_ok(r, to_json(prefs_get(s->data_dir_env)));
}

void prefs_set_cmd(const std::shared_ptr<AppState>& s, const shell::Request& r) {
    // A refused argument is answered before the body runs: nothing is logged
    // or written then.
    auto prefs = ipc::read_arg(r.args, r.command, "prefs", ipc::parse_prefs_argument);
    if (!prefs) return respond_err(r, prefs.error());
    auto saved = prefs_set(s->data_dir_env, *prefs);
    if (!saved) return respond_err(r, text_error_answer(saved.error()));
    respond_null(r);
}

}  // namespace

void register_prefs_commands(CommandTable& t) {
    t.add_inline("prefs_get", prefs_get_cmd);
    t.add_inline("prefs_set", prefs_set_cmd);
}

}  // namespace kv
