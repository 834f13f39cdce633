// The command bodies, registered by name into the dispatcher's table. Each
// group lives in its own file.
#pragma once

#include "commands/dispatch.h"

namespace kv {

// app_info, db_health, prefs_get, prefs_set, build_transfer_plan,
// cancel_transfer, copied_count, device_resume_info, list_known_devices,
// reset_device_data, reset_all_data, count_media_in_folder, open_folder.
void register_app_commands(CommandTable& table);
// discover_devices, enumerate_dcim, device_storage_info,
// check_apple_drivers_cmd, cancel_scan, cancel_pair, cancel_download.
void register_device_commands(CommandTable& table);
// scan_device, pair_device, download_file, preview_transfer, start_transfer,
// install_apple_drivers_cmd, wait_for_apple_drivers_cmd.
void register_task_commands(CommandTable& table);

// Starts the background device poll loop on the run time (detached).
void spawn_device_poll_loop(const std::shared_ptr<AppState>& state);

// The answer of a command whose body is not part of this build yet.
void answer_not_built(const shell::Request& r);

}  // namespace kv
