/*
 * Builds IoError values from errno, a std::error_code or plain text, and formats them. Code 0
 * marks an error without an OS number, and both formatters branch on it.
 */
#include "core/io_error.h"

#include <errno.h>
#include <fmt/format.h>
#include <string.h>

namespace kv {

std::string IoError::display() const {
    if (code == 0) return message;
    return fmt::format("{} (os error {})", message, code);
}

std::string IoError::debug() const {
    std::string escaped;
    for (char c : message) {
        // Quotes and backslashes gain a backslash, so a"b is shown as a\"b.
        if (c == '"' || c == '\\') escaped.push_back('\\');
        escaped.push_back(c);
    }
    if (code == 0) return fmt::format("Custom(\"{}\")", escaped);
    return fmt::format("Os {{ code: {}, message: \"{}\" }}", code, escaped);
}

IoError io_error_from_errno(int code) {
    char buf[256];
    // GNU strerror_r returns the message pointer (not always into buf).
    const char* msg = strerror_r(code, buf, sizeof buf);
    return IoError{code, msg ? std::string(msg) : std::string("Unknown error")};
}

// Call it right after the failure, since a later library call may overwrite errno.
IoError last_io_error() {
    return io_error_from_errno(errno);
}

IoError io_error_from(const std::error_code& ec) {
    // Values of other categories are not errno numbers, so only their text is kept.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return io_error_from_errno(ec.value());
    return io_error_custom(ec.message());
}

IoError io_error_custom(std::string description) {
    return IoError{0, std::move(description)};
}

bool is_disk_full(const IoError& e) {
    return e.code == ENOSPC || e.code == EDQUOT;
}

}  // namespace kv
