#include "commands/bodies.h"

namespace kv {

void register_device_commands(CommandTable& t) {
    for (const char* name :
         {"discover_devices", "enumerate_dcim", "device_storage_info", "check_apple_drivers_cmd",
          "cancel_scan", "cancel_pair", "cancel_download"})
        t.add_inline(name, [](const std::shared_ptr<AppState>&, const shell::Request& r) {
            answer_not_built(r);
        });
}

}  // namespace kv
