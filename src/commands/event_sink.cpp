/*
 * Turns device reports into JSON text on the reporting thread and hands them to the shell as named
 * page events. The report methods return nothing, so a failed emit shows up only in the log.
 */
#include "commands/event_sink.h"

#include <fmt/format.h>

#include "commands/records.h"
#include "commands/respond.h"
#include "lib/log/log.h"

namespace kv {

void emit_or_warn(shell::AppHandle& app, std::string_view event, const std::string& payload) {
    auto r = app.emit(event, payload);
    if (!r)
        log::warn("kestrovan_lib", fmt::format("failed to emit {}", event),
                  {log::f("error", r.error())});
}

// The payload is the whole device list, not a difference; with no devices it is an empty array.
void AppEventSink::device_change(const std::vector<DeviceInfo>& devices) {
    emit_or_warn(*app_, "device-change", dump_json(to_json(devices)));
}

void AppEventSink::device_needs_trust(const DeviceNotice& notice) {
    emit_or_warn(*app_, "device-needs-trust", dump_json(to_json(notice)));
}

void AppEventSink::device_locked(const DeviceNotice& notice) {
    emit_or_warn(*app_, "device-locked", dump_json(to_json(notice)));
}

void AppEventSink::transfer_progress(const DownloadProgress& progress) {
    emit_or_warn(*app_, "transfer-progress", dump_json(to_json(progress)));
}

}  // namespace kv
