/*
 * Answers the device commands that run inline: discovery, the media listing, storage figures, the
 * driver check and the cancellations. Each one reads its arguments first and stops at the first
 * refused one, then calls the device service or the driver probe and answers once, with JSON or an
 * error text. A cancellation fires the matching claim table and then tells the service, and
 * answers null whether or not anything was stopped. The filter that picks the countable assets for
 * a preview also lives here.
 */
#include "commands/bodies.h"
#include "commands/device_commands.h"
#include "commands/error_text.h"
#include "commands/records.h"
#include "commands/respond.h"
#include "device/drivers/drivers.h"
#include "device/service.h"
#include "ipc/json_reader.h"
#include "lib/log/log.h"

namespace kv {
namespace {

constexpr const char* kTarget = "kestrovan_lib::commands";

using ipc::read_arg;
using ipc::read_path_or_id;

void discover_devices_cmd(const std::shared_ptr<AppState>& s, const shell::Request& r) {
    log::debug(kTarget, "discover_devices IPC invoked");
    auto devices = s->device_service->discover_devices();
    if (!devices) return respond_err(r, devices.error().display());
    respond_ok(r, to_json(*devices));
}

void enumerate_dcim_cmd(const std::shared_ptr<AppState>& s, const shell::Request& r) {
    auto udid = read_arg(r.args, r.command, "udid", read_path_or_id);
    if (!udid) return respond_err(r, udid.error());
    log::debug(kTarget, "enumerate_dcim IPC invoked", {log::f("udid", *udid)});
    // The progress callback is empty, so the caller hears nothing until the whole listing is
    // answered.
    auto assets = s->device_service->enumerate_dcim_device(*udid, [](const ScanProgress&) {});
    if (!assets) return respond_err(r, assets.error().display());
    respond_ok(r, to_json(*assets));
}

void device_storage_info_cmd(const std::shared_ptr<AppState>& s, const shell::Request& r) {
    auto udid = read_arg(r.args, r.command, "udid", read_path_or_id);
    if (!udid) return respond_err(r, udid.error());
    log::debug(kTarget, "device_storage_info IPC invoked", {log::f("udid", *udid)});
    auto info = s->device_service->get_storage_info_device(*udid);
    if (!info) return respond_err(r, info.error().display());
    respond_ok(r, to_json(*info));
}

void cancel_pair_cmd(const std::shared_ptr<AppState>& s, const shell::Request& r) {
    auto udid = read_arg(r.args, r.command, "udid", read_path_or_id);
    if (!udid) return respond_err(r, udid.error());
    log::debug(kTarget, "cancel_pair IPC invoked", {log::f("udid", *udid)});
    // The claims reach a pairing still waiting for its turn, the service's
    // own token one that already runs.
    s->pair_claims.fire(*udid);
    s->device_service->cancel_pair(*udid);
    respond_null(r);
}

void cancel_scan_cmd(const std::shared_ptr<AppState>& s, const shell::Request& r) {
    auto udid = read_arg(r.args, r.command, "udid", read_path_or_id);
    if (!udid) return respond_err(r, udid.error());
    log::debug(kTarget, "cancel_scan IPC invoked", {log::f("udid", *udid)});
    // Stops every listing claimed under this device id, so a scan and a preview of the same device
    // end together.
    s->scan_claims.fire(*udid);
    s->device_service->cancel_scan(*udid);
    respond_null(r);
}

void cancel_download_cmd(const std::shared_ptr<AppState>& s, const shell::Request& r) {
    auto udid = read_arg(r.args, r.command, "udid", read_path_or_id);
    if (!udid) return respond_err(r, udid.error());
    auto remote = read_arg(r.args, r.command, "remotePath", read_path_or_id);
    if (!remote) return respond_err(r, remote.error());
    log::debug(kTarget, "cancel_download IPC invoked",
               {log::f("udid", *udid), log::f("remote", *remote)});
    // The key matches only when both texts are equal, so a download of the same path from another
    // device goes on.
    s->download_claims.fire(DownloadKey{*udid, *remote});
    s->device_service->cancel_download(*udid, *remote);
    respond_null(r);
}

void check_apple_drivers_cmd(const std::shared_ptr<AppState>& s, const shell::Request& r) {
    log::debug(kTarget, "check_apple_drivers IPC invoked");
    auto status = probe_apple_drivers(s->drivers);
    if (!status) return respond_err(r, device_error_text(status.error()));
    respond_ok(r, to_json(*status));
}

}  // namespace

// The result points into the caller's vector and keeps its order, so that vector must outlive it
// and not be changed meanwhile; a temporary argument would leave the pointers dangling. Of a photo
// of 5 bytes, a video of 0 bytes and an Unknown file of 9 bytes, only the photo is kept.
std::vector<const RemoteAsset*> preview_countable_assets(const std::vector<RemoteAsset>& assets) {
    std::vector<const RemoteAsset*> out;
    for (const auto& a : assets)
        if (a.bytes > 0 && a.media_type != MediaType::Unknown) out.push_back(&a);
    return out;
}

void register_device_commands(CommandTable& t) {
    t.add_inline("discover_devices", discover_devices_cmd);
    t.add_inline("enumerate_dcim", enumerate_dcim_cmd);
    t.add_inline("device_storage_info", device_storage_info_cmd);
    t.add_inline("check_apple_drivers_cmd", check_apple_drivers_cmd);
    t.add_inline("cancel_pair", cancel_pair_cmd);
    t.add_inline("cancel_scan", cancel_scan_cmd);
    t.add_inline("cancel_download", cancel_download_cmd);
}

}  // namespace kv
