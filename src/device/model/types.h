// The records that cross the device backend interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/media_type.h"

namespace kv {

enum class DeviceKind { Camera = 0, Phone = 1, Scanner = 2, Storage = 3, Unknown = 4 };
enum class DeviceSource { Ios = 0, Mtp = 1, Storage = 2 };
enum class Transport { Usb = 0, Wireless = 1, Unknown = 2 };
enum class ConnectionStatus { Connected = 0, Disconnected = 1, Unknown = 2 };

// JSON texts: "camera"…"unknown", "ios"/"mtp"/"storage", "usb"/"wireless"/"unknown",
// "connected"/"disconnected"/"unknown".
std::string_view to_text(DeviceKind v);
std::string_view to_text(DeviceSource v);
std::string_view to_text(Transport v);
std::string_view to_text(ConnectionStatus v);

struct DeviceInfo {
    std::string id;
    std::string name;
    DeviceKind kind = DeviceKind::Unknown;
    DeviceSource source = DeviceSource::Storage;
    Transport transport = Transport::Unknown;
    ConnectionStatus connection_status = ConnectionStatus::Unknown;
    bool is_locked = false;
    bool requires_user_trust = false;

    bool operator==(const DeviceInfo&) const = default;
};

struct RemoteAsset {
    std::string remote_path;  // "/"-separated, as the backend's download_file takes it
    std::string filename;
    std::int64_t bytes = 0;
    std::int64_t modified_at = 0;  // seconds since the epoch (UTC); 0 = unknown
    MediaType media_type = MediaType::Unknown;
    std::string relative_path;  // "/"-separated folder path, may be empty

    bool operator==(const RemoteAsset&) const = default;
};

struct StorageInfo {
    std::optional<std::uint64_t> total_data_capacity;
    std::optional<std::uint64_t> total_data_available;
    std::optional<std::uint64_t> total_disk_capacity;

    bool operator==(const StorageInfo&) const = default;
};

struct PairingState {
    bool locked = false;
    bool needs_trust = false;

    bool operator==(const PairingState&) const = default;
};

struct ScanProgress {
    std::uint32_t photos = 0;
    std::uint32_t videos = 0;
    std::uint32_t other = 0;
    std::int64_t bytes = 0;
    std::uint32_t total = 0;

    bool operator==(const ScanProgress&) const = default;
};

// Device ids: an Apple device is its bare UDID, a removable volume "vol:" and
// the volume id, a portable device "mtp:" and its portable-device id. Members
// of the composite backend list and receive the id without the prefix.
// Ids are compared byte for byte, case-sensitively, everywhere.
inline constexpr std::string_view kVolumeIdPrefix = "vol:";
inline constexpr std::string_view kMtpIdPrefix = "mtp:";

// The family of a device id by its first four bytes, tested only when the id
// is at least four bytes long: "vol:" is Storage, "mtp:" is Mtp, anything
// else (upper-case "VOL:" and shorter ids included) is Ios.
DeviceSource device_source_of_id(std::string_view id);

// The media kind of a file name from its extension (the text after the last
// ".", or the whole name without one), ASCII case-insensitive.
MediaType media_type_from_extension(std::string_view filename);

}  // namespace kv
