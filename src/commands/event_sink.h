// The application's device event sink: each report of the device service
// becomes one page event. A failed emit is logged and otherwise ignored.
//
// Threads: called on the thread of whichever device operation reports; holds
// no lock of its own (the shell's emit may be called from any thread).
#pragma once

#include <memory>

#include "device/service.h"
#include "platform/shell/shell.h"

namespace kv {

class AppEventSink final : public DeviceEventSink {
  public:
    explicit AppEventSink(std::shared_ptr<shell::AppHandle> app) : app_(std::move(app)) {}
    void device_change(const std::vector<DeviceInfo>& devices) override;
    void device_needs_trust(const DeviceNotice& notice) override;
    void device_locked(const DeviceNotice& notice) override;
    void transfer_progress(const DownloadProgress& progress) override;

  private:
    std::shared_ptr<shell::AppHandle> app_;
};

// Emits `event` with `payload`; on failure logs WARN "failed to emit {event}"
// with the field `error` (target "kestrovan_lib").
void emit_or_warn(shell::AppHandle& app, std::string_view event, const std::string& payload);

}  // namespace kv
