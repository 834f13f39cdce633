#include "commands/bodies.h"

namespace kv {

void register_app_commands(CommandTable& t) {
    for (const char* name :
         {"app_info", "db_health", "prefs_get", "prefs_set", "build_transfer_plan",
          "cancel_transfer", "copied_count", "device_resume_info", "list_known_devices",
          "reset_device_data", "reset_all_data", "count_media_in_folder", "open_folder"})
        t.add_inline(name, [](const std::shared_ptr<AppState>&, const shell::Request& r) {
            answer_not_built(r);
        });
}

}  // namespace kv
