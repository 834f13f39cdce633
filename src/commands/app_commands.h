// The groups of `register_app_commands`, each in its own file.
#pragma once

#include "commands/dispatch.h"

namespace kv {

// prefs_get, prefs_set.
void register_prefs_commands(CommandTable& table);
// count_media_in_folder, open_folder.
void register_folder_commands(CommandTable& table);

}  // namespace kv
