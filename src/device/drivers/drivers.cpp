/*
 * Reads the state of one system package and turns it into a three-way answer, starts its
 * installation with a page to fall back on, and polls until it appears. The wait is built on the
 * probe, so both judge the package in the same way; the install neither probes nor waits, and a
 * caller who wants to know that the package arrived runs the wait afterwards. All outside effects
 * go through the environment's package reader, process runner, clock and sleeper, and nothing is
 * kept between calls.
 */
#include "device/drivers/drivers.h"

#include <algorithm>

#include "lib/log/log.h"

namespace kv {
namespace {

constexpr const char* kTarget = "kestrovan_lib::device::drivers";

}  // namespace

std::string_view serialize_driver_status(DriverStatus s) {
    switch (s) {
        case DriverStatus::Installed:
            return "installed";
        case DriverStatus::NotInstalled:
            return "notInstalled";
        case DriverStatus::Inconclusive:
            return "inconclusive";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast. The switch has
    // no default, so a compiler can warn when a new enumerator is not handled here.
    return "inconclusive";
}

std::string_view serialize_driver_install_outcome(DriverInstallOutcome o) {
    switch (o) {
        case DriverInstallOutcome::WingetSucceeded:
            return "wingetSucceeded";
        case DriverInstallOutcome::StoreFallbackOpened:
            return "storeFallbackOpened";
        case DriverInstallOutcome::Failed:
            return "failed";
    }
    return "failed";
}

std::string_view fmt_driver_status_debug(DriverStatus s) {
    switch (s) {
        case DriverStatus::Installed:
            return "Installed";
        case DriverStatus::NotInstalled:
            return "NotInstalled";
        case DriverStatus::Inconclusive:
            return "Inconclusive";
    }
    return "Inconclusive";
}

DriverEnvironment system_driver_environment() {
    DriverEnvironment env;
    env.packages = std::make_shared<pkgstatus::DpkgPackageStatus>();
    env.runner = std::make_shared<process::PosixProcessRunner>();
    env.clock = system_clock();
    env.sleeper = system_sleeper();
    return env;
}

Expected<DriverStatus, DeviceError> probe_apple_drivers(const DriverEnvironment& env) {
    auto state = env.packages->state(kDriverPackage, kDriverExecutable);
    if (!state) return fail(DeviceError::registry(state.error()));
    switch (*state) {
        case pkgstatus::PackageState::Installed:
            return DriverStatus::Installed;
        case pkgstatus::PackageState::NotInstalled:
            return DriverStatus::NotInstalled;
        case pkgstatus::PackageState::Partial:
            return DriverStatus::Inconclusive;
    }
    return DriverStatus::Inconclusive;
}

DriverInstallOutcome install_apple_drivers(const DriverEnvironment& env) {
    log::info(kTarget, "install_apple_drivers: attempting winget install");
    const auto installed = env.runner->run(kDriverInstallCommand);
    // The runner answers an exit code or an error, so success needs both tests. An exit code of 1
    // and a command that never started take the same way to the page and differ only in the logged
    // field.
    if (installed && *installed == 0) {
        log::info(kTarget, "install_apple_drivers: winget succeeded");
        return DriverInstallOutcome::WingetSucceeded;
    }
    if (installed) {
        log::warn(kTarget, "install_apple_drivers: winget exited non-zero, opening Microsoft Store",
                  {log::f("code", *installed)});
    } else {
        log::warn(kTarget, "install_apple_drivers: winget not invokable; opening Microsoft Store",
                  {log::f("error", installed.error())});
    }
    // xdg-open exits non-zero when no handler took the address (no software
    // centre, or one that refused it): then nothing opened, and the page must
    // not tell the user to finish an install there.
    const auto store = env.runner->run(kDriverStoreCommand);
    if (store && *store == 0) return DriverInstallOutcome::StoreFallbackOpened;
    if (store) {
        log::warn(kTarget, "install_apple_drivers: Store fallback also failed",
                  {log::f("code", *store)});
    } else {
        log::warn(kTarget, "install_apple_drivers: Store fallback also failed",
                  {log::f("error", store.error())});
    }
    return DriverInstallOutcome::Failed;
}

Expected<DriverStatus, DeviceError> wait_for_apple_drivers(std::chrono::seconds timeout,
                                                           std::stop_token stop,
                                                           const DriverEnvironment& env) {
    using std::chrono::ceil;
    // The steady clock measures the wait, so setting the system time meanwhile neither shortens
    // nor lengthens it.
    const auto start = env.clock->steady_now();
    log::debug(kTarget, "wait_for_apple_drivers: starting poll",
               {log::f("timeout_secs", static_cast<std::int64_t>(timeout.count()))});
    auto cancelled = [&] {
        log::debug(kTarget, "wait_for_apple_drivers: cancelled");
        return probe_apple_drivers(env);
    };
    // A token fired before the call costs one probe and no sleep.
    if (stop.stop_requested()) return cancelled();
    for (;;) {
        auto status = probe_apple_drivers(env);
        if (!status) return status;
        if (*status == DriverStatus::Installed) {
            log::info(kTarget, "wait_for_apple_drivers: drivers detected");
            return status;
        }
        // Tested after the probe, so a timeout of 0 still probes once. The pause is not cut to the
        // time left: with a 5 s timeout and instant probes, the probes fall at 0, 2, 4 and 6 s,
        // and the wait ends at 6 s.
        if (env.clock->steady_now() - start >= timeout) {
            log::info(kTarget, "wait_for_apple_drivers: timed out, returning current status",
                      {log::f("status", fmt_driver_status_debug(*status))});
            return status;
        }
        const auto deadline = env.clock->steady_now() + kDriverWaitPeriod;
        // The clock is read again on each pass instead of counting slices, so a sleep that returns
        // early does not shorten the pause.
        for (auto now = env.clock->steady_now(); now < deadline; now = env.clock->steady_now()) {
            if (stop.stop_requested()) {
                log::debug(kTarget, "wait_for_apple_drivers: cancelled mid-sleep");
                return probe_apple_drivers(env);
            }
            // With 250 ms left the slices are 100, 100 and 50 ms. Rounding up matters at the end:
            // 0.4 ms left becomes 1 ms, where rounding down would give sleeps of 0 and a busy loop
            // until the deadline.
            env.sleeper->sleep_for(std::min(kDriverWaitSlice, ceil<Millis>(deadline - now)), stop);
        }
        // The inner loop can end by time with a stop fired during its last slice; this test
        // catches that one.
        if (stop.stop_requested()) return cancelled();
    }
}

}  // namespace kv
