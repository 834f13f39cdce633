#include "lib/startup.h"

#include <fmt/format.h>
#include <pthread.h>
#include <string.h>

#include <cstdio>

#include "assets/asset_table.h"
#include "commands/bodies.h"
#include "commands/dispatch.h"
#include "commands/event_sink.h"
#include "config/app_context.h"
#include "db/database.h"
#include "lib/device_parts.h"
#include "lib/log/log.h"
#include "paths/redact.h"
#include "platform/instance/single_instance.h"
#include "platform/runtime/runtime.h"
#include "prefs/prefs_file.h"

namespace kv {
namespace {

constexpr const char* kTarget = "kestrovan_lib";
constexpr std::size_t kContextStack = 0x800000;

struct ContextThreadResult {
    std::unique_ptr<assets::AssetTable> assets;
    std::optional<AppContext> context;
    std::string panic;
};

void* context_thread_main(void* arg) {
    auto* out = static_cast<ContextThreadResult*>(arg);
    try {
        call_build_app_context(out->context, std::move(out->assets));
    } catch (const std::exception& e) {
        out->panic = e.what();
    } catch (...) {
        out->panic = "unknown panic";
    }
    return nullptr;
}

// Builds the application context on a thread with an 8 MiB stack.
Expected<AppContext, StartupFailure> build_context_on_big_stack(
    std::unique_ptr<assets::AssetTable> table) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    ContextThreadResult result;
    result.assets = std::move(table);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, context_thread_main, &result);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return fail(StartupFailure{
            101, fmt::format("unable to create thread with 8MiB stack: {}", strerror(rc))});
    pthread_setname_np(thread, "app-context");
    pthread_join(thread, nullptr);
    if (!result.context)
        return fail(StartupFailure{
            101, fmt::format("generated application context panicked during creation: {}",
                             result.panic)});
    return std::move(*result.context);
}

// The window is gone. A transfer still running is cancelled (the page asks
// first before a close ends one) and waited for, for a bounded time: as it
// ends it removes its private folder, with the lock file, from the user's
// destination, which an exit before that would leave behind.
void end_running_transfers(AppState& state, std::chrono::milliseconds limit) {
    if (state.running_transfers.running() == 0) return;
    {
        std::lock_guard g(state.current_transfer_token_mutex);
        if (state.current_transfer_token) state.current_transfer_token->request_stop();
    }
    log::info(kTarget, "waiting for the transfer to end before exit");
    if (!state.running_transfers.wait_until_none(limit))
        log::warn(kTarget, "exit while a transfer was still ending",
                  {log::f("waited_ms", limit.count())});
}

}  // namespace

Expected<Started, StartupFailure> startup(StartupOptions options) {
    // 1. Data folder.
    auto data_dir = app_data_dir(options.data_dir_env);
    if (!data_dir) return fail(StartupFailure{101, data_dir.error()});

    // 2-5. Logging (creates the data folder together with "logs").
    if (!options.logging.clock) options.logging.clock = options.clock;
    auto guard = log::init_logging(*data_dir, options.logging);
    if (!guard) return fail(StartupFailure{101, guard.error()});

    // 6.
    log::info(kTarget, "kestrovan starting", {log::f("version", kProductVersion)});

    // 7. The catalogue, its path resolved again.
    auto again = app_data_dir(options.data_dir_env);
    std::filesystem::path db_path = (again ? *again : *data_dir) / "kestrovan.db";
    auto db = open_catalogue(db_path);
    if (!db) {
        // 8. Catalogue failure: the queued lines reach the file before exit.
        log::error(
            kTarget, "failed to open database",
            {log::f("err", db.error().debug()), log::f("path", redact_path(db_path.string()))});
        guard->reset();
        return fail(StartupFailure{1, {}});
    }
    log::info(kTarget, "database opened", {log::f("path", redact_path(db_path.string()))});

    // 9. Device service.
    DeviceServiceParts parts = options.device_parts
                                   ? options.device_parts()
                                   : production_device_parts(program_dir(), options.volume_source);
    if (!parts.clock) parts.clock = options.clock;
    if (!parts.sleeper) parts.sleeper = options.sleeper;
    auto service = new_device_service(std::move(parts));
    log::info(kTarget, "device service initialised",
              {log::f("backend", service->backend()->name())});

    // 10. Shared state.
    auto state = std::make_shared<AppState>();
    state->database = *db;
    state->device_service = service;
    state->runtime = std::make_shared<rt::Runtime>(options.runtime_workers);
    state->data_dir_env = options.data_dir_env;
    state->clock = options.clock;
    state->sleeper = options.sleeper;
    state->device_poll_period = options.device_poll_period;
    return Started{std::move(*guard), *data_dir, state};
}

void setup_app(const std::shared_ptr<AppState>& state, std::shared_ptr<shell::AppHandle> app,
               bool start_poll_loop) {
    state->device_service->set_event_sink(std::make_shared<AppEventSink>(std::move(app)));
    if (start_poll_loop) spawn_device_poll_loop(state);
}

