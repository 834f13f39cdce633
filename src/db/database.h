// The catalogue handle of the process: the path the file was opened from and
// its one SQLite connection behind the catalogue's poisoning lock. There is
// no pool and no second connection; the handle is shared by `shared_ptr`.
//
// Locking: `with_conn` takes the lock, runs `fn` with the connection and
// releases it when `fn` returns or unwinds. A `kv::Panic` (or any other
// exception) leaving `fn` poisons the lock; every later `with_conn` then
// throws `Panic("database mutex poisoned")`. Hold the lock only for the
// statements of one operation, never across a file copy or a device call.
// The store functions take a `sqlite::Connection&` and never lock
// themselves; callers wrap them in `with_conn`.
#pragma once

#include <filesystem>
#include <memory>
#include <utility>

#include "core/expected.h"
#include "core/poison_mutex.h"
#include "db/db_error.h"
#include "db/sqlite.h"

namespace kv {

class Database {
  public:
    Database(std::filesystem::path path, sqlite::Connection conn)
        : path_(std::move(path)), conn_("database mutex poisoned", std::move(conn)) {}

    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    const std::filesystem::path& path() const { return path_; }

    template <class F>
    decltype(auto) with_conn(F&& fn) {
        auto guard = conn_.lock();
        return std::forward<F>(fn)(*guard);
    }

    bool is_poisoned() const { return conn_.is_poisoned(); }

  private:
    std::filesystem::path path_;
    PoisonMutex<sqlite::Connection> conn_;
};

// Opens the catalogue connection at `path` the way the program keeps it:
// read-write, create, URI names, serialized threading mode, extended result
// codes, a 5000 ms busy time-out; then the pragmas journal_mode=WAL,
// foreign_keys=ON and synchronous=NORMAL in that order. No migration runs,
// but a file whose version is above `SCHEMA_VERSION` is refused with
// `UnsupportedDowngrade` before the first pragma, so it stays byte for byte
// as it was in every journal mode.
Expected<sqlite::Connection, DbError> open_connection(const std::filesystem::path& path);

// The whole opening sequence of start-up: creates the parent folder of
// `path` (and every missing folder above it, mode 0700) — a failure is
// `DbError::Io` —, opens the connection as `open_connection` does and runs
// `run_migrations`. Any failure closes the connection again and leaves the
// file as it found it when it could not be read as a catalogue.
Expected<std::shared_ptr<Database>, DbError> open_catalogue(const std::filesystem::path& path);

}  // namespace kv
