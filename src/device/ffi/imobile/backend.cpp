/*
 * Puts the Apple operations behind the generic device interface and builds that interface from a
 * freshly loaded library table. Either factory runs the loader and gives its result to one helper,
 * which passes a loading error on or moves the table into shared, read-only storage. Each device
 * call then hands that table to a free function with its own arguments, and the result or error
 * comes back unchanged.
 */
#include "device/ffi/imobile/backend.h"

#include "device/ffi/imobile/protocol.h"

namespace kv::imobile {

ImobileBackend::ImobileBackend(std::shared_ptr<const ImobileApi> api) : api_(std::move(api)) {}

DeviceResult<std::vector<DeviceInfo>> ImobileBackend::list_devices() {
    return imobile_list_devices(*api_);
}

DeviceResult<std::vector<RemoteAsset>> ImobileBackend::enumerate_dcim(
    const std::string& id, std::stop_token cancel, const ScanProgressFn& progress) {
    return imobile_enumerate_dcim(*api_, id, std::move(cancel), progress);
}

DeviceResult<PairingState> ImobileBackend::pairing_state(const std::string& id) {
    return imobile_pairing_state(*api_, id);
}

DeviceResult<std::uint64_t> ImobileBackend::download_file(const std::string& id,
                                                          const std::string& remote_path,
                                                          const std::filesystem::path& target,
                                                          const DownloadProgressFn& progress,
                                                          std::stop_token cancel) {
    return imobile_download_file(*api_, id, remote_path, target, progress, std::move(cancel));
}

DeviceResult<StorageInfo> ImobileBackend::get_storage_info(const std::string& id) {
    return imobile_storage_info(*api_, id);
}

DeviceStatus ImobileBackend::stream_transfer(const std::string& id, std::stop_token cancel,
                                             TransferSink& sink) {
    return imobile_stream_transfer(*api_, id, std::move(cancel), sink);
}

namespace {
DeviceResult<std::shared_ptr<DeviceBackend>> wrap(DeviceResult<ImobileApi> api) {
    // A failed load yields no backend at all, so one built here has a table to dereference in its
    // calls.
    if (!api) return fail(std::move(api.error()));
    // The table moves into a single const allocation, and the pointer is widened to the interface
    // type that the result holds.
    return std::shared_ptr<DeviceBackend>(
        std::make_shared<ImobileBackend>(std::make_shared<const ImobileApi>(std::move(*api))));
}
}  // namespace

DeviceResult<std::shared_ptr<DeviceBackend>> make_imobile_backend() {
    return wrap(load_imobile_api());
}

DeviceResult<std::shared_ptr<DeviceBackend>> make_imobile_backend(const ImobileSearch& search) {
    return wrap(load_imobile_api(search));
}

}  // namespace kv::imobile
