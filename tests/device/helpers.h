// Small builders and log renderers shared by the device service tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "device/model/types.h"
#include "lib/log/log.h"
#include "support/support.h"

namespace kv::test {

inline constexpr std::string_view kServiceTarget = "kestrovan_lib::device::service";
inline constexpr std::string_view kCompositeTarget = "kestrovan_lib::device::ffi::composite";
inline constexpr std::string_view kCommandsTarget = "kestrovan_lib::commands";

// Callers vary identity, lock, trust and transport; kind, source and connection status are fixed,
// so each result is a connected iOS phone, over USB unless told otherwise. Fields not set here
// keep the DeviceInfo defaults.
inline DeviceInfo device(std::string id, std::string name, bool locked = false, bool trust = false,
                         Transport transport = Transport::Usb) {
    DeviceInfo d;
    d.id = std::move(id);
    d.name = std::move(name);
    d.kind = DeviceKind::Phone;
    d.source = DeviceSource::Ios;
    d.transport = transport;
    d.connection_status = ConnectionStatus::Connected;
    d.is_locked = locked;
    d.requires_user_trust = trust;
    return d;
}

// "INFO device connected udid=A name=B" for every event of the target.
inline std::vector<std::string> log_lines(const LogCapture& capture, std::string_view target) {
    std::vector<std::string> out;
    for (const auto& e : capture.events()) {
        // Targets are compared whole, so events of a longer target that merely starts with this
        // one are left out.
        if (e.target != target) continue;
        std::string line = std::string(log::level_name(e.level)) + " " + e.message;
        // Fields follow in the order the event holds them, with values unquoted, so an expected
        // line must match both field order and spacing.
        for (const auto& f : e.fields) line += " " + f.name + "=" + f.value;
        out.push_back(std::move(line));
    }
    return out;
}

}  // namespace kv::test
