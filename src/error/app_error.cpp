/*
 * Builds the application's error values and renders them as text. A value is a kind tag plus the
 * payload fields that belong to that kind; the other fields stay default. The constructors and
 * factories fill the fields that display() and debug() later read for the same kind, so a new kind
 * has to be added to the factories and to all three switches together.
 */
#include "error/app_error.h"

#include <fmt/format.h>

#include "lib/log/log.h"

namespace kv {

AppError::AppError(DbError e) : kind(Kind::Db), db(std::move(e)) {}

AppError::AppError(DeviceError e) : kind(Kind::Device), device(std::move(e)) {}

namespace {

// Starts from a default error, whose kind is Config, so the kind has to be set along with the
// text.
AppError with_text(AppError::Kind k, std::string t) {
    AppError e;
    e.kind = k;
    e.text = std::move(t);
    return e;
}

}  // namespace

AppError AppError::codec(std::string t) {
    return with_text(Kind::Codec, std::move(t));
}

// Keeps the whole IoError, so debug() can still show its own debug form; disk_full() carries text
// only.
AppError AppError::from_io(IoError io) {
    AppError e;
    e.kind = Kind::Io;
    e.io = std::move(io);
    return e;
}

AppError AppError::disk_full(std::string t) {
    return with_text(Kind::DiskFull, std::move(t));
}

AppError AppError::cancelled() {
    AppError e;
    e.kind = Kind::Cancelled;
    return e;
}

AppError AppError::max_attempts(std::string file, std::string last) {
    // The file goes into `text` and the last failure into `last_error`: "a.jpg" and "io: x"
    // display as "max attempts reached for a.jpg: io: x".
    AppError e = with_text(Kind::MaxAttempts, std::move(file));
    e.last_error = std::move(last);
    return e;
}

AppError AppError::device_unavailable(std::string t) {
    return with_text(Kind::DeviceUnavailable, std::move(t));
}

AppError AppError::config(std::string t) {
    return with_text(Kind::Config, std::move(t));
}

const char* AppError::kind_name(Kind k) {
    switch (k) {
        case Kind::Db:
            return "Db";
        case Kind::Device:
            return "Device";
        case Kind::Codec:
            return "Codec";
        case Kind::Io:
            return "Io";
        case Kind::DiskFull:
            return "DiskFull";
        case Kind::Cancelled:
            return "Cancelled";
        case Kind::MaxAttempts:
            return "MaxAttempts";
        case Kind::DeviceUnavailable:
            return "DeviceUnavailable";
        case Kind::Config:
            return "Config";
    }
    // Reached only for a value outside the enumerators. With no default label, a compiler can warn
    // when a new kind lacks its case.
    return "Config";
}

std::string AppError::display() const {
    switch (kind) {
        case Kind::Db:
            return fmt::format("db: {}", db.display());
        case Kind::Device:
            return fmt::format("device: {}", device.display());
        case Kind::Codec:
            return fmt::format("codec: {}", text);
        case Kind::Io:
            return fmt::format("io: {}", io.display());
        case Kind::DiskFull:
            return fmt::format("disk full: {}", text);
        case Kind::Cancelled:
            return "transfer cancelled";
        case Kind::MaxAttempts:
            return fmt::format("max attempts reached for {}: {}", text, last_error);
        case Kind::DeviceUnavailable:
            return fmt::format("device unavailable: {}", text);
        case Kind::Config:
            return fmt::format("configuration: {}", text);
    }
    return {};
}

std::string AppError::debug() const {
    switch (kind) {
        case Kind::Db:
            return fmt::format("Db({})", db.debug());
        case Kind::Device:
            return fmt::format("Device({})", device.debug());
        case Kind::Io:
            return fmt::format("Io({})", io.debug());
        case Kind::Cancelled:
            return "Cancelled";
        case Kind::MaxAttempts:
            return fmt::format("MaxAttempts({}, {})", log::quoted(text), log::quoted(last_error));
        // These four kinds carry nothing but `text`, so one format serves them and kind_name()
        // supplies the prefix; renaming a kind there changes these log texts too.
        case Kind::Codec:
        case Kind::DiskFull:
        case Kind::DeviceUnavailable:
        case Kind::Config:
            return fmt::format("{}({})", kind_name(kind), log::quoted(text));
    }
    return {};
}

AppError app_error_from_io(IoError e) {
    // The DiskFull result leaves `io` at its default, so callers find the details in `text` only.
    if (is_disk_full(e)) return AppError::disk_full(e.display());
    return AppError::from_io(std::move(e));
}

}  // namespace kv
