/*
 * Compares the formatting functions' results with complete expected lines, so a changed space,
 * escape or colour code fails a test. Most events come from one helper with a fixed target and
 * message, and most lines use one fixed time. The file form carries the target, while the standard
 * error form leaves it out and can add colour.
 */
#include "lib/log/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace kv::log {
namespace {

using namespace std::chrono;

// 2026-01-15T10:30:00.123456Z
const system_clock::time_point kT =
    sys_days{year{2026} / January / 15} + hours{10} + minutes{30} + microseconds{123456};

// Target and message are fixed here, so expected lines differ only by level and fields.
Event make(Level level, std::vector<Field> fields) {
    return Event{level, "kestrovan_lib::commands", "enumerate_dcim IPC invoked", std::move(fields)};
}

TEST(LogFormat, TimestampIsUtcRfc3339WithMicroseconds) {
    EXPECT_EQ(format_timestamp(kT), "2026-01-15T10:30:00.123456Z");
    // Parts below a microsecond are cut, not rounded: 123456.999 microseconds still prints as
    // .123456.
    EXPECT_EQ(format_timestamp(kT + nanoseconds{999}), "2026-01-15T10:30:00.123456Z");
    EXPECT_EQ(format_timestamp(sys_days{year{2024} / February / 29}),
              "2024-02-29T00:00:00.000000Z");
    // The last microsecond of the year still belongs to the 31st; rounding up to a second would
    // give 2026-01-01.
    EXPECT_EQ(format_utc_date(sys_days{year{2025} / December / 31} + hours{23} + minutes{59} +
                              seconds{59} + microseconds{999999}),
              "2025-12-31");
}

TEST(LogFormat, FileLineCarriesLevelTargetMessageAndFields) {
    // The level is right-aligned to five characters, so INFO has two spaces before it and ERROR
    // has one.
    EXPECT_EQ(format_file_line(kT, make(Level::Info, {f("udid", "ABC"), f("count", 3)})),
              "2026-01-15T10:30:00.123456Z  INFO kestrovan_lib::commands: enumerate_dcim IPC "
              "invoked udid=ABC count=3");
    EXPECT_EQ(format_file_line(kT, make(Level::Error, {})),
              "2026-01-15T10:30:00.123456Z ERROR kestrovan_lib::commands: enumerate_dcim IPC "
              "invoked");
    // A q field is quoted and its inner quotes get a backslash, whereas an f field is written
    // bare.
    EXPECT_EQ(format_file_line(kT, make(Level::Warn, {q("name", "a \"b\"")})),
              "2026-01-15T10:30:00.123456Z  WARN kestrovan_lib::commands: enumerate_dcim IPC "
              "invoked name=\"a \\\"b\\\"\"");
}

TEST(LogFormat, StderrLineHasNoTargetAndColoursOnlyWhenAsked) {
    const Event e = make(Level::Debug, {f("udid", "ABC")});
    EXPECT_EQ(format_stderr_line(kT, e, false),
              "2026-01-15T10:30:00.123456Z DEBUG enumerate_dcim IPC invoked udid=ABC");
    EXPECT_EQ(format_stderr_line(kT, e, true),
              "\x1b[2m2026-01-15T10:30:00.123456Z\x1b[0m \x1b[34mDEBUG\x1b[0m enumerate_dcim IPC "
              "invoked \x1b[3mudid\x1b[0m\x1b[2m=\x1b[0mABC");
    const Event w{Level::Warn, "kestrovan_lib", "m", {}};
    // The padding space of WARN sits inside the coloured part, and an event without fields ends
    // right after its message.
    EXPECT_EQ(format_stderr_line(kT, w, true),
              "\x1b[2m2026-01-15T10:30:00.123456Z\x1b[0m \x1b[33m WARN\x1b[0m m");
}

TEST(LogFormat, ControlCharactersInFieldValuesAreEscaped) {
    const Event e = make(Level::Info, {f("name", "iPhone\n2026-01-01T00:00:00Z ERROR forged"),
                                       f("label", "a\x1b[31mred\tb\r\x7f\x01"),
                                       f("c1", "x\xC2\x9By"), f("ok", "Été 東京")});
    const std::string line = format_file_line(kT, e);
    EXPECT_EQ(line,
              "2026-01-15T10:30:00.123456Z  INFO kestrovan_lib::commands: enumerate_dcim IPC "
              "invoked name=iPhone\\n2026-01-01T00:00:00Z ERROR forged "
              "label=a\\x1b[31mred\\tb\\r\\x7f\\x01 c1=x\\u{9b}y ok=Été 東京");
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // With colour off, an escape byte could only come from a field value.
    EXPECT_EQ(format_stderr_line(kT, e, false).find('\x1b'), std::string::npos);
}

TEST(LogFormat, ControlCharactersInTheMessageAreEscapedToo) {
    const Event e{Level::Info, "kestrovan_lib", "two\nlines", {}};
    EXPECT_EQ(format_file_line(kT, e),
              "2026-01-15T10:30:00.123456Z  INFO kestrovan_lib: two\\nlines");
}

}  // namespace
}  // namespace kv::log
