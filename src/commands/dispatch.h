// The command dispatcher: selects a command by its exact name, collects its
// arguments and runs its body inline (on the dispatcher thread) or starts it
// as a task on the run time. Every request it takes is answered exactly once.
//
// Threads: called on the shell's dispatcher thread (inline commands never
// overlap) and, for the four cancellations, on the delivering thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/app_state.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/shell.h"

namespace kv {

// An inline body: reads its arguments from the request and answers it.
using InlineBody = std::function<void(const std::shared_ptr<AppState>&, const shell::Request&)>;
// A task body: owns the request and answers it itself.
using TaskBody = std::function<rt::Task<void>(std::shared_ptr<AppState>, shell::Request)>;

struct CommandEntry {
    std::string name;
    InlineBody inline_body;  // set for inline commands
    TaskBody task_body;      // set for task commands
};

class CommandTable {
  public:
    void add_inline(std::string name, InlineBody body);
    void add_task(std::string name, TaskBody body);
    const CommandEntry* find(std::string_view name) const;
    std::vector<std::string> names() const;

  private:
    std::vector<CommandEntry> entries_;
};

// Every command the page can call, with its body.
const CommandTable& default_command_table();

// The shell's receiving hook (`shell::Builder::on_received`), on the thread
// that received the request, before it waits for its turn: a start that a
// cancellation can stop claims its token now. `start_transfer` (readable
// arguments, an absolute destination) puts a fresh token in
// `current_transfer_token`, firing the one there; `scan_device` and
// `preview_transfer`, `pair_device` and `download_file` (readable ids) claim
// theirs in the state's claim tables. Anything else, and a request already
// claimed, is left alone. Never blocks beyond the short locks of the slot
// and the tables.
void claim_on_receipt(const std::shared_ptr<AppState>& state, shell::Request& request);

// A fresh token in `current_transfer_token`; the one there is fired and
// dropped. Answers the new token.
std::stop_source claim_transfer_slot(AppState& state);

// Answers true when it handled the request, false for a name it does not know
// (nothing answered; the shell answers "not found"). A task command that
// arrives unclaimed is claimed here, before its task is started.
bool ipc_invoke_handler(const std::shared_ptr<AppState>& state, shell::Request request,
                        const CommandTable& table = default_command_table());

}  // namespace kv
