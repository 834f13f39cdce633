// Feeds arbitrary bytes, parsed as JSON, to the argument readers: they must
// answer a value or a reason for every input, never crash or throw.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ipc/args.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // The bridge hands the readers an already parsed value; invalid JSON never
    // reaches them. Depth is bounded as the bridge bounds it.
    auto depth_ok = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) { return depth <= 128; };
    auto j = nlohmann::json::parse(text, depth_ok, false);
    if (j.is_discarded()) return 0;
    (void)kv::ipc::read_start_transfer_args(j);
    (void)kv::ipc::read_transfer_plan_request(j);
    (void)kv::ipc::read_transfer_plan_filters(j);
    (void)kv::ipc::read_organization_style(j);
    (void)kv::ipc::read_media_type(j);
    (void)kv::ipc::describe(j);
    return 0;
}
