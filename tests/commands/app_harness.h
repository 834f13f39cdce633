// An in-process harness for the inline commands: a real catalogue in a
// temporary data folder, a real device service over scripted backends
// (removable volumes "vol:" and portable devices "mtp:"), a recording folder
// launcher and a scripted package database, and a call that goes through the
// dispatcher exactly as a page request does.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "commands/app_state.h"
#include "commands/dispatch.h"
#include "db/database.h"
#include "device/service.h"
#include "mock/device/fake_backend.h"
#include "platform/launcher/fake_launcher.h"
#include "platform/pkgstatus/fake_package_status.h"
#include "platform/process/fake_process_runner.h"
#include "support/support.h"

namespace kv::test {

struct Answer {
    bool ok = false;
    std::string payload;  // JSON text when ok, else the error text

    bool operator==(const Answer&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Answer& a) {
    return os << (a.ok ? "ok " : "err ") << a.payload;
}

inline Answer ok(std::string json) {
    return Answer{true, std::move(json)};
}
inline Answer err(std::string text) {
    return Answer{false, std::move(text)};
}

// The data folder's inputs for a given base folder ($XDG_DATA_HOME).
inline DataDirEnvironment data_dir_env_for(const std::filesystem::path& base) {
    DataDirEnvironment env;
    env.get = [base](const char* name) -> std::optional<std::string> {
        if (std::string(name) == "XDG_DATA_HOME") return base.string();
        return std::nullopt;
    };
    env.password_home = [] { return std::optional<std::string>{}; };
    return env;
}

struct AppHarness {
    TempDir dir;
    std::filesystem::path data = dir / "Kestrovan";
    std::shared_ptr<FakeBackend> volumes = std::make_shared<FakeBackend>("storage");
    std::shared_ptr<FakeBackend> portables = std::make_shared<FakeBackend>("wpd");
    std::shared_ptr<launcher::FakeFolderLauncher> launcher =
        std::make_shared<launcher::FakeFolderLauncher>();
    std::shared_ptr<pkgstatus::FakePackageStatus> packages =
        std::make_shared<pkgstatus::FakePackageStatus>();
    std::shared_ptr<AppState> state = std::make_shared<AppState>();

    AppHarness() {
        auto db = open_catalogue(data / "kestrovan.db");
        if (!db) throw std::runtime_error(db.error().display());
        DeviceServiceParts parts;
        parts.storage = volumes;
        parts.wpd = std::shared_ptr<DeviceBackend>(portables);
        state->database = *db;
        state->device_service = new_device_service(std::move(parts));
        state->data_dir_env = data_dir_env_for(dir.path());
        state->folder_launcher = launcher;
        state->drivers.packages = packages;
        state->drivers.runner = std::make_shared<process::FakeProcessRunner>();
    }

    // One request through the dispatcher; inline commands answer before it
    // returns.
    Answer call(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
        auto answer = std::make_shared<std::optional<Answer>>();
        shell::Responder responder([answer](bool good, std::string payload) {
            *answer = Answer{good, std::move(payload)};
        });
        EXPECT_TRUE(ipc_invoke_handler(state, shell::Request{command, args, responder, nullptr}))
            << command;
        EXPECT_TRUE(answer->has_value()) << command << " did not answer inline";
        return answer->value_or(Answer{false, "<no answer>"});
    }

    void exec(const std::string& sql) {
        state->database->with_conn([&](sqlite::Connection& c) {
            auto r = c.exec(sql);
            ASSERT_TRUE(r) << r.error().display() << "\n" << sql;
        });
    }

    std::int64_t count(const std::string& table) {
        return state->database->with_conn([&](sqlite::Connection& c) -> std::int64_t {
            auto st = c.prepare("SELECT COUNT(*) FROM " + table);
            EXPECT_TRUE(st) << table;
            if (!st) return -1;
            auto row = st->step();
            EXPECT_TRUE(row && *row);
            return *st->column_int64(0);
        });
    }
};

}  // namespace kv::test
