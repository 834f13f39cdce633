/*
 * Talks to Apple devices through the loaded function table to list them, report their lock and
 * trust state, and read their storage figures. A call for one device checks the udid text, opens a
 * handle, performs a lockdown handshake and turns its return code into flags or an error. Listing
 * is more tolerant: a device that can't be opened or named still appears, under a placeholder
 * name. Scope guards release what was opened in reverse order, so a client goes before its device.
 */
#include "device/ffi/imobile/protocol.h"

#include <fmt/format.h>

#include <memory>

#include "core/utf8.h"
#include "lib/log/log.h"
#include "paths/redact.h"

namespace kv::imobile {
namespace {

using log::f;

// Kept out of is_trust_code, so a handshake reports a device as locked or as needing trust, not
// both.
constexpr int kLockdownPasswordProtected = -17;
constexpr int kDeviceListNoDevice = -3;

// Decides the wording of the error message and whether a failed handshake is logged as unexpected.
// It doesn't decide the trust flag, which lockdown_handshake also sets for codes not listed here.
bool is_trust_code(int code) {
    switch (code) {
        case -18:
        case -19:
        case -20:
        case -21:
        case -29:
        case -31:
            return true;
        default:
            return false;
    }
}

// Releases an opened device handle when the scope ends.
struct DeviceHandle {
    const ImobileApi& api;
    idevice_t device = nullptr;
    ~DeviceHandle() {
        if (device) api.idevice_free(device);
    }
};

// Declare it after the DeviceHandle it depends on: destruction runs in reverse, and the client
// must be freed while its device is still open.
struct LockdownClient {
    const ImobileApi& api;
    lockdownd_client_t client = nullptr;
    ~LockdownClient() {
        if (client) api.lockdownd_client_free(client);
    }
};

// The library reads the udid up to the first NUL, so an embedded one would silently name a
// different device. Such a udid is refused before any library call.
DeviceResult<std::string> udid_text(const std::string& udid) {
    auto c = c_text(udid);
    if (!c) return fail(DeviceError::ffi(fmt::format("udid CString: {}", c.error())));
    return std::move(*c);
}

// Opens the device handle of a udid already made safe for the library.
DeviceResult<idevice_t> open_device(const ImobileApi& api, const std::string& c_udid) {
    idevice_t device = nullptr;
    const int rc = api.idevice_new(&device, c_udid.c_str());
    if (rc != 0) {
        // No guard owns the handle yet, so one set despite the error code is released here.
        if (device) api.idevice_free(device);
        return fail(DeviceError::ffi(fmt::format("idevice_new returned {}", rc)));
    }
    // Ownership passes to the caller, which puts the handle in a DeviceHandle at once.
    return device;
}

// The device name over a plain (handshake-less) lockdown connection.
Expected<std::string, std::string> read_device_name(const ImobileApi& api, idevice_t device) {
    LockdownClient lockdown{api};
    const int crc = api.lockdownd_client_new(device, &lockdown.client, kClientLabel);
    if (crc != 0) return fail(fmt::format("lockdownd_client_new returned {}", crc));
    char* raw = nullptr;
    const int nrc = api.lockdownd_get_device_name(lockdown.client, &raw);
    // Taken over before the code is checked, so a name set alongside an error is still released,
    // with the allocator's free and not delete.
    std::unique_ptr<char, void (*)(void*)> name(raw, api.free);
    if (nrc != 0) return fail(fmt::format("lockdownd_get_device_name returned {}", nrc));
    if (!name) return fail(std::string("lockdownd_get_device_name set name to null"));
    return lossy_utf8(name.get());
}

struct Observed {
    std::string name;
    HandshakeOutcome flags;
};

// Never fails: problems are logged and replaced by a placeholder. The raw udid goes to the
// library, while the cleaned one serves logs and display, since cleaning may have changed its
// bytes.
Observed observe_device(const ImobileApi& api, const char* raw_udid, const std::string& udid) {
    idevice_t device = nullptr;
    const int rc = api.idevice_new(&device, raw_udid);
    if (rc != 0) {
        if (device) api.idevice_free(device);
        log::debug(kLogTarget, "observe_device failed; using placeholder",
                   {f("udid", udid), f("err", fmt::format("idevice_new returned {}", rc))});
        return {placeholder_device_name(udid), {}};
    }
    DeviceHandle handle{api, device};
    Observed out;
    // The name is looked up whatever the handshake returned, because it uses its own connection
    // without a handshake. A locked device can thus still show its real name.
    out.flags = lockdown_handshake(api, device);
    auto name = read_device_name(api, device);
    if (name) {
        out.name = std::move(*name);
    } else {
        log::debug(kLogTarget, "name lookup failed; using placeholder",
                   {f("udid", udid), f("err", name.error())});
        out.name = placeholder_device_name(udid);
    }
    return out;
}

}  // namespace

Expected<std::string, std::string> c_text(std::string_view text) {
    const auto nul = text.find('\0');
    if (nul != std::string_view::npos)
        return fail(fmt::format("nul byte found in provided data at position: {}", nul));
    return std::string(text);
}

HandshakeOutcome lockdown_handshake(const ImobileApi& api, idevice_t device) {
    lockdownd_client_t client = nullptr;
    const int rc = api.lockdownd_client_new_with_handshake(device, &client, kClientLabel);
    // Only the return code matters here, so the client is closed at once, even if it was set by a
    // failed call.
    if (client) api.lockdownd_client_free(client);
    if (rc != 0 && rc != kLockdownPasswordProtected && !is_trust_code(rc))
        log::debug(kLogTarget, "lockdownd handshake unexpected error", {f("rc", rc)});
    if (rc == 0) return {false, false};
    if (rc == kLockdownPasswordProtected) return {true, false};
    // Any other failure counts as needing trust: -17 gives {true, false}, while -19 and an
    // unlisted -5 both give {false, true}.
    return {false, true};
}

std::string placeholder_device_name(std::string_view udid) {
    // Sizes are in bytes. Eight or fewer give plain "iPhone", so the shortened form never shows a
    // whole udid; "00008030-001A" becomes "iPhone (00008030)".
    if (udid.size() < 9) return "iPhone";
    // The cut may fall inside a multi-byte character: its remains show as
    // U+FFFD rather than as broken text.
    return fmt::format("iPhone ({})", lossy_utf8(udid.substr(0, 8)));
}

std::string lockdown_error_message(int code) {
    if (code == kLockdownPasswordProtected) return "device is locked — unlock iPhone to continue";
    if (is_trust_code(code))
        return fmt::format("device requires trust on iPhone (lockdownd rc={})", code);
    return fmt::format("lockdownd handshake returned {}", code);
}

DeviceResult<std::vector<DeviceInfo>> imobile_list_devices(const ImobileApi& api) {
    idevice_info_t* list = nullptr;
    int count = 0;
    const int rc = api.idevice_get_device_list_extended(&list, &count);
    // Having no device attached is a normal answer, an empty list and not an error.
    if (rc == kDeviceListNoDevice) return std::vector<DeviceInfo>{};
    if (rc != 0)
        return fail(
            DeviceError::ffi(fmt::format("idevice_get_device_list_extended returned {}", rc)));
    if (count <= 0 || !list) {
        if (list) api.idevice_device_list_extended_free(list);
        return std::vector<DeviceInfo>{};
    }

    std::vector<DeviceInfo> devices;
    devices.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const idevice_info_t record = list[i];
        // Unusable records are skipped, so the result may hold fewer devices than count.
        if (!record || !record->udid) continue;
        DeviceInfo info;
        info.id = lossy_utf8(record->udid);
        info.transport =
            record->conn_type == CONNECTION_USBMUXD ? Transport::Usb : Transport::Wireless;
        // The raw udid belongs to the list, which must therefore stay allocated until the loop
        // ends.
        Observed seen = observe_device(api, record->udid, info.id);
        info.name = std::move(seen.name);
        info.kind = DeviceKind::Phone;
        info.source = DeviceSource::Ios;
        info.connection_status = ConnectionStatus::Connected;
        info.is_locked = seen.flags.locked;
        info.requires_user_trust = seen.flags.needs_trust;
        devices.push_back(std::move(info));
    }

