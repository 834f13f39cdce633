/*
 * Turns a DeviceError into text in two forms: display() builds a readable sentence, and debug() a
 * compact form that takes its label from kind_name(). The kind decides which payload is read: text
 * for five of the kinds, io for Io, and neither for the remaining three.
 */
#include "device/model/device_error.h"

#include <fmt/format.h>

#include "lib/log/log.h"

namespace kv {

const char* DeviceError::kind_name(Kind k) {
    switch (k) {
        case Kind::FfiNotBundled:
            return "FfiNotBundled";
        case Kind::Ffi:
            return "Ffi";
        case Kind::AppleServiceNotRunning:
            return "AppleServiceNotRunning";
        case Kind::Cancelled:
            return "Cancelled";
        case Kind::NotConnected:
            return "NotConnected";
        case Kind::DeviceGone:
            return "DeviceGone";
        case Kind::DeviceStalled:
            return "DeviceStalled";
        case Kind::Registry:
            return "Registry";
        case Kind::Io:
            return "Io";
    }
    // Reached just for a value outside the enumerators. Having no default in the switch lets a
    // compiler warn when a new kind lacks a case.
    return "Ffi";
}

std::string DeviceError::display() const {
    switch (kind) {
        case Kind::FfiNotBundled:
            return "libimobiledevice support is not bundled in this build";
        case Kind::Ffi:
            return fmt::format("libimobiledevice ffi error: {}", text);
        case Kind::AppleServiceNotRunning:
            return "Apple Mobile Device Service is not running";
        case Kind::Cancelled:
            return "operation cancelled";
        case Kind::NotConnected:
            return fmt::format("device {} not connected", text);
        case Kind::DeviceGone:
            return fmt::format("device disconnected: {}", text);
        case Kind::DeviceStalled:
            return fmt::format("device unresponsive: {}", text);
        case Kind::Registry:
            return fmt::format("registry: {}", text);
        case Kind::Io:
            return fmt::format("io: {}", io.display());
    }
    return {};
}

std::string DeviceError::debug() const {
    switch (kind) {
        case Kind::FfiNotBundled:
        case Kind::AppleServiceNotRunning:
        case Kind::Cancelled:
            return kind_name(kind);
        case Kind::Io:
            return fmt::format("Io({})", io.debug());
        // A kind added without its own case lands here and prints its text, so one that carries
        // its data elsewhere needs a case above.
        default:
            return fmt::format("{}({})", kind_name(kind), log::quoted(text));
    }
}

}  // namespace kv
