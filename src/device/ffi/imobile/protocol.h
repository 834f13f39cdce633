// The Apple backend's conversations with a device through the loaded library
// table: lockdown (device list, pairing state, storage figures) and the Apple
// File Conduit (camera-roll listing, single-file download, streaming walk).
//
// Every operation opens its own device handle, lockdown clients and AFC
// connection and releases all of them before it returns; nothing is shared
// between calls but the read-only `ImobileApi`, so operations on one or
// several devices may run at the same time on any threads. Progress callbacks
// and the sink are called on the caller's thread. Log lines use `kLogTarget`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "device/ffi/imobile/loader.h"
#include "device/model/backend.h"

namespace kv::imobile {

// The client label every lockdown connection gives.
inline constexpr const char* kClientLabel = "Kestrovan";
inline constexpr const char* kAfcService = "com.apple.afc";
inline constexpr const char* kDiskUsageDomain = "com.apple.disk_usage";
inline constexpr int kAfcObjectNotFound = 8;
// The library's code for an AFC stream that broke (the phone was unplugged):
// nothing more can be read over that connection.
inline constexpr int kAfcConnectionLost = 30;
inline constexpr std::uint32_t kDownloadChunk = 1024 * 1024;

// ---- lockdown ----

struct HandshakeOutcome {
    bool locked = false;
    bool needs_trust = false;
    bool operator==(const HandshakeOutcome&) const = default;
};

// One lockdown connection with the pairing handshake, released at once.
// 0: neither flag; -17: locked; any other code: needs trust (a code outside
// the known trust codes is also logged at debug level). Does not close
// `device`.
HandshakeOutcome lockdown_handshake(const ImobileApi& api, idevice_t device);

// "iPhone" for a udid of fewer than 9 bytes, else "iPhone (<first 8 bytes>)".
std::string placeholder_device_name(std::string_view udid);

// The user's text for a failed handshake code.
std::string lockdown_error_message(int code);

// The text form of a udid or path for the library; an embedded NUL answers
// the reason instead.
Expected<std::string, std::string> c_text(std::string_view text);

DeviceResult<std::vector<DeviceInfo>> imobile_list_devices(const ImobileApi& api);
DeviceResult<PairingState> imobile_pairing_state(const ImobileApi& api, const std::string& udid);
DeviceResult<StorageInfo> imobile_storage_info(const ImobileApi& api, const std::string& udid);

// ---- Apple File Conduit ----

// One open AFC connection: device handle, handshake lockdown client, the
// service descriptor of "com.apple.afc" and the AFC client. Move-only; closing
// (destruction) releases whatever was opened, AFC client first and device
// handle last.
class AfcConnection {
  public:
    static DeviceResult<AfcConnection> open(const ImobileApi& api, const std::string& udid);
    AfcConnection(AfcConnection&& other) noexcept;
    AfcConnection& operator=(AfcConnection&&) = delete;
    AfcConnection(const AfcConnection&) = delete;
    AfcConnection& operator=(const AfcConnection&) = delete;
    ~AfcConnection();

    afc_client_t client() const { return afc_; }

  private:
    explicit AfcConnection(const ImobileApi& api) : api_(&api) {}
    const ImobileApi* api_;
    idevice_t device_ = nullptr;
    lockdownd_client_t lockdown_ = nullptr;
    lockdownd_service_descriptor_t service_ = nullptr;
    afc_client_t afc_ = nullptr;
};

struct AfcFileInfo {
    std::int64_t size = 0;         // 0 when absent or unreadable
    std::int64_t modified_at = 0;  // whole seconds since the epoch; 0 = unknown
    bool is_regular_file = false;
    bool operator==(const AfcFileInfo&) const = default;
};

// The entries of a device folder without "." and "..", or the AFC code.
Expected<std::vector<std::string>, int> afc_list_directory(const ImobileApi& api, afc_client_t afc,
                                                           std::string_view path);
// "st_size", "st_mtime" (nanoseconds) and "st_ifmt" of a device path, or the
// AFC code (8 for a path with an embedded NUL or a call without an answer).
Expected<AfcFileInfo, int> read_afc_file_info(const ImobileApi& api, afc_client_t afc,
                                              std::string_view path);

// A signed decimal with an optional leading sign; 0 for anything else.
std::int64_t parse_afc_number(std::string_view text);

// At least 4 bytes, three ASCII digits, then ASCII letters or digits only.
bool is_bucket_folder_name(std::string_view name);

// A bucket folder or file of the camera roll the phone refused while it was
// listed: its device path ("DCIM/101APPLE", "DCIM/100APPLE/IMG_0001.HEIC")
// and the error's display text.
using ListingFailedFn =
    std::function<void(const std::string& device_path, const std::string& error_text)>;

// The regular, non-empty files one level inside each bucket folder of "DCIM".
// A bucket or file the phone refuses is logged, told to `listing_failed` when
// one is given, and skipped; a lost connection while the folders are read
// fails the listing with `DeviceGone`, since what was not read yet would
// otherwise pass for files the phone does not have. So does a refusal once the
// phone is no longer plugged in, whatever code the library gave for it.
DeviceResult<std::vector<RemoteAsset>> imobile_enumerate_dcim(
    const ImobileApi& api, const std::string& udid, std::stop_token cancel,
    const ScanProgressFn& progress, const ListingFailedFn& listing_failed = {});

// "<local>.part": the whole local path with ".part" appended.
std::filesystem::path part_path(const std::filesystem::path& local);

// Copies one device file to `local` through "<local>.part" (a stale one is
// removed, the new one created exclusively with mode 0600), in 1 MiB reads;
// the part file is published by one rename over `local`, so an existing file
// there is replaced only after the last read and survives every failure. On
// failure no part file remains. With `content_hash`, the bytes are hashed
// on their way through the buffer and the BLAKE3 hex text is set on success.
// The copy must hold exactly as many bytes as the phone gave for the file at
// its opening and, with `listed_bytes`, in the listing: a phone that ends a
// file early (a read of 0 bytes before its size) or sends more than its size
// has given no copy of any state the file had, so the download fails as a
// file changed on the device and nothing is placed. The missing folders of
// `local` are made, unless `in_existing_folder` (a walk's target, a fresh
// name in the run's private folder, which is never made again here).
DeviceResult<std::uint64_t> imobile_download_file(
    const ImobileApi& api, const std::string& udid, const std::string& remote_path,
    const std::filesystem::path& local, const DownloadProgressFn& progress, std::stop_token cancel,
    std::string* content_hash = nullptr, std::optional<std::uint64_t> listed_bytes = std::nullopt,
    bool in_existing_folder = false);

// The device side of a transfer: one listing, then the shared per-file walk,
// each download over its own connection and held to the size the listing
// gave. A folder or file the listing could not read goes to the sink's
// `listing_failed`, so that the run names it instead of passing over it.
DeviceStatus imobile_stream_transfer(const ImobileApi& api, const std::string& udid,
                                     std::stop_token cancel, TransferSink& sink);

}  // namespace kv::imobile
