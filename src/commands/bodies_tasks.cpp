/*
 * Enters the commands that run as tasks into the table, where each receives the shared state and
 * its request by value.
 */
#include "commands/bodies.h"
#include "commands/task_commands.h"
#include "transfer/transfer_job.h"

namespace kv {

void register_task_commands(CommandTable& t) {
    t.add_task("scan_device", scan_device);
    t.add_task("pair_device", pair_device);
    t.add_task("download_file", download_file);
    t.add_task("preview_transfer", preview_transfer);
    // The lambda supplies the job function as third argument, since a task takes only state and
    // request.
    t.add_task("start_transfer", [](std::shared_ptr<AppState> s, shell::Request r) {
        return start_transfer(std::move(s), std::move(r), transfer_blocking_task);
    });
    t.add_task("install_apple_drivers_cmd", install_apple_drivers_cmd);
    t.add_task("wait_for_apple_drivers_cmd", wait_for_apple_drivers_cmd);
}

}  // namespace kv
