#include "commands/destination.h"

#include <fmt/format.h>

namespace kv {

Expected<void, AppError> check_destination_root(std::string_view root) {
    if (!root.empty() && root.front() == '/') return {};
    return fail(AppError::config(
        fmt::format("destination root is not an absolute path: \"{}\"", root)));
}

}  // namespace kv
