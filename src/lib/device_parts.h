// The real members of the device service: the Apple backend when its
// libraries load, the removable-volume backend, and the portable-device
// backend when it can be set up.
#pragma once

#include <filesystem>
#include <memory>

#include "device/service.h"
#include "platform/volumes/volume_source.h"

namespace kv {

// `program_dir`: the folder of the running program, where the Apple libraries
// are looked for first. `volumes`, when set, replaces the system's mounted
// removable volumes as the source of the removable-volume member.
DeviceServiceParts production_device_parts(const std::filesystem::path& program_dir,
                                           std::shared_ptr<VolumeSource> volumes = nullptr);

// The folder of the running program ("/proc/self/exe"'s folder).
std::filesystem::path program_dir();

}  // namespace kv
