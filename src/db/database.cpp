#include "db/database.h"

#include <errno.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "core/io_error.h"
#include "db/migration.h"

namespace kv {
namespace {

constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
constexpr int kBusyTimeoutMs = 5000;
// How soon a connection refused "database is locked" without waiting asks again.
constexpr std::chrono::milliseconds kBusyRetryEvery{5};

// `mkdir -p` with mode 0700 for every folder it creates: the catalogue's
// folder holds the user's device names and paths.
Expected<void, DbError> create_folders(const std::filesystem::path& dir) {
    if (dir.empty()) return {};
    std::filesystem::path current;
    for (const auto& part : dir) {
        current /= part;
        if (part == current.root_path() || part.empty()) continue;
        if (::mkdir(current.c_str(), 0700) == 0) continue;
        const int err = errno;
        if (err == EEXIST) {
            struct stat st {};
            if (::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            return fail(DbError::from_io(io_error_from_errno(ENOTDIR)));
        }
        return fail(DbError::from_io(io_error_from_errno(err)));
    }
    return {};
}

}  // namespace

Expected<sqlite::Connection, DbError> open_connection(const std::filesystem::path& path) {
    // With URI names on, a relative name starting with "file:" would be read
    // as a URI with options; an absolute path never is.
    std::error_code ec;
    std::filesystem::path target = path;
    if (target.is_relative()) {
        target = std::filesystem::absolute(path, ec);
        if (ec) return fail(DbError::sqlite(SQLITE_CANTOPEN, "cannot make the path absolute"));
    }
    auto conn = sqlite::Connection::open(target.native(), kOpenFlags, kBusyTimeoutMs);
    if (!conn) return fail(conn.error());
    // A catalogue of a newer program is refused before anything writes to
    // it: switching a rollback-journal file to WAL already rewrites its
    // header. Reading the version only takes a shared lock.
    auto version = get_user_version(*conn);
    if (!version) return fail(version.error());
    if (*version > SCHEMA_VERSION)
        return fail(DbError::unsupported_downgrade(*version, SCHEMA_VERSION));
    // Each pragma is an update; the first failure closes the connection
    // (when `conn` goes out of scope). Switching to WAL takes the file's
    // exclusive lock, and SQLite answers a connection that meets another one
    // doing the same (two starts at once on a new catalogue) "database is
    // locked" at once, without its busy handler: it is asked again, for as
    // long as the busy timeout would have waited.
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (const char* pragma :
         {"PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON", "PRAGMA synchronous = NORMAL"}) {
        for (;;) {
            auto r = conn->exec(pragma);
            if (r) break;
            if ((r.error().sqlite_code & 0xff) != SQLITE_BUSY ||
                std::chrono::steady_clock::now() >= give_up)
                return fail(r.error());
            std::this_thread::sleep_for(kBusyRetryEvery);
        }
    }
    return conn;
}

Expected<std::shared_ptr<Database>, DbError> open_catalogue(const std::filesystem::path& path) {
    if (auto r = create_folders(path.parent_path()); !r) return fail(r.error());
    auto conn = open_connection(path);
    if (!conn) return fail(conn.error());
    if (auto r = run_migrations(*conn); !r) return fail(r.error());
    return std::make_shared<Database>(path, std::move(*conn));
}

}  // namespace kv
