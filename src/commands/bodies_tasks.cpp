#include "commands/bodies.h"

namespace kv {

void register_task_commands(CommandTable& t) {
    for (const char* name :
         {"scan_device", "pair_device", "download_file", "preview_transfer", "start_transfer",
          "install_apple_drivers_cmd", "wait_for_apple_drivers_cmd"})
        t.add_task(name, [](std::shared_ptr<AppState>, shell::Request r) -> rt::Task<void> {
            answer_not_built(r);
            co_return;
        });
}

void spawn_device_poll_loop(const std::shared_ptr<AppState>&) {}

}  // namespace kv
