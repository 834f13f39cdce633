// Shortening of paths for log lines: a line names the file or folder but none
// of the folders above it. Stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kv {

// The path's last named component ("<empty>" when it has none: the empty
// path, a root, a path ending in ".."), preceded by "…/" (U+2026 and a slash)
// when the path has a non-empty parent. Both "/" and "\" separate components,
// trailing separators are ignored and "." components dropped. Bytes that are
// not valid UTF-8 become U+FFFD. Never fails.
std::string redact_path(const std::filesystem::path& path);

}  // namespace kv
