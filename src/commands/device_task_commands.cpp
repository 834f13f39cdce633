// `pair_device`, `download_file` and the two Apple driver commands: thin
// tasks around one blocking device or driver operation each.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "commands/claims.h"
#include "commands/dispatch.h"
#include "commands/error_text.h"
#include "commands/records.h"
#include "commands/respond.h"
#include "commands/task_commands.h"
#include "device/drivers/drivers.h"
#include "device/service.h"
#include "ipc/json_reader.h"
#include "lib/log/log.h"
#include "paths/redact.h"

namespace kv {
namespace {

constexpr const char* kTarget = "kestrovan_lib::commands";

// The device error of a job that did not complete.
std::string join_text(std::string_view what, const rt::JoinError& e) {
    return device_error_text(DeviceError::ffi(fmt::format("{} join: {}", what, e.text)));
}

// An optional argument: absent and null are both "not given".
Expected<std::optional<std::uint64_t>, std::string> read_optional_u64_arg(
    const std::optional<nlohmann::json>& args, std::string_view command, std::string_view key) {
    if (args && args->is_object() && !args->contains(std::string(key)))
        return std::optional<std::uint64_t>{};
    return ipc::read_arg(args, command, key, [](const nlohmann::json& v) {
        return ipc::read_optional<std::uint64_t>(
            v, [](const nlohmann::json& x) { return ipc::read_u64(x); });
    });
}

}  // namespace

std::uint64_t effective_driver_wait_limit(std::optional<std::uint64_t> timeout_secs) {
    if (!timeout_secs) return kDefaultDriverWaitSecs;
    return std::min(*timeout_secs, kMaxDriverWaitSecs);
}

rt::Task<void> pair_device(std::shared_ptr<AppState> state, shell::Request request) {
    auto udid = ipc::read_arg(request.args, request.command, "udid", ipc::read_path_or_id);
    if (!udid) {
        respond_err(request, udid.error());
        co_return;
    }
    log::debug(kTarget, "pair_device IPC invoked", {log::f("udid", *udid)});
    claim_on_receipt(state, request);
    auto claim = std::dynamic_pointer_cast<DeviceClaim>(request.claim);
    const std::stop_token cancel = claim ? claim->token() : std::stop_token{};
    if (cancel.stop_requested()) {
        // Cancelled while it waited for its turn: the device is not asked.
        respond_ok(request, to_json(PairOutcome::Cancelled));
        co_return;
    }
    // Named: see `Runtime::spawn_blocking`.
    auto work = [service = state->device_service, id = *udid, cancel] {
        return service->pair_device(id, cancel);
    };
    auto joined = co_await state->runtime->spawn_blocking(std::move(work));
    if (!joined) {
        respond_err(request, join_text("pair_device", joined.error()));
        co_return;
    }
    if (!*joined) {
        respond_err(request, device_error_text(joined->error()));
        co_return;
    }
    respond_ok(request, to_json(**joined));
}

rt::Task<void> download_file(std::shared_ptr<AppState> state, shell::Request request) {
    auto udid = ipc::read_arg(request.args, request.command, "udid", ipc::read_path_or_id);
    if (!udid) {
        respond_err(request, udid.error());
        co_return;
    }
    auto remote = ipc::read_arg(request.args, request.command, "remotePath", ipc::read_path_or_id);
    if (!remote) {
        respond_err(request, remote.error());
        co_return;
    }
    auto local = ipc::read_arg(request.args, request.command, "localPath", ipc::read_path_or_id);
    if (!local) {
        respond_err(request, local.error());
        co_return;
    }
    log::debug(
        kTarget, "download_file IPC invoked",
        {log::f("udid", *udid), log::f("remote", *remote), log::f("local", redact_path(*local))});
    claim_on_receipt(state, request);
    auto claim = std::dynamic_pointer_cast<DownloadClaim>(request.claim);
    const std::stop_token cancel = claim ? claim->token() : std::stop_token{};
    if (cancel.stop_requested()) {
        // Cancelled while it waited for its turn: nothing is written.
        respond_err(request, device_error_text(DeviceError::cancelled()));
        co_return;
    }
    // The job works on its own copies; the answer echoes the texts as sent.
    auto work = [service = state->device_service, id = *udid, remote_path = *remote,
                 target = std::filesystem::path(*local), cancel] {
        return service->download_file_device(id, remote_path, target, cancel);
    };
    auto joined = co_await state->runtime->spawn_blocking(std::move(work));
    if (!joined) {
        respond_err(request, join_text("download_file", joined.error()));
        co_return;
    }
    if (!*joined) {
        respond_err(request, device_error_text(joined->error()));
        co_return;
    }
    respond_ok(request, to_json(DownloadResult{*udid, *remote, *local, **joined}));
}

rt::Task<void> install_apple_drivers_cmd(std::shared_ptr<AppState> state, shell::Request request) {
    log::debug(kTarget, "install_apple_drivers IPC invoked");
    if (state->driver_install_running.exchange(true)) {
        log::warn(kTarget, "install_apple_drivers: an installation is already running");
        respond_err(request,
                    device_error_text(DeviceError::ffi(std::string(kDriverInstallRunningText))));
        co_return;
    }
    // Released before the answer goes out, so a caller that has heard it can
    // start the next attempt at once; the destructor covers a task that is
    // destroyed without being resumed.
    struct ReleaseInstall {
        AppState& state;
        void now() { state.driver_install_running.store(false); }
        ~ReleaseInstall() { now(); }
    } release{*state};
    auto work = [env = state->drivers] { return install_apple_drivers(env); };
    auto joined = co_await state->runtime->spawn_blocking(std::move(work));
    release.now();
    if (!joined) {
        respond_err(request, join_text("install_apple_drivers", joined.error()));
        co_return;
    }
    respond_ok(request, OJson(*joined));
}

rt::Task<void> wait_for_apple_drivers_cmd(std::shared_ptr<AppState> state, shell::Request request) {
    auto timeout = read_optional_u64_arg(request.args, request.command, "timeoutSecs");
    if (!timeout) {
        respond_err(request, timeout.error());
        co_return;
    }
    const std::uint64_t limit = effective_driver_wait_limit(*timeout);
    log::debug(kTarget, "wait_for_apple_drivers IPC invoked",
               {log::f("timeout_secs", static_cast<std::int64_t>(limit))});
    auto work = [env = state->drivers, limit] {
        // Nobody else holds the token: the wait ends when the package shows
        // up or the limit has passed.
        std::stop_source never_fired;
        return wait_for_apple_drivers(std::chrono::seconds(limit), never_fired.get_token(), env);
    };
    auto joined = co_await state->runtime->spawn_blocking(std::move(work));
    if (!joined) {
        respond_err(request, join_text("wait_for_apple_drivers", joined.error()));
        co_return;
    }
    if (!*joined) {
        respond_err(request, device_error_text(joined->error()));
        co_return;
    }
    respond_ok(request, OJson(**joined));
}

}  // namespace kv
