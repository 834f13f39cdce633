// Feeds arbitrary bytes, parsed as JSON, to the argument readers: they must
// answer a value or a reason for every input, never crash or throw.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ipc/args.h"
#include "ipc/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // The readers get what the channel's own parsing lets through: valid JSON
    // of at most 128 levels.
    auto parsed = kv::ipc::parse_json(text);
    if (!parsed) return 0;
    const nlohmann::json& j = *parsed;
    (void)kv::ipc::read_start_transfer_args(j);
    (void)kv::ipc::read_transfer_plan_request(j);
    (void)kv::ipc::read_transfer_plan_filters(j);
    (void)kv::ipc::read_organization_style(j);
    (void)kv::ipc::read_media_type(j);
    (void)kv::ipc::describe(j);
    return 0;
}
