// The device side's error. Its display text is all the page ever sees of it;
// the debug form is what log fields carry.
#pragma once

#include <string>

#include "core/io_error.h"

namespace kv {

struct DeviceError {
    enum class Kind {
        FfiNotBundled,
        Ffi,
        AppleServiceNotRunning,
        Cancelled,
        NotConnected,
        DeviceGone,
        DeviceStalled,
        Registry,
        Io,
    };

    Kind kind = Kind::Ffi;
    std::string text;  // Ffi, NotConnected (the id), DeviceGone, DeviceStalled, Registry
    IoError io;        // Io

    static DeviceError ffi_not_bundled() { return {Kind::FfiNotBundled, {}, {}}; }
    static DeviceError ffi(std::string t) { return {Kind::Ffi, std::move(t), {}}; }
    static DeviceError apple_service_not_running() {
        return {Kind::AppleServiceNotRunning, {}, {}};
    }
    static DeviceError cancelled() { return {Kind::Cancelled, {}, {}}; }
    static DeviceError not_connected(std::string id) {
        return {Kind::NotConnected, std::move(id), {}};
    }
    static DeviceError device_gone(std::string t) { return {Kind::DeviceGone, std::move(t), {}}; }
    static DeviceError device_stalled(std::string t) {
        return {Kind::DeviceStalled, std::move(t), {}};
    }
    static DeviceError registry(std::string t) { return {Kind::Registry, std::move(t), {}}; }
    static DeviceError from_io(IoError e) { return {Kind::Io, {}, std::move(e)}; }

    bool is(Kind k) const { return kind == k; }

    // "operation cancelled", "device {} not connected", "device disconnected: {}", ...
    std::string display() const;
    // "Cancelled", "NotConnected(\"mtp:abc\")", "Io(Os { code: 28, ... })".
    std::string debug() const;
    // "FfiNotBundled", "Ffi", ...
    static const char* kind_name(Kind k);
};

// The text `file_failed` answers with when the walk must stop.
inline constexpr const char* kTooManyConsecutiveFailures =
    "too many consecutive file failures — device may be disconnected";

}  // namespace kv
