// The application's error: what a transfer, a per-file step of a transfer run
// and the catalogue-backed commands fail with. It wraps the catalogue's
// `DbError` and the device side's `DeviceError` and adds the failures that
// belong to neither.
//
// An `AppError` is a plain value (copyable, movable, no shared state). Its
// display text is all that ever leaves the back-end: a command answers it as
// one JSON string, a failed file carries it in the transfer result.
#pragma once

#include <string>

#include "core/io_error.h"
#include "db/db_error.h"
#include "device/model/device_error.h"

namespace kv {

struct AppError {
    // Declaration order is part of the contract (debug forms, tables).
    enum class Kind {
        Db,
        Device,
        Codec,
        Io,
        DiskFull,
        Cancelled,
        MaxAttempts,
        DeviceUnavailable,
        Config,
    };

    Kind kind = Kind::Config;
    DbError db;          // Db
    DeviceError device;  // Device
    IoError io;          // Io
    // Codec, DiskFull, DeviceUnavailable, Config: the carried text;
    // MaxAttempts: the file.
    std::string text;
    std::string last_error;  // MaxAttempts: the last error of that file

    AppError() = default;
    // Implicit on purpose, so that `kv::fail(db_error)` converts into an
    // `Expected<T, AppError>` as the conversion the error model describes.
    AppError(DbError e);      // NOLINT(google-explicit-constructor)
    AppError(DeviceError e);  // NOLINT(google-explicit-constructor)

    static AppError from_db(DbError e) { return AppError(std::move(e)); }
    static AppError from_device(DeviceError e) { return AppError(std::move(e)); }
    static AppError codec(std::string t);
    // Prefer `app_error_from_io`, which tells a full disk apart.
    static AppError from_io(IoError e);
    static AppError disk_full(std::string t);
    static AppError cancelled();
    static AppError max_attempts(std::string file, std::string last_error);
    static AppError device_unavailable(std::string t);
    static AppError config(std::string t);

    bool is(Kind k) const { return kind == k; }

    // "db: {}", "device: {}", "codec: {}", "io: {}", "disk full: {}",
    // "transfer cancelled", "max attempts reached for {}: {}",
    // "device unavailable: {}", "configuration: {}".
    std::string display() const;
    // The variant's name and its contents, for log fields:
    // "Db(UnsupportedDowngrade { found: 7, expected: 6 })", "Cancelled",
    // "MaxAttempts(\"a.jpg\", \"io: …\")", "DiskFull(\"No space left … (os error 28)\")".
    std::string debug() const;
    // "Db", "Device", ...
    static const char* kind_name(Kind k);
};

// An operating-system error that means the destination has no room left
// (ENOSPC, EDQUOT) becomes `DiskFull` holding the error's display text; every
// other I/O error, one without an OS code included, becomes `Io`.
AppError app_error_from_io(IoError e);

// JSON form for the command bridge: one JSON string holding the display text,
// never an object. Works with nlohmann::json and nlohmann::ordered_json.
template <class BasicJson>
void to_json(BasicJson& j, const AppError& e) {
    j = e.display();
}

}  // namespace kv
