// An operating-system input/output error: the errno code (0 when the error
// comes from our own I/O layer and has no code) and its text. This is the one
// place where errno becomes an error value.
#pragma once

#include <string>
#include <system_error>

namespace kv {

struct IoError {
    int code = 0;         // errno, or 0 for an error without an OS code
    std::string message;  // the OS's message for `code`, or our own description

    // "No space left on device (os error 28)", or the description alone.
    std::string display() const;
    // "Os { code: 28, message: \"No space left on device\" }" / "Custom(\"...\")".
    std::string debug() const;

    bool operator==(const IoError&) const = default;
};

// From an errno value (strerror's message).
IoError io_error_from_errno(int code);
// From the current errno.
IoError last_io_error();
// From a std::error_code of the system or generic category.
IoError io_error_from(const std::error_code& ec);
// An error without an OS code.
IoError io_error_custom(std::string description);

// ENOSPC and EDQUOT: the destination has no room left.
bool is_disk_full(const IoError& e);

}  // namespace kv
