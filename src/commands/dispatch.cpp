/*
 * Takes a page request from its command name to a running body. The table gives a name either an
 * inline body, run on the calling thread, or a task body, started on the run time. A cancellable
 * start gets a claim with a stop token, on receipt if the shell calls the hook, otherwise just
 * before its task starts. The claim travels inside the request, where the task body picks it up. A
 * standard exception from either kind of body becomes an error answer.
 */
#include "commands/dispatch.h"

#include <fmt/format.h>

#include "commands/bodies.h"
#include "commands/claims.h"
#include "commands/destination.h"
#include "ipc/args.h"
#include "ipc/json_reader.h"
#include "lib/log/log.h"

namespace kv {
namespace {

constexpr const char* kTarget = "kestrovan_lib::commands";

// The member pointer picks the table. Key is deduced from both the table and the key argument, so
// the two types must match exactly.
template <class Key>
std::shared_ptr<shell::RequestClaim> table_claim(const std::shared_ptr<AppState>& state,
                                                 ClaimTable<Key> AppState::*table, Key key) {
    auto claim = std::make_shared<TableClaim<Key>>();
    // The entry keeps the state, and with it the table, alive.
    claim->entry = ClaimTable<Key>::claim(
        std::shared_ptr<ClaimTable<Key>>(state, &(state.get()->*table)), std::move(key));
    return claim;
}

}  // namespace

std::stop_source claim_transfer_slot(AppState& state) {
    std::stop_source token;
    // A newer transfer stops the older one; it does not wait for it.
    std::lock_guard g(state.current_transfer_token_mutex);
    if (state.current_transfer_token) {
        // Stop callbacks run on this thread while the mutex is held, so a callback on a transfer
        // token must not take this mutex.
        state.current_transfer_token->request_stop();
        state.current_transfer_token.reset();
    }
    // Copies of a stop_source share one stop state, so firing the copy in the slot also stops the
    // token handed to the caller.
    state.current_transfer_token = token;
    return token;
}

void claim_on_receipt(const std::shared_ptr<AppState>& state, shell::Request& request) {
    // Keeps the two calls for one request from claiming twice: a second claim for start_transfer
    // would fire its own first token, or that of a newer start received in between.
    if (request.claim) return;
    const std::string& name = request.command;
    if (name == "start_transfer") {
        // A start that will be refused does not stop the transfer that runs.
        auto args =
            ipc::read_arg(request.args, name, "args", ipc::read_start_transfer_args);
        if (!args || !check_destination_root(args->destination_root)) return;
        auto claim = std::make_shared<TransferClaim>();
        claim->token = claim_transfer_slot(*state);
        request.claim = std::move(claim);
        return;
    }
    if (name == "scan_device" || name == "preview_transfer" || name == "pair_device") {
        auto udid = ipc::read_arg(request.args, name, "udid", ipc::read_path_or_id);
        // Unreadable arguments leave the request unclaimed and unanswered here; the task body
        // reads them again and reports the error.
        if (!udid) return;
        // Scans and previews share one table while pairing has its own, so pairing a device does
        // not compete with a scan of the same id.
        request.claim = table_claim(
            state, name == "pair_device" ? &AppState::pair_claims : &AppState::scan_claims,
            std::move(*udid));
        return;
    }
    if (name == "download_file") {
        auto udid = ipc::read_arg(request.args, name, "udid", ipc::read_path_or_id);
        if (!udid) return;
        auto remote = ipc::read_arg(request.args, name, "remotePath", ipc::read_path_or_id);
        if (!remote) return;
        // The key holds the device and the remote path, so downloads of two different files from
        // one device claim separate entries.
        request.claim = table_claim(state, &AppState::download_claims,
                                    DownloadKey{std::move(*udid), std::move(*remote)});
    }
}

void CommandTable::add_inline(std::string name, InlineBody body) {
    // Adding a known name replaces its entry in place, so names stay unique. The other body is set
    // to null because the dispatcher tells the kinds apart by task_body alone.
    for (auto& e : entries_)
        if (e.name == name) {
            e = CommandEntry{std::move(name), std::move(body), nullptr};
            return;
        }
    entries_.push_back(CommandEntry{std::move(name), std::move(body), nullptr});
}

void CommandTable::add_task(std::string name, TaskBody body) {
    for (auto& e : entries_)
        if (e.name == name) {
            e = CommandEntry{std::move(name), nullptr, std::move(body)};
            return;
        }
    entries_.push_back(CommandEntry{std::move(name), nullptr, std::move(body)});
}

// The pointer leads into the vector, so a later add can invalidate it; look names up once the
// table is complete.
const CommandEntry* CommandTable::find(std::string_view name) const {
    for (const auto& e : entries_)
        if (e.name == name) return &e;
    return nullptr;
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    for (const auto& e : entries_) out.push_back(e.name);
    return out;
}

const CommandTable& default_command_table() {
    static const CommandTable table = [] {
        CommandTable t;
        register_app_commands(t);
        register_device_commands(t);
        register_task_commands(t);
        return t;
    }();
    return table;
}

bool ipc_invoke_handler(const std::shared_ptr<AppState>& state, shell::Request request,
                        const CommandTable& table) {
    const CommandEntry* entry = table.find(request.command);
    if (!entry) return false;
    if (entry->task_body) {
        // A request the shell did not claim on receipt is claimed now, before
        // its task starts. Beyond that nothing of the request is read here:
        // the task collects its own arguments and answers by itself.
        claim_on_receipt(state, request);
        // The lambda captures nothing and takes everything by value: parameters are kept in the
        // coroutine's frame, while captures would be gone with the lambda object once this
        // function returns.
        auto task = [](TaskBody body, std::shared_ptr<AppState> s,
                       shell::Request r) -> rt::Task<void> {
            // Copied first, because the request is moved into the body and the handler below still
            // needs both.
            auto respond = r.respond;
            auto name = r.command;
            try {
                co_await body(std::move(s), std::move(r));
            } catch (const std::exception& e) {
                log::error(kTarget, "command task panicked",
                           {log::f("command", name), log::f("error", e.what())});
                respond.err(fmt::format("{} task panicked: {}", name, e.what()));
            }
        };
        state->runtime->spawn(task(entry->task_body, state, std::move(request)));
        return true;
    }
    try {
        entry->inline_body(state, request);
    } catch (const std::exception& e) {
        // A fatal error inside a short command ends that command only: the
        // page gets its text and the dispatcher goes on serving.
        log::error(kTarget, "command panicked",
                   {log::f("command", request.command), log::f("error", e.what())});
        request.respond.err(e.what());
    }
    return true;
}

}  // namespace kv
