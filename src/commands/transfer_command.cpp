// `start_transfer` and its progress callback.
#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "commands/claims.h"
#include "commands/destination.h"
#include "commands/dispatch.h"
#include "commands/error_text.h"
#include "commands/records.h"
#include "commands/respond.h"
#include "commands/task_commands.h"
#include "ipc/args.h"
#include "ipc/json_reader.h"
#include "lib/log/log.h"
#include "paths/redact.h"

namespace kv {
namespace {

constexpr const char* kTarget = "kestrovan_lib::commands";

}  // namespace

void emit_transfer_progress(shell::AppHandle& app, const TransferProgress& progress) {
    auto sent = app.emit("transfer-progress", dump_json(to_json(progress)));
    if (!sent)
        log::warn(kTarget, "failed to emit transfer-progress", {log::f("error", sent.error())});
}

rt::Task<void> start_transfer(std::shared_ptr<AppState> state, shell::Request request,
                              TransferJob job) {
    auto args = ipc::read_arg(request.args, request.command, "args", ipc::read_start_transfer_args);
    if (!args) {
        respond_err(request, args.error());
        co_return;
    }
    log::debug(kTarget, "start_transfer IPC invoked",
               {log::f("udid", args->udid), log::f("dest", redact_path(args->destination_root))});
    // Refused before the slot is touched: a start that cannot run does not
    // stop the transfer that runs. A root that is not there is refused here
    // too, before the device is asked anything (its claim was already made
    // when the request arrived: that look-up is not done on the window's
    // thread).
    if (auto dest = check_destination_usable(args->destination_root); !dest) {
        respond_err(request, app_error_text(dest.error()));
        co_return;
    }

    // The plan, the retry settings and the delete flag change nothing: the
    // whole device is walked, a failed file is not tried again and nothing is
    // deleted on the device.
    TransferOptions options = make_transfer_options(
        args->udid, args->destination_root,
        args->destination_style == OrganizationStyle::DateFolders, args->convert_heic_to_jpeg);

    // The token was claimed, and put in the slot, when the request was
    // received (so a cancellation sent while this start waited in the queue
    // has already fired it).
    auto claim = std::dynamic_pointer_cast<TransferClaim>(request.claim);
    const std::stop_source token = claim ? claim->token : claim_transfer_slot(*state);
    // Only the owner empties the slot: the token there has this transfer's
    // fired state unless a newer transfer has put its live token in meanwhile.
    auto release_slot = [&] {
        std::lock_guard g(state->current_transfer_token_mutex);
        if (state->current_transfer_token &&
            state->current_transfer_token->stop_requested() == token.stop_requested())
            state->current_transfer_token.reset();
    };
    if (token.stop_requested()) {
        // Cancelled (or displaced) before it ran: nothing is listed or copied.
        release_slot();
        respond_err(request, app_error_text(AppError::from_device(DeviceError::cancelled())));
        co_return;
    }

    TransferProgressFn progress = [app = request.app](const TransferProgress& p) {
        if (app) emit_transfer_progress(*app, p);
    };

    // Counted as running until the job has returned, its run and private
    // folder gone.
    std::shared_ptr<RunningJobs::Hold> running = state->running_transfers.shared_hold();
    // Named: see `Runtime::spawn_blocking`.
    auto work = [job = std::move(job), id = args->udid, options = std::move(options),
                 service = state->device_service, db = state->database,
                 progress = std::move(progress), cancel = token.get_token(), running]() mutable {
        RunningJobs::Hold ends_here = std::move(*running);
        return job(id, std::move(options), *service, std::move(db), std::move(progress),
                   std::move(cancel));
    };
    auto joined = co_await state->runtime->spawn_blocking(std::move(work));

    if (!joined) {
        // The job did not complete: its token stays in the slot until the
        // next start replaces it.
        respond_err(request, app_error_text(AppError::config(
                                 fmt::format("start_transfer join: {}", joined.error().text))));
        co_return;
    }
    release_slot();
    if (!*joined) {
        respond_err(request, app_error_text(joined->error()));
        co_return;
    }
    respond_ok(request, to_json(**joined));
}

}  // namespace kv
