// The text of one log line.
//
//   file:    2026-01-15T10:30:00.123456Z  INFO kestrovan_lib::commands: message key=value
//   stderr:  2026-01-15T10:30:00.123456Z  INFO message key=value
//
// The timestamp is UTC, RFC 3339 with microseconds; the level is right-aligned
// to five characters; the target appears in the file form only. Control
// characters in the message and in field values are escaped so that one event
// is always one line. Pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/log/log.h"

namespace kv::log {

// "2026-01-15T10:30:00.123456Z".
std::string format_timestamp(std::chrono::system_clock::time_point t);
// "2026-01-15": the UTC date, as the daily file name carries it.
std::string format_utc_date(std::chrono::system_clock::time_point t);

// "\n", "\r", "\t" and "\xNN" for the other C0 controls and DEL; "\u{NN}" for
// the C1 controls (U+0080..U+009F). Everything else unchanged.
std::string escape_control(std::string_view text);

// The file line, without colour codes and without the final newline.
std::string format_file_line(std::chrono::system_clock::time_point t, const Event& e);
// The standard-error line (no target), with colour codes when `colour`,
// without the final newline.
std::string format_stderr_line(std::chrono::system_clock::time_point t, const Event& e,
                               bool colour);

}  // namespace kv::log