shell::WindowScheme first_window_scheme(const std::filesystem::path& data_dir) {
    // Read once, for the window's first colours only: the page still takes
    // its preferences from `prefs_get`, and nothing here is kept.
    switch (load_prefs(data_dir / kPrefsFileName).theme) {
        case ThemePreference::Light:
            return shell::WindowScheme::Light;
        case ThemePreference::Dark:
            return shell::WindowScheme::Dark;
        case ThemePreference::System:
            break;
    }
    return shell::WindowScheme::System;
}

shell::Builder configure_shell(const std::shared_ptr<AppState>& state, bool start_poll_loop) {
    shell::Builder b;
    b.state.manage(state);
    for (const char* f :
         {"single-instance", "dialog", "fs", "notification", "os", "shell", "updater"})
        b.facility(f);
    // The launch itself is logged by the single-instance guard's callback,
    // also when it arrives before the window exists; here the window is
    // restored, then focused.
    b.on_second_instance = [](std::shared_ptr<shell::AppHandle> app) {
        if (app) app->restore_and_focus("main");
    };
    b.setup = [state, start_poll_loop](std::shared_ptr<shell::AppHandle> app) {
        setup_app(state, std::move(app), start_poll_loop);
    };
    b.handler = [state](shell::Request r) { return ipc_invoke_handler(state, std::move(r)); };
    // On the receiving thread, before a start waits for its turn.
    b.on_received = [state](shell::Request& r) { claim_on_receipt(state, r); };
    return b;
}

int run(shell::Shell& shell, StartupOptions options) {
    bool poll = options.start_poll_loop;
    const bool single = options.single_instance;
    const auto instance_dir = options.instance_dir;
    const auto transfer_exit_wait = options.transfer_exit_wait;
    const auto args = options.args;
    auto page_assets = options.page_assets;
    auto started = startup(std::move(options));
    if (!started) {
        if (!started.error().message.empty())
            std::fprintf(stderr, "kestrovan: %s\n", started.error().message.c_str());
        return started.error().exit_status;
    }
    auto builder = configure_shell(started->state, poll);
    builder.data_dir = started->data_dir;
    auto context =
        build_context_on_big_stack(page_assets ? page_assets() : assets::embedded_asset_table());
    if (!context) {
        started->log_guard.reset();
        std::fprintf(stderr, "kestrovan: %s\n", context.error().message.c_str());
        return context.error().exit_status;
    }
    // The single-instance facility acts when the application is built: a
    // later start hands its launch to the running instance and ends with 0.
    std::unique_ptr<instance::Guard> guard;
    if (single) {
        instance::GuardOptions go;
        go.data_dir = started->data_dir;
        go.runtime_dir = instance_dir;
        go.on_waiting_for_leaving = [] {
            log::info(kTarget, "the running instance is leaving; waiting for it to end");
        };
        go.on_gate_unusable = [](const instance::GuardError& e) {
            log::warn(kTarget, "single-instance gate unavailable; going on under the lock alone",
                      {log::f("file", redact_path(e.file)), log::f("error", e.reason)});
        };
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec);
        auto acquired = instance::acquire(go, instance::Handover{args, cwd.string()});
        if (!acquired) {
            // Without the guard this start could become a second instance on
            // one catalogue: it ends instead, naming what stands in the way.
            const auto& e = acquired.error();
            log::error(kTarget, "single-instance guard cannot be held; not starting",
                       {log::f("what", e.what), log::f("file", redact_path(e.file)),
                        log::f("error", e.reason)});
            started->log_guard.reset();
            std::fprintf(stderr, "kestrovan: %s\n", e.text().c_str());
            return 1;
        } else if (std::holds_alternative<instance::Handover>(*acquired)) {
            started->log_guard.reset();
            return 0;
        } else if (auto* held = std::get_if<instance::HeldElsewhere>(&*acquired)) {
            // Never a second instance on one data folder, even when the
            // running one cannot be reached.
            log::warn(kTarget, "another instance holds the data folder",
                      {log::f("error", held->reason)});
            started->log_guard.reset();
            return 0;
        } else {
            guard = std::move(std::get<std::unique_ptr<instance::Guard>>(*acquired));
            if (!guard->handover_error().empty())
                log::warn(kTarget, "single-instance hand-over unavailable",
                          {log::f("error", guard->handover_error())});
            guard->listen([&shell](const instance::Handover&) {
                log::info(kTarget, "second instance launched; focusing main window");
                // While `run` still waits for the commands in flight the
                // window is already gone: the new start is told this program
                // is leaving, and opens its own window once it has ended.
                if (shell.second_instance()) return true;
                log::info(kTarget, "the window is gone; the new start opens its own");
                return false;
            });
        }
    }
    // Read only by the process that opens the window: a start that hands its
    // launch over, or fails before, has no use for the saved theme.
    builder.first_scheme = first_window_scheme(started->data_dir);
    auto status =
        shell.run(std::move(builder), std::make_shared<const AppContext>(std::move(*context)));
    // The window is gone: a start from here on gets a window of its own once
    // this process has released the data folder, rather than handing its
    // launch to a program that is ending.
    if (guard) guard->leave();
    end_running_transfers(*started->state, transfer_exit_wait);
    guard.reset();
    if (status) {
        started->log_guard.reset();
        return *status;
    }
    started->log_guard.reset();
    std::fprintf(stderr, "error while running kestrovan application: %s\n", status.error().c_str());
    return 1;
}

}  // namespace kv
