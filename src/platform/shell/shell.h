// The desktop shell around the page: a command bridge (named command, JSON
// arguments, one JSON answer or error text), events emitted to the page, a
// shared-state registry, facilities, a set-up hook and the run step.
//
// Two implementations: the GTK/WebKitGTK window and `HeadlessShell`
// (tests and the JSON-lines driver).
//
// Threads: `Responder`, `AppHandle::emit` and `AppHandle::restore_and_focus`
// may be called from any thread. The command handler is called on the
// shell's dispatcher thread (see dispatch_thread.h), never on the UI thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "core/expected.h"

namespace kv {
struct AppContext;
}

namespace kv::shell {

// Answers one request. Copies share one state; the first answer wins and
// later ones are dropped (and counted, so tests can prove "exactly once").
class Responder {
  public:
    using Sink = std::function<void(bool ok, std::string payload)>;
    Responder() = default;
    explicit Responder(Sink sink);

    // `json_value`: the answer as JSON text.
    void ok(std::string json_value) const;
    void err(std::string text) const;
    bool answered() const;
    int answer_count() const;

  private:
    struct State {
        Sink sink;
        std::atomic<int> count{0};
    };
    std::shared_ptr<State> state_;
};

class AppHandle {
  public:
    virtual ~AppHandle() = default;
    // Broadcasts an event to the page. Answers the shell's error text when it
    // could not be emitted.
    virtual Expected<void, std::string> emit(std::string_view event,
                                             const std::string& payload_json) = 0;
    // Restores the window `label` from the minimized state, then focuses it.
    // False when no such window exists.
    virtual bool restore_and_focus(std::string_view label) = 0;
};

// What the application attaches to a request when it is received, before the
// request waits for its turn (`Builder::on_received`); the shell only carries
// it along with the request.
struct RequestClaim {
    virtual ~RequestClaim() = default;
};

struct Request {
    std::string command;
    // The argument object, or nullopt when the page sent raw bytes.
    std::optional<nlohmann::json> args;
    Responder respond;
    std::shared_ptr<AppHandle> app;
    std::shared_ptr<RequestClaim> claim = nullptr;
};

// Shared state, keyed by type.
class StateRegistry {
  public:
    template <class T>
    void manage(std::shared_ptr<T> value) {
        items_[std::type_index(typeid(T))] = std::move(value);
    }
    template <class T>
    std::shared_ptr<T> get() const {
        auto it = items_.find(std::type_index(typeid(T)));
        if (it == items_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

  private:
    std::unordered_map<std::type_index, std::shared_ptr<void>> items_;
};

// What start-up configures before the shell runs, in the order it was given.
// The colour scheme the window wears before its page has drawn anything:
// the one the user chose, so that a start never flashes the other one.
enum class WindowScheme { System, Light, Dark };

struct Builder {
    StateRegistry state;
    // The data folder; the window keeps its web storage below it.
    std::filesystem::path data_dir;
    WindowScheme first_scheme = WindowScheme::System;
    std::vector<std::string> facilities;  // "single-instance", "dialog", ...
    std::function<void(std::shared_ptr<AppHandle>)> on_second_instance;
    std::function<void(std::shared_ptr<AppHandle>)> setup;
    std::function<bool(Request)> handler;
    // Called with every request on the thread that received it, in the order
    // received, before the request is queued for the handler; it must not
    // block. (A start claims what its cancellation needs here, so that a
    // cancellation sent after it finds it even while it waits.)
    std::function<void(Request&)> on_received;

    Builder& manage_any(std::function<void(StateRegistry&)> f) {
        f(state);
        return *this;
    }
    Builder& facility(std::string name) {
        facilities.push_back(std::move(name));
        return *this;
    }
};

class Shell {
  public:
    virtual ~Shell() = default;
    // Builds the application, opens its window from `context` and runs its
    // event loop. Answers the loop's exit status when it ends, or the error
    // text when the shell cannot start. `context` may be null for a shell
    // without a window.
    virtual Expected<int, std::string> run(Builder builder,
                                           std::shared_ptr<const AppContext> context) = 0;
    // A later start of the program handed over to this one: runs the
    // builder's `on_second_instance` on the shell's own thread. Answers
    // whether the window took the launch: true once it has been acted on,
    // and true before the application runs (the window is still to come;
    // nothing is done); false once the event loop has ended or is ending
    // (the window is gone, and the launch should open a window of its own).
    // May wait for the shell's own thread, so it is never called there.
    virtual bool second_instance() = 0;
};

}  // namespace kv::shell
