/*
 * Assembles the Apple, storage and portable-device backends into one set of parts, and locates the
 * running program's folder through Linux's /proc.
 */
#include "lib/device_parts.h"

#include <system_error>

#include "device/ffi/imobile/backend.h"
#include "device/ffi/storage/storage_backend.h"
#include "device/ffi/wpd/mod.h"
#include "platform/mtp/libmtp/libmtp_devices.h"

namespace kv {

DeviceServiceParts production_device_parts(const std::filesystem::path& dir,
                                           std::shared_ptr<VolumeSource> volumes) {
    DeviceServiceParts parts;
    parts.apple = imobile::make_imobile_backend(imobile::ImobileSearch{dir});
    parts.storage = volumes
                        ? std::make_shared<StorageBackend>(std::move(volumes), kStreamCopiesAtOnce)
                        : new_storage_backend();
    parts.wpd = new_wpd_backend(mtp::make_libmtp_portable_devices());
    return parts;
}

std::filesystem::path program_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // The error-code overloads report failure without a filesystem exception. If the link can't be
    // read the working directory stands in, and if that fails too the result is an empty path.
    if (ec) return std::filesystem::current_path(ec);
    return exe.parent_path();
}

}  // namespace kv
