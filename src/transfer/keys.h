// The two ledger keys besides the fingerprint: the device key, which stays the
// same from one connection of a device to the next, and the destination key.
// The transfer, the `copied_count` command and the transfer preview all build
// them here, so they look up the same ledger rows. Pure functions apart from
// the file-system lookup of `normalize_dest_root`; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kv {

// "name:" and the name trimmed of Unicode white space and fully lower-cased;
// nothing for a name that is empty after trimming.
std::optional<std::string> device_key_from_name(std::string_view name);

// The trimmed id (prefix and case kept); for an "mtp:" id whose instance part
// (the last "#" part that is neither empty nor "{…") holds "&" or is missing,
// the name key instead, because such an instance part is given per port.
// Falls back to the name key, then "unknown-device".
std::string derive_device_key(std::string_view device_id, std::string_view device_name);

// The folder's canonical path (symbolic links resolved) when it exists, else
// the given text unchanged; without trailing "/" ("/" itself stays "/"). Case
// is kept: two folders that differ only in case are two destinations.
std::string normalize_dest_root(std::string_view destination_root);

}  // namespace kv
