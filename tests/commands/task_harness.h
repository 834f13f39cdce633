// An in-process harness for the long commands: a real catalogue in a
// temporary folder, a real device service over one scripted backend whose
// ids are used as they are ("vol:CARD"), a run time, a recording page handle
// whose emits can be made to fail, and calls through the dispatcher exactly
// as the page makes them. Time is fake: the device service and the driver
// operations pause through a `FakeSleeper` bound to a `FakeClock`.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "commands/app_state.h"
#include "commands/dispatch.h"
#include "commands/event_sink.h"
#include "core/clock.h"
#include "core/panic.h"
#include "db/database.h"
#include "device/service.h"
#include "mock/device/fake_backend.h"
#include "platform/pkgstatus/fake_package_status.h"
#include "platform/process/fake_process_runner.h"
#include "platform/runtime/runtime.h"
#include "support/support.h"

namespace kv::test {

struct TaskAnswer {
    bool ok = false;
    std::string payload;  // JSON text when ok, else the error text

    bool operator==(const TaskAnswer&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const TaskAnswer& a) {
    return os << (a.ok ? "ok " : "err ") << a.payload;
}
inline TaskAnswer answered_ok(std::string json) {
    return TaskAnswer{true, std::move(json)};
}
inline TaskAnswer answered_err(std::string text) {
    return TaskAnswer{false, std::move(text)};
}

// The page: records every event, refuses the events it is told to.
class RecordingApp final : public shell::AppHandle {
  public:
    struct Event {
        std::string name;
        std::string payload;
    };

    Expected<void, std::string> emit(std::string_view event, const std::string& payload) override {
        std::function<void(const Event&)> hook;
        Event e{std::string(event), payload};
        {
            std::lock_guard g(mutex_);
            if (failing_.count(e.name)) return fail(std::string("the page is gone"));
            events_.push_back(e);
            hook = hook_;
            cv_.notify_all();
        }
        if (hook) hook(e);
        return {};
    }
    // Runs after each delivered event, outside the lock.
    void on_emit(std::function<void(const Event&)> hook) {
        std::lock_guard g(mutex_);
        hook_ = std::move(hook);
    }
    bool restore_and_focus(std::string_view) override { return false; }

    void fail_emits(const std::string& event) {
        std::lock_guard g(mutex_);
        failing_.insert(event);
    }
    std::vector<Event> events() const {
        std::lock_guard g(mutex_);
        return events_;
    }
    std::vector<std::string> payloads(const std::string& name) const {
        std::vector<std::string> out;
        for (const auto& e : events())
            if (e.name == name) out.push_back(e.payload);
        return out;
    }
    bool wait_for(const std::string& name, std::size_t count) const {
        std::unique_lock g(mutex_);
        return cv_.wait_for(g, std::chrono::seconds(30), [&] {
            std::size_t n = 0;
            for (const auto& e : events_) n += e.name == name ? 1 : 0;
            return n >= count;
        });
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<Event> events_;
    std::set<std::string> failing_;
    std::function<void(const Event&)> hook_;
};

inline constexpr const char* kCard = "vol:CARD";
inline constexpr const char* kCardName = "Canon (sdb1)";

struct TaskHarness {
    TempDir dir;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakeSleeper> sleeper = std::make_shared<FakeSleeper>(clock);
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>("storage");
    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
    std::shared_ptr<pkgstatus::FakePackageStatus> packages =
        std::make_shared<pkgstatus::FakePackageStatus>();
    std::shared_ptr<process::FakeProcessRunner> runner =
        std::make_shared<process::FakeProcessRunner>();
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    std::filesystem::path dest = dir / "Photos";

    TaskHarness() {
        // The folder the user chose: a transfer or a preview needs it there.
        std::filesystem::create_directories(dest);
        auto db = open_catalogue(dir / "Kestrovan" / "kestrovan.db");
        if (!db) throw std::runtime_error(db.error().display());
        state->database = *db;
        state->device_service = build_device_service(backend, clock, sleeper);
        state->device_service->set_event_sink(std::make_shared<AppEventSink>(app));
        state->runtime = std::make_shared<rt::Runtime>(2);
        state->clock = clock;
        state->sleeper = sleeper;
        state->drivers.packages = packages;
        state->drivers.runner = runner;
        state->drivers.clock = clock;
        state->drivers.sleeper = sleeper;
        DeviceInfo card;
        card.id = kCard;
        card.name = kCardName;
        card.kind = DeviceKind::Storage;
        card.source = DeviceSource::Storage;
        card.transport = Transport::Usb;
        card.connection_status = ConnectionStatus::Connected;
        backend->set_devices({card});
    }

    ~TaskHarness() {
        // Tasks still running hold the state; the run time goes first.
        state->runtime.reset();
    }

    // The latest discovery: the card becomes known to `resolve_device_key`.
    void discover() {
        auto found = state->device_service->discover_devices();
        ASSERT_TRUE(found) << found.error().display();
    }

    // One request through the dispatcher; the answer arrives later for a
    // task command.
    std::future<TaskAnswer> start(const std::string& command,
                                  std::optional<nlohmann::json> args = nlohmann::json::object(),
                                  const CommandTable& table = default_command_table()) {
        auto promise = std::make_shared<std::promise<TaskAnswer>>();
        auto future = promise->get_future();
        shell::Responder responder([promise](bool good, std::string payload) {
            promise->set_value(TaskAnswer{good, std::move(payload)});
        });
        EXPECT_TRUE(ipc_invoke_handler(
            state, shell::Request{command, std::move(args), responder, app}, table))
            << command;
        return future;
    }

    // Waits for the answer (a guard against a hang, not a timing check).
    static TaskAnswer await(std::future<TaskAnswer>& f) {
        if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            return TaskAnswer{false, "<no answer>"};
        return f.get();
    }

    TaskAnswer call(const std::string& command,
                    std::optional<nlohmann::json> args = nlohmann::json::object(),
                    const CommandTable& table = default_command_table()) {
        auto f = start(command, std::move(args), table);
        return await(f);
    }

    void exec(const std::string& sql) {
        state->database->with_conn([&](sqlite::Connection& c) {
            auto r = c.exec(sql);
            ASSERT_TRUE(r) << r.error().display() << "\n" << sql;
        });
    }

    std::int64_t scalar(const std::string& sql) {
        return state->database->with_conn([&](sqlite::Connection& c) -> std::int64_t {
            auto st = c.prepare(sql);
            EXPECT_TRUE(st) << sql;
            if (!st) return -1;
            auto row = st->step();
            EXPECT_TRUE(row && *row) << sql;
            return *st->column_int64(0);
        });
    }

    // Makes every later hold of the catalogue lock a fatal error.
    void poison_database() {
        try {
            state->database->with_conn(
                [](sqlite::Connection&) -> int { throw Panic("a holder died"); });
        } catch (const Panic&) {
        }
    }
};

}  // namespace kv::test
