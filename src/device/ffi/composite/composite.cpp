/*
 * Presents several device backends as one. Listing asks the members in turn and puts the entry's
 * prefix before each id; a call that names a device takes such an id, finds the member and passes
 * the call on with the prefix removed. Adding and removing must stay exact opposites, because the
 * ids handed out by the list come back through routing. Listing carries on past a failing member,
 * while a routed call returns its member's result unchanged. Only the entry list is kept, so a
 * routed call needs no listing before it.
 */
#include "device/ffi/composite/composite.h"

#include <utility>

#include "lib/log/log.h"

namespace kv {
namespace {

constexpr std::string_view kTarget = "kestrovan_lib::device::ffi::composite";

// Lowers ASCII letters only, so the result does not depend on the locale: "VID_05AC" and
// "vid_05Ac" both match. 05ac is Apple's USB vendor id.
bool contains_apple_vendor_id(std::string_view id) {
    std::string lower(id);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower.find("vid_05ac") != std::string::npos;
}

}  // namespace

// The result points into `entries`, so it must not outlive that list or a change to it.
DeviceResult<RoutedId> route_device_id(const std::vector<BackendEntry>& entries,
                                       const std::string& id) {
    const DeviceSource family = device_source_of_id(id);
    for (const auto& entry : entries) {
        // Keep one entry per family: routing stops at the first match, so a second entry with the
        // same source would be listed but never called.
        if (entry.source != family) continue;
        RoutedId routed{&entry, id};
        // With the prefix "vol:" the id "vol:abc" becomes "abc". An entry without a prefix, or an
        // id that does not start with it, passes the id on whole.
        if (entry.prefix && id.compare(0, entry.prefix->size(), *entry.prefix) == 0)
            routed.local_id = id.substr(entry.prefix->size());
        return routed;
    }
    return fail(DeviceError::not_connected(id));
}

std::string composite_description(const std::vector<BackendEntry>& entries) {
    std::string out;
    for (const auto& entry : entries) {
        if (!out.empty()) out += "; ";
        out += entry.backend->name();
    }
    return out;
}

CompositeBackend::CompositeBackend(std::vector<BackendEntry> entries)
    : entries_(std::move(entries)) {}

DeviceResult<std::vector<DeviceInfo>> CompositeBackend::list_devices() {
    std::vector<DeviceInfo> all;
    for (const auto& entry : entries_) {
        auto listed = entry.backend->list_devices();
        if (!listed) {
            log::warn(kTarget, "list_devices failed for one backend; skipping it this poll",
                      {log::f("backend", entry.backend->name()),
                       log::f("error", listed.error().display())});
            // The member's devices are absent from this answer only; the next call asks it again.
            continue;
        }
        for (auto& device : *listed) {
            // The check is limited to MTP entries because the same phone is listed by the Apple
            // member under another id, and keeping both would show it twice.
            if (entry.source == DeviceSource::Mtp && contains_apple_vendor_id(device.id)) {
                log::debug(kTarget,
                           "composite: skipping Apple device seen via MTP (handled by iOS backend)",
                           {log::f("id", device.id)});
                continue;
            }
            // From here on the id routes back to this member: "abc" from the "mtp:" entry becomes
            // "mtp:abc".
            if (entry.prefix) device.id = *entry.prefix + device.id;
            all.push_back(std::move(device));
        }
    }
    return all;
}

DeviceResult<std::vector<RemoteAsset>> CompositeBackend::enumerate_dcim(
    const std::string& id, std::stop_token cancel, const ScanProgressFn& progress) {
    // The routed calls below share this shape: an id without a member ends here, before a backend
    // is touched, and the member sees only its own form of the id. The entry pointer stays valid
    // because the list is const.
    auto routed = route_device_id(entries_, id);
    if (!routed) return fail(std::move(routed.error()));
    return routed->entry->backend->enumerate_dcim(routed->local_id, std::move(cancel), progress);
}

DeviceResult<PairingState> CompositeBackend::pairing_state(const std::string& id) {
    auto routed = route_device_id(entries_, id);
    if (!routed) return fail(std::move(routed.error()));
    return routed->entry->backend->pairing_state(routed->local_id);
}

DeviceResult<std::uint64_t> CompositeBackend::download_file(const std::string& id,
                                                            const std::string& remote_path,
                                                            const std::filesystem::path& target,
                                                            const DownloadProgressFn& progress,
                                                            std::stop_token cancel) {
    auto routed = route_device_id(entries_, id);
    if (!routed) return fail(std::move(routed.error()));
    return routed->entry->backend->download_file(routed->local_id, remote_path, target, progress,
                                                 std::move(cancel));
}

DeviceResult<StorageInfo> CompositeBackend::get_storage_info(const std::string& id) {
    auto routed = route_device_id(entries_, id);
    if (!routed) return fail(std::move(routed.error()));
    return routed->entry->backend->get_storage_info(routed->local_id);
}

DeviceStatus CompositeBackend::stream_transfer(const std::string& id, std::stop_token cancel,
                                               TransferSink& sink) {
    auto routed = route_device_id(entries_, id);
    if (!routed) return fail(std::move(routed.error()));
    return routed->entry->backend->stream_transfer(routed->local_id, std::move(cancel), sink);
}

DeviceStatus CompositeBackend::refresh_device_list(const std::string& id) {
    auto routed = route_device_id(entries_, id);
    if (!routed) return fail(std::move(routed.error()));
    return routed->entry->backend->refresh_device_list(routed->local_id);
}

std::string CompositeBackend::description() const {
    return composite_description(entries_);
}

}  // namespace kv
