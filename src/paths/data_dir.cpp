/*
 * Chooses one absolute base folder and appends the program's own subfolder. XDG_DATA_HOME comes
 * first, then HOME, then the password database, and a candidate counts only if it begins with a
 * slash. Both lookups come in through the environment struct, so the choice itself touches no
 * process state.
 */
#include "paths/data_dir.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "core/panic.h"

namespace kv {
namespace {

bool is_absolute(const std::optional<std::string>& p) {
    return p && !p->empty() && (*p)[0] == '/';
}

std::optional<std::string> passwd_home() {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    struct passwd pw {};
    struct passwd* result = nullptr;
    for (;;) {
        const int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result);
        // ERANGE means the entry did not fit: the buffer doubles, say from 16384 to 32768, until
        // it holds 1 MiB, after which ERANGE ends the search.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || result == nullptr || result->pw_dir == nullptr) return std::nullopt;
        // pw_dir points into buf, so the text must be copied before buf is destroyed.
        return std::string(result->pw_dir);
    }
}

}  // namespace

DataDirEnvironment system_data_dir_environment() {
    DataDirEnvironment env;
    env.get = [](const char* name) -> std::optional<std::string> {
        const char* v = getenv(name);
        if (v == nullptr) return std::nullopt;
        return std::string(v);
    };
    env.password_home = passwd_home;
    return env;
}

Expected<std::filesystem::path, std::string> app_data_dir(const DataDirEnvironment& env) {
    // A relative or empty XDG_DATA_HOME is to be ignored, as the XDG rules say.
    if (auto xdg = env.get("XDG_DATA_HOME"); is_absolute(xdg))
        return std::filesystem::path(*xdg) / "Kestrovan";
    // With XDG_DATA_HOME "data" and HOME "/home/u", the answer is
    // "/home/u/.local/share/Kestrovan".
    auto home = env.get("HOME");
    // An empty or relative HOME would put the catalogue under the working
    // folder; take the password database's entry instead.
    if (!is_absolute(home)) home = env.password_home ? env.password_home() : std::nullopt;
    if (!is_absolute(home)) return fail(std::string(kNoDataDirMessage));
    return std::filesystem::path(*home) / ".local" / "share" / "Kestrovan";
}

std::filesystem::path app_data_dir_or_panic(const DataDirEnvironment& env) {
    auto dir = app_data_dir(env);
    if (!dir) throw Panic(dir.error());
    return *dir;
}

}  // namespace kv
