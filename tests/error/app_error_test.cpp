/*
 * Checks the display, debug and JSON forms of AppError, which wraps catalogue, device, codec and
 * I/O failures, along with the conversions that build it. The tables pair an input with the exact
 * string expected, so a change in wording or punctuation fails here. Texts with an os error number
 * hold Linux errno values and messages, which ties those rows to that platform. The tests share no
 * state and can run in any order.
 */
#include "error/app_error.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/expected.h"

namespace kv {
namespace {

// Holds a finished error rather than the way to make it, so one loop can check variants that are
// built differently.
struct DisplayCase {
    AppError error;
    std::string display;
};

// A wrapped error shows its own text behind a prefix for its layer. DeviceError::cancelled()
// therefore gives "device: operation cancelled", while AppError::cancelled() gives "transfer
// cancelled" with no prefix.
TEST(AppError, EachVariantDisplaysItsFixedText) {
    const std::vector<DisplayCase> cases = {
        {AppError(DbError::unsupported_downgrade(7, 6)),
         "db: schema downgrade not supported: db at version 7, code expects <= 6"},
        {AppError(DbError::sqlite(1, "no such table: assets")),
         "db: sqlite: no such table: assets"},
        {AppError(DeviceError::not_connected("00008030-ABC")),
         "device: device 00008030-ABC not connected"},
        {AppError(DeviceError::cancelled()), "device: operation cancelled"},
        {AppError::codec("HEIC convert: bad header"), "codec: HEIC convert: bad header"},
        {AppError::from_io(io_error_from_errno(EACCES)), "io: Permission denied (os error 13)"},
        {AppError::from_io(io_error_custom("unexpected end of file")),
         "io: unexpected end of file"},
        {AppError::disk_full("No space left on device (os error 28)"),
         "disk full: No space left on device (os error 28)"},
        {AppError::cancelled(), "transfer cancelled"},
        {AppError::max_attempts("IMG_0001.HEIC", "io: broken pipe"),
         "max attempts reached for IMG_0001.HEIC: io: broken pipe"},
        {AppError::device_unavailable("iPhone"), "device unavailable: iPhone"},
        {AppError::config("start_transfer join: task panicked"),
         "configuration: start_transfer join: task panicked"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);
}

TEST(AppError, ConversionsFromCatalogueAndDeviceErrorsKeepTheInnerError) {
    // Copy initialisation compiles only while the conversion from DbError is implicit, so this
    // line guards that as well.
    AppError db = DbError::missing_row_after_write("asset");
    EXPECT_EQ(db.kind, AppError::Kind::Db);
    EXPECT_EQ(db.db.kind, DbError::Kind::MissingRowAfterWrite);

    Expected<int, AppError> r = fail(DeviceError::device_gone("usb unplugged"));
    // Ends the test before error() is read if r unexpectedly holds a value.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, AppError::Kind::Device);
    EXPECT_EQ(r.error().display(), "device: device disconnected: usb unplugged");
}

struct IoCase {
    int code;
    AppError::Kind kind;
    std::string display;
};

// An exceeded quota, EDQUOT, counts as a full disk just as ENOSPC does.
TEST(AppError, FromIoTellsAFullDiskApartFromOtherErrors) {
    const std::vector<IoCase> cases = {
        {ENOSPC, AppError::Kind::DiskFull, "disk full: No space left on device (os error 28)"},
        {EDQUOT, AppError::Kind::DiskFull, "disk full: Disk quota exceeded (os error 122)"},
        // The codes a full disk has elsewhere mean something else here.
        {ENOTEMPTY, AppError::Kind::Io, "io: Directory not empty (os error 39)"},
        {EHOSTDOWN, AppError::Kind::Io, "io: Host is down (os error 112)"},
        {EIO, AppError::Kind::Io, "io: Input/output error (os error 5)"},
        {EACCES, AppError::Kind::Io, "io: Permission denied (os error 13)"},
    };
    for (const auto& c : cases) {
        const AppError e = app_error_from_io(io_error_from_errno(c.code));
        // The code is streamed so that a failure names the row it came from.
        EXPECT_EQ(e.kind, c.kind) << c.code;
        EXPECT_EQ(e.display(), c.display) << c.code;
    }
}

TEST(AppError, FromIoKeepsTheIoErrorWhenItIsNotAFullDisk) {
    const AppError e = app_error_from_io(io_error_from_errno(ENOTEMPTY));
    // The errno stays readable as a number, not only inside the display text.
    EXPECT_EQ(e.io.code, ENOTEMPTY);
    const AppError custom =
        app_error_from_io(io_error_custom("stream did not contain valid UTF-8"));
    EXPECT_EQ(custom.kind, AppError::Kind::Io);
    EXPECT_EQ(custom.display(), "io: stream did not contain valid UTF-8");
}

TEST(AppError, DebugFormNamesTheVariantAndItsContents) {
    EXPECT_EQ(AppError(DbError::unsupported_downgrade(7, 6)).debug(),
              "Db(UnsupportedDowngrade { found: 7, expected: 6 })");
    EXPECT_EQ(AppError(DeviceError::cancelled()).debug(), "Device(Cancelled)");
    EXPECT_EQ(AppError::cancelled().debug(), "Cancelled");
    // Escaped twice: the C++ literal stands for Codec("bad \"x\""), so quotes in the contents gain
    // a backslash.
    EXPECT_EQ(AppError::codec("bad \"x\"").debug(), "Codec(\"bad \\\"x\\\"\")");
    EXPECT_EQ(AppError::max_attempts("a.jpg", "b").debug(), "MaxAttempts(\"a.jpg\", \"b\")");
    // DiskFull prints a single string with the os error number inside it, whereas Io below prints
    // the code as a field and leaves it out of the message.
    EXPECT_EQ(app_error_from_io(io_error_from_errno(ENOSPC)).debug(),
              "DiskFull(\"No space left on device (os error 28)\")");
    EXPECT_EQ(AppError::from_io(io_error_from_errno(EACCES)).debug(),
              "Io(Os { code: 13, message: \"Permission denied\" })");
}

TEST(AppError, JsonFormIsAStringOfTheDisplayText) {
    const nlohmann::json j = AppError::cancelled();
    ASSERT_TRUE(j.is_string());
    EXPECT_EQ(j.dump(), "\"transfer cancelled\"");

    // ordered_json is a separate type from json, so the conversion has to work for both.
    const nlohmann::ordered_json o = AppError(DeviceError::not_connected("vol:1A2B"));
    ASSERT_TRUE(o.is_string());
    EXPECT_EQ(o.get<std::string>(), "device: device vol:1A2B not connected");
}

}  // namespace
}  // namespace kv
