// Apple's USB device service (the `usbmuxd` package on Linux): whether it is
// installed, installing it, and waiting for it to appear after an install.
//
// Every operation blocks the calling thread and keeps no state; the wait's
// cancellation token may be fired from another thread and is noticed within
// one 100 ms sleep slice. Log target "kestrovan_lib::device::drivers".
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/expected.h"
#include "device/model/device_error.h"
#include "platform/pkgstatus/package_status.h"
#include "platform/process/process_runner.h"

namespace kv {

enum class DriverStatus { Installed, NotInstalled, Inconclusive };

enum class DriverInstallOutcome { WingetSucceeded, StoreFallbackOpened, Failed };

// JSON words: "installed", "notInstalled", "inconclusive".
std::string_view serialize_driver_status(DriverStatus s);
// JSON words: "wingetSucceeded", "storeFallbackOpened", "failed".
std::string_view serialize_driver_install_outcome(DriverInstallOutcome o);
// Debug names: "Installed", "NotInstalled", "Inconclusive".
std::string_view fmt_driver_status_debug(DriverStatus s);

// JSON form: one JSON string holding the word.
template <class BasicJson>
void to_json(BasicJson& j, DriverStatus s) {
    j = std::string(serialize_driver_status(s));
}
template <class BasicJson>
void to_json(BasicJson& j, DriverInstallOutcome o) {
    j = std::string(serialize_driver_install_outcome(o));
}

inline constexpr const char* kDriverPackage = "usbmuxd";
inline constexpr const char* kDriverExecutable = "usbmuxd";
// The package manager, through the desktop's authorisation prompt.
inline const std::vector<std::string> kDriverInstallCommand = {"pkexec", "apt-get", "install", "-y",
                                                               "usbmuxd"};
// The software centre's page of the package.
inline const std::vector<std::string> kDriverStoreCommand = {
    "xdg-open", "appstream://org.libimobiledevice.usbmuxd"};

// The pause between two probes of the wait and its largest sleep slice.
inline constexpr Millis kDriverWaitPeriod{2000};
inline constexpr Millis kDriverWaitSlice{100};

// What the driver operations run on; tests replace every member.
struct DriverEnvironment {
    std::shared_ptr<pkgstatus::PackageStatus> packages;
    std::shared_ptr<process::ProcessRunner> runner;
    std::shared_ptr<Clock> clock;
    std::shared_ptr<Sleeper> sleeper;
};

// The dpkg status file, posix_spawnp, the system clock and sleeper.
DriverEnvironment system_driver_environment();

// Installed, not installed (absent, or removed with only its configuration
// left) or inconclusive (mid-way through an install or removal); an
// unreadable package database is `DeviceError::Registry` with its text.
Expected<DriverStatus, DeviceError> probe_apple_drivers(
    const DriverEnvironment& env = system_driver_environment());

// Runs the package manager; when it exits non-zero or cannot be started,
// opens the software centre's page instead. The page counts as opened only
// when the opener exits with status 0; otherwise the outcome is `Failed`.
// Never an error.
DriverInstallOutcome install_apple_drivers(
    const DriverEnvironment& env = system_driver_environment());

// Probes every 2 seconds until the package is installed or `timeout` has
// passed since the start, then answers the last probe's status. A fired
// `stop` ends the wait with a fresh probe's status (never a cancellation
// error). A probe's error ends the wait with that error.
Expected<DriverStatus, DeviceError> wait_for_apple_drivers(
    std::chrono::seconds timeout, std::stop_token stop,
    const DriverEnvironment& env = system_driver_environment());

}  // namespace kv
