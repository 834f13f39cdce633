/*
 * Renders an event as one line of text, for the log file or for standard error. Both forms write
 * the head of the line and leave the fields to append_fields. Target, message, field names and
 * values go through escape_control on the way in, so a newline inside them can't split the line.
 * Colour codes are joined on outside the escaped text, because they contain the ESC byte that
 * escaping would spell out.
 */
#include "lib/log/format.h"

#include <fmt/format.h>

namespace kv::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Error:
            return "\x1b[31m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Debug:
            return "\x1b[34m";
        case Level::Trace:
            return "\x1b[35m";
    }
    return "";
}

// Each field brings its own leading space, so an event without fields gets no trailing blank.
void append_fields(std::string& out, const Event& e, bool colour) {
    for (const auto& fl : e.fields) {
        out.push_back(' ');
        if (colour) {
            // The reset after the name ends the italics before dim starts, so only the "=" is dim
            // and the value prints plainly.
            fmt::format_to(std::back_inserter(out), "{}{}{}{}={}{}", kItalic,
                           escape_control(fl.name), kReset, kDim, kReset, escape_control(fl.value));
        } else {
            out += escape_control(fl.name);
            out.push_back('=');
            out += escape_control(fl.value);
        }
    }
}

}  // namespace

std::string format_timestamp(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // floor rounds towards the past, where a duration_cast would round towards zero. One
    // microsecond before the epoch therefore gives 1969-12-31T23:59:59.999999Z, with no negative
    // time of day.
    const auto us = floor<microseconds>(t);
    const auto day = floor<days>(us);
    const year_month_day ymd{day};
    // Built from microseconds, so the subseconds run from 0 to 999999 and fit the six-digit field.
    const hh_mm_ss hms{us - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                       hms.subseconds().count());
}

std::string format_utc_date(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const year_month_day ymd{floor<days>(t)};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

std::string escape_control(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            // ESC comes out as the four characters \x1b, which a terminal shows instead of
            // obeying.
            out += fmt::format("\\x{:02x}", c);
        } else if (c == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // U+0080..U+009F: C1 controls, CSI among them.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::string format_file_line(std::chrono::system_clock::time_point t, const Event& e) {
    std::string out = fmt::format("{} {:>5} {}: {}", format_timestamp(t), level_name(e.level),
                                  escape_control(e.target), escape_control(e.message));
    append_fields(out, e, false);
    return out;
}

std::string format_stderr_line(std::chrono::system_clock::time_point t, const Event& e,
                               bool colour) {
    std::string out;
    if (colour) {
        // The codes are separate arguments from the level name, so the padding to five counts
        // visible characters only.
        out = fmt::format("{}{}{} {}{:>5}{} {}", kDim, format_timestamp(t), kReset,
                          level_colour(e.level), level_name(e.level), kReset,
                          escape_control(e.message));
    } else {
        out = fmt::format("{} {:>5} {}", format_timestamp(t), level_name(e.level),
                          escape_control(e.message));
    }
    append_fields(out, e, colour);
    return out;
}

}  // namespace kv::log