    // The results hold their own copies by now, so a failure to free the list is logged and the
    // devices are still returned.
    const int frc = api.idevice_device_list_extended_free(list);
    if (frc != 0)
        log::warn(kLogTarget, "idevice_device_list_extended_free returned non-success — leaked",
                  {f("rc", frc)});
    return devices;
}

DeviceResult<PairingState> imobile_pairing_state(const ImobileApi& api, const std::string& udid) {
    auto c_udid = udid_text(udid);
    if (!c_udid) return fail(std::move(c_udid.error()));
    auto device = open_device(api, *c_udid);
    if (!device) return fail(std::move(device.error()));
    DeviceHandle handle{api, *device};
    // A locked or untrusted device is a successful answer here, whereas imobile_storage_info
    // reports the same codes as errors.
    const HandshakeOutcome flags = lockdown_handshake(api, *device);
    return PairingState{flags.locked, flags.needs_trust};
}

DeviceResult<StorageInfo> imobile_storage_info(const ImobileApi& api, const std::string& udid) {
    auto c_udid = udid_text(udid);
    if (!c_udid) return fail(std::move(c_udid.error()));
    auto device = open_device(api, *c_udid);
    if (!device) return fail(std::move(device.error()));
    // Declared in opening order, so scope exit releases the value, then the
    // client, then the device.
    DeviceHandle handle{api, *device};
    LockdownClient lockdown{api};
    // lockdown_handshake can't be used here because it closes its client, and the value query
    // below needs the session open.
    const int hrc =
        api.lockdownd_client_new_with_handshake(*device, &lockdown.client, kClientLabel);
    if (hrc != 0) return fail(DeviceError::ffi(lockdown_error_message(hrc)));

    plist_t raw = nullptr;
    const int vrc = api.lockdownd_get_value(lockdown.client, kDiskUsageDomain, nullptr, &raw);
    // Owned before the checks, so a node delivered together with an error code is freed too.
    std::unique_ptr<void, void (*)(plist_t)> value(raw, api.plist_free);
    if (vrc != 0)
        return fail(DeviceError::ffi(
            fmt::format("lockdownd_get_value({}) returned {}", kDiskUsageDomain, vrc)));
    if (!value) return fail(DeviceError::ffi("lockdownd_get_value returned a null plist"));

    // A figure that reads as 0 (a missing key, a zero, a node that is not an
    // unsigned number) is left absent.
    auto figure = [&](const char* key) -> std::optional<std::uint64_t> {
        // The node belongs to the dictionary and is freed with it, so it gets no guard of its own.
        plist_t node = api.plist_dict_get_item(value.get(), key);
        if (!node) return std::nullopt;
        std::uint64_t v = 0;
        api.plist_get_uint_val(node, &v);
        if (v == 0) return std::nullopt;
        return v;
    };
    // The figures are independent: a missing one leaves its field empty and the call still
    // succeeds.
    StorageInfo info;
    info.total_data_capacity = figure("TotalDataCapacity");
    info.total_data_available = figure("TotalDataAvailable");
    info.total_disk_capacity = figure("TotalDiskCapacity");
    return info;
}

}  // namespace kv::imobile
