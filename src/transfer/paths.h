// Where a transfer places each file under the destination root: safe names
// made from the device's file names, the optional source-folder level and
// year/month folders, collision-free names, and the native form of a
// relative destination path.
//
// A relative destination path is text with "/" between its components. Every
// component is a sanitised name or the digits of a year or month folder, so
// none is empty, ".", ".." or holds a "/", and none is longer than a file
// system allows: whatever a device calls its files, the result stays under
// the destination root. Relative paths are the run's reserved names and the
// ledger's `relative_path`.
//
// Pure functions except `resolve_name_collision` and `build_destination_path`,
// which look names up in the file system and change the reserved names; the
// caller holds the run's naming lock around them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kv {

// The longest file name (in bytes) the destination's file systems take.
inline constexpr std::size_t kMaxNameBytes = 255;
// Collision names "_1" to "_10000".
inline constexpr int kMaxCollisionSuffix = 10000;

using ReservedNames = std::unordered_set<std::string>;

// Each NUL, '"', '*', '/', ':', '<', '>', '?', '\' and '|' becomes "-"; every
// other byte (control characters included) stays.
std::string sanitize_file_name(std::string_view name);

// A safe path component: `sanitize_file_name`, Unicode white space trimmed at
// both ends, trailing "." and " " removed, "untitled" when nothing is left,
// "_" in front of a reserved device name (CON, PRN, AUX, NUL, COM1-9,
// LPT1-9, by the text before the first "."), and shortened to
// `kMaxNameBytes` at a character boundary keeping its extension.
std::string sanitize_component(std::string_view name);

// The extension (after the last ".", or the whole name without one) is heic
// or heif in any ASCII case.
bool is_heic_name(std::string_view name);

// The name with its extension replaced by "JPG" (a leading "." alone is not
// an extension: ".heic" -> ".heic.JPG").
std::string jpg_file_name(std::string_view name);

// The one decision whether a device file is converted to JPEG: on the
// sanitised name, so that the conversion and the ".JPG" name always agree.
bool converts_to_jpeg(std::string_view device_filename, bool convert_heic);

std::vector<std::string> split_nonempty_segments(std::string_view path);

// `name` shortened to at most `max_bytes` at a UTF-8 character boundary,
// keeping its extension where the extension leaves room for a stem.
std::string shorten_name(std::string_view name, std::size_t max_bytes = kMaxNameBytes);

struct LayoutOptions {
    bool date_folders = false;
    bool convert_heic = false;
    bool smart_copy = true;
    bool keep_source_folder = false;
};

// "YYYY/MM/" (UTC) when date folders are on; the first source folder (or
// "Screenshots") in front when keep source folder is on; then the sanitised
// name (".JPG" when converted). A path already reserved gets a collision
// name. The answer is reserved; nothing when no collision name is free.
std::optional<std::string> build_destination_path(std::string_view filename,
                                                  std::string_view source_relative_path,
                                                  std::int64_t modified_at,
                                                  const LayoutOptions& options,
                                                  const std::filesystem::path& destination_root,
                                                  ReservedNames& reserved);

// The path `build_destination_path` starts from, not reserved and not
// looked up.
std::string destination_layout_path(std::string_view filename,
                                    std::string_view source_relative_path,
                                    std::int64_t modified_at, const LayoutOptions& options);

// The first of "{stem}_{N}.{ext}" (or "{name}_{N}") for N = 1..10000 that is
// neither reserved nor present under the destination root (a symbolic link,
// even a dangling one, is present); reserved before it is answered. Nothing
// when all are taken.
std::optional<std::string> resolve_name_collision(std::string_view relative_path,
                                                  const std::filesystem::path& destination_root,
                                                  ReservedNames& reserved);

// Asked of an entry found at a name being tried (its full path): whether it
// already is the file being placed.
using IsSameFile = std::function<bool(const std::filesystem::path& entry)>;

// A name for a file, and whether the entry there already is that file.
struct ChosenName {
    std::string relative;
    bool already_there = false;  // nothing is to be placed: the copy is there
    bool operator==(const ChosenName&) const = default;
};

// `resolve_name_collision`, except that a candidate that is not reserved and
// holds an entry for which `same` answers true is answered as well, with
// `already_there`. A file placed before under a collision name is found
// there instead of being placed once more. `same` is called under the
// caller's naming lock, for candidates in order.
std::optional<ChosenName> resolve_name_collision(std::string_view relative_path,
                                                 const std::filesystem::path& destination_root,
                                                 ReservedNames& reserved, const IsSameFile& same);

// Where a file whose layout path is `wanted` goes: `wanted` itself when it is
// neither reserved nor present; `wanted` with `already_there` when it is not
// reserved and holds the same file; otherwise the collision names as above.
// The answer is reserved; nothing when no name is left.
std::optional<ChosenName> choose_destination_name(std::string_view wanted,
                                                  const std::filesystem::path& destination_root,
                                                  ReservedNames& reserved, const IsSameFile& same);

// The non-empty "/" segments as components of a relative native path.
std::filesystem::path relative_to_native_path(std::string_view relative_path);
// The root joined with it; nothing when the path has no non-empty segment.
std::optional<std::filesystem::path> relative_to_native_path(const std::filesystem::path& root,
                                                             std::string_view relative_path);

}  // namespace kv
