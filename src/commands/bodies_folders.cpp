// count_media_in_folder and open_folder: the local folders the page names.
#include <fmt/format.h>

#include "commands/app_commands.h"
#include "commands/error_text.h"
#include "commands/media_count.h"
#include "commands/records.h"
#include "commands/respond.h"
#include "ipc/json_reader.h"
#include "lib/log/log.h"
#include "paths/redact.h"

namespace kv {
namespace {

constexpr const char* kTarget = "kestrovan_lib::commands";

void count_media_in_folder_cmd(const std::shared_ptr<AppState>&, const shell::Request& r) {
    auto path = ipc::read_arg(r.args, r.command, "path", ipc::read_path_or_id);
    if (!path) return respond_err(r, path.error());
    log::debug(kTarget, "count_media_in_folder IPC invoked", {log::f("path", redact_path(*path))});
    auto count = count_media_in_folder(*path);
    if (!count) return respond_err(r, text_error_answer(count.error()));
    respond_ok(r, to_json(*count));
}

void open_folder_cmd(const std::shared_ptr<AppState>& s, const shell::Request& r) {
    auto path = ipc::read_arg(r.args, r.command, "path", ipc::read_path_or_id);
    if (!path) return respond_err(r, path.error());
    log::debug(kTarget, "open_folder IPC invoked", {log::f("path", redact_path(*path))});
    if (!is_existing_folder(*path))
        return respond_err(r, text_error_answer(fmt::format("not a directory: {}", *path)));
    // The launcher hands the folder over as one URI, never through a shell,
    // and does not wait for the file manager.
    auto opened = s->folder_launcher->open_folder(*path);
    if (!opened)
        return respond_err(r, text_error_answer(fmt::format("explorer.exe: {}", opened.error())));
    respond_null(r);
}

}  // namespace

void register_folder_commands(CommandTable& t) {
    t.add_inline("count_media_in_folder", count_media_in_folder_cmd);
    t.add_inline("open_folder", open_folder_cmd);
}

}  // namespace kv
