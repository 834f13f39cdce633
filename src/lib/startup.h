// Process start-up, in its fixed order: data folder, logging, "kestrovan
// starting", the catalogue, the device service, the shared state, the shell's
// configuration, the application context, and the shell's run step.
//
// Split in two so that tests run everything up to the shell in-process:
// `startup` (steps up to the shared state) and `run` (all of it).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "assets/asset_table.h"
#include "commands/app_state.h"
#include "device/service.h"
#include "lib/log/logger.h"
#include "paths/data_dir.h"
#include "platform/shell/shell.h"
#include "platform/volumes/volume_source.h"

namespace kv {

struct StartupOptions {
    DataDirEnvironment data_dir_env = system_data_dir_environment();
    log::LoggingOptions logging;
    // Builds the device service's members; the default builds the real ones.
    std::function<DeviceServiceParts()> device_parts;
    // With the real members: where the removable volumes come from instead
    // of the system's mounts (the headless driver's folders taken as cards).
    std::shared_ptr<VolumeSource> volume_source;
    // The pace of the device poll loop.
    std::chrono::milliseconds device_poll_period = kDevicePollPeriod;
    std::size_t runtime_workers = 2;
    // Starts the device poll loop from the set-up hook.
    bool start_poll_loop = true;
    std::shared_ptr<Clock> clock = system_clock();
    std::shared_ptr<Sleeper> sleeper = system_sleeper();
    // One instance per data folder (the lock lives in the data folder); a
    // later start hands over and ends with 0, and ends with 0 as well when
    // the running instance cannot be reached. Once the window is gone the
    // instance takes no more hand-overs: a start during its exit (while
    // commands still running or a transfer end) waits for it to end
    // (bounded), then opens its own window.
    bool single_instance = true;
    // Where the hand-over socket lives; empty means the user's runtime
    // folder.
    std::filesystem::path instance_dir;
    std::vector<std::string> args;
    // The page files the window serves; the default is the table compiled
    // into the program.
    std::function<std::unique_ptr<assets::AssetTable>()> page_assets;
    // Once the window is gone, how long the exit waits for a transfer still
    // running (cancelled then) to end and remove its private folder.
    std::chrono::milliseconds transfer_exit_wait{5000};
};

struct Started {
    log::LogGuard log_guard;
    std::filesystem::path data_dir;
    std::shared_ptr<AppState> state;
};

// Why start-up stopped, and the exit status it stops with (1 for the
// catalogue, 101 for a fatal error).
struct StartupFailure {
    int exit_status = 101;
    std::string message;  // written to standard error for a fatal error
};

Expected<Started, StartupFailure> startup(StartupOptions options);

// The shell's configuration: shared state, facilities in order, set-up hook,
// command handler and the receiving hook that claims a start's cancellation
// token when the start arrives.
shell::Builder configure_shell(const std::shared_ptr<AppState>& state, bool start_poll_loop);

// The colour scheme of the theme saved in the data folder's "prefs.json"
// (System when there is none or it cannot be read; loading logs as always).
shell::WindowScheme first_window_scheme(const std::filesystem::path& data_dir);

// The set-up hook: installs the application's event sink in the device
// service and starts the device poll loop.
void setup_app(const std::shared_ptr<AppState>& state, std::shared_ptr<shell::AppHandle> app,
               bool start_poll_loop);

// All of start-up; answers the process's exit status.
int run(shell::Shell& shell, StartupOptions options = {});

}  // namespace kv
