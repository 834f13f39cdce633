#include "commands/dispatch.h"

#include <fmt/format.h>

#include "commands/bodies.h"
#include "lib/log/log.h"

namespace kv {
namespace {

constexpr const char* kTarget = "kestrovan_lib::commands";

}  // namespace

void CommandTable::add_inline(std::string name, InlineBody body) {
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
        // Nothing of the request is read here: the task collects its own
        // arguments and answers by itself.
        auto task = [](TaskBody body, std::shared_ptr<AppState> s,
                       shell::Request r) -> rt::Task<void> {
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
