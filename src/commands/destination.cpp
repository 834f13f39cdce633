/*
 * Checks a destination root in two stages, first its text and then the folder itself.
 */
#include "commands/destination.h"

#include <fmt/format.h>

#include <filesystem>

#include "transfer/run.h"

namespace kv {

Expected<void, AppError> check_destination_root(std::string_view root) {
    // "/media/x" passes, "media/x" and "" do not; the empty test must come before front().
    if (!root.empty() && root.front() == '/') return {};
    return fail(AppError::config(
        fmt::format("destination root is not an absolute path: \"{}\"", root)));
}

Expected<void, AppError> check_destination_usable(std::string_view root) {
    if (auto absolute = check_destination_root(root); !absolute) return absolute;
    // Reached only with an absolute path, so the working directory plays no part.
    return check_destination_folder(std::filesystem::path(root));
}

}  // namespace kv
