// The one shared state of the process, handed to every command: the
// catalogue, the device service and the slot of the running transfer's
// cancellation token, plus the injectable services the commands reach the
// system through (so tests run every command in-process).
//
// Ownership: built once at start-up, shared by `shared_ptr`, never replaced.
// Threads: `database` and `device_service` guard themselves; the token slot
// has its own mutex, held only to read, fire or replace the token; the
// driver-install flag is atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "commands/claims.h"
#include "commands/running_jobs.h"
#include "core/clock.h"
#include "device/drivers/drivers.h"
#include "paths/data_dir.h"
#include "platform/launcher/launcher.h"

namespace kv {

class Database;
class DeviceService;
namespace rt {
class Runtime;
}

// How often the device poll loop runs a discovery.
inline constexpr std::chrono::milliseconds kDevicePollPeriod{2000};

struct AppState {
    std::shared_ptr<Database> database;
    std::shared_ptr<DeviceService> device_service;

    std::mutex current_transfer_token_mutex;
    std::optional<std::stop_source> current_transfer_token;
    // Transfer jobs not yet ended; the exit waits for them.
    RunningJobs running_transfers;

    // The tokens of listings (`scan_device`, `preview_transfer`; fired by
    // `cancel_scan`), pairings (`cancel_pair`) and single-file downloads
    // (`cancel_download`), claimed when their request is received.
    ClaimTable<std::string> scan_claims;
    ClaimTable<std::string> pair_claims;
    ClaimTable<DownloadKey> download_claims;

    // The run time that task commands and the poll loop run on.
    std::shared_ptr<rt::Runtime> runtime;
    // Where `app_data_dir` reads its inputs (tests point it at a temporary
    // folder).
    DataDirEnvironment data_dir_env = system_data_dir_environment();
    std::shared_ptr<Clock> clock = system_clock();
    std::shared_ptr<Sleeper> sleeper = system_sleeper();
    // The pace of the device poll loop (tests shorten it).
    std::chrono::milliseconds device_poll_period = kDevicePollPeriod;
    // Opens a folder in the desktop's file manager (`open_folder`).
    std::shared_ptr<launcher::FolderLauncher> folder_launcher =
        launcher::default_folder_launcher();
    // Where the Apple driver commands look for and install the package.
    DriverEnvironment drivers = system_driver_environment();
    // Set while `install_apple_drivers_cmd` runs an installation: a second
    // call meanwhile is refused rather than starting a second package
    // manager beside the first.
    std::atomic<bool> driver_install_running{false};
};

}  // namespace kv
