// The data folder: where the back-end keeps its catalogue, preferences and
// logs. On Linux it is $XDG_DATA_HOME/Kestrovan when that variable holds an
// absolute path, else $HOME/.local/share/Kestrovan (HOME from the password
// database when it is unset).
//
// Resolved anew on every call (nothing is cached) and nothing is created.
// Stateless and safe to call from any thread at once.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/expected.h"

namespace kv {

inline constexpr const char* kNoDataDirMessage = "OS reports no roaming AppData directory";

// Where the data folder's inputs come from; tests replace both.
struct DataDirEnvironment {
    // The value of an environment variable, or nullopt when it is unset.
    std::function<std::optional<std::string>(const char* name)> get;
    // The current user's home folder from the password database, or nullopt.
    std::function<std::optional<std::string>()> password_home;
};

// The process environment and getpwuid_r for the real uid.
DataDirEnvironment system_data_dir_environment();

// The data folder, or `kNoDataDirMessage` when no absolute base folder can be
// found.
Expected<std::filesystem::path, std::string> app_data_dir(
    const DataDirEnvironment& env = system_data_dir_environment());

// The same, raising the fatal error `kNoDataDirMessage` (`kv::Panic`) on
// failure, for callers that cannot go on without it.
std::filesystem::path app_data_dir_or_panic(
    const DataDirEnvironment& env = system_data_dir_environment());

}  // namespace kv
