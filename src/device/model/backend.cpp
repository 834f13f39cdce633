/*
 * Supplies the success answers a backend inherits unless it overrides these calls.
 */
#include "device/model/backend.h"

namespace kv {

DeviceResult<PairingState> DeviceBackend::pairing_state(const std::string&) {
    return PairingState{};
}

DeviceStatus DeviceBackend::refresh_device_list(const std::string&) {
    return {};
}

}  // namespace kv
