// The argument records of the transfer commands and their readers: the
// object form (keys read in ascending byte order, unknown keys skipped, the
// first failing value ends the reading, then the required keys are checked in
// declaration order) and the array form (values in declaration order).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "db/media_type.h"
#include "ipc/json_reader.h"

namespace kv {

enum class OrganizationStyle { Flat = 0, DateFolders = 1 };

// "flat", "dateFolders".
std::string_view to_text(OrganizationStyle s);

struct TransferPlanFilters {
    std::optional<std::pair<std::int64_t, std::int64_t>> date_range;
    std::set<MediaType> media_types;
    std::optional<std::int64_t> minimum_bytes;
    std::optional<std::int64_t> maximum_bytes;
    std::set<std::string> album_prefixes;

    bool operator==(const TransferPlanFilters&) const = default;
};

struct TransferPlanRequest {
    std::string device_id;
    TransferPlanFilters filters;
    std::optional<std::uint64_t> limit;
    bool include_previously_verified = false;
    std::optional<std::set<std::int64_t>> asset_ids;
    std::optional<std::string> destination_root;

    bool operator==(const TransferPlanRequest&) const = default;
};

struct StartTransferArgs {
    std::string udid;
    std::string destination_root;
    OrganizationStyle destination_style = OrganizationStyle::DateFolders;
    bool convert_heic_to_jpeg = false;
    bool delete_source_after_transfer = false;
    std::optional<TransferPlanRequest> plan;
    std::optional<std::uint32_t> max_attempts_per_asset;
    std::optional<std::uint64_t> initial_retry_delay_ms;

    bool operator==(const StartTransferArgs&) const = default;
};

namespace ipc {

Read<OrganizationStyle> read_organization_style(const Json& v);
Read<MediaType> read_media_type(const Json& v);
Read<TransferPlanFilters> read_transfer_plan_filters(const Json& v);
Read<TransferPlanRequest> read_transfer_plan_request(const Json& v);
Read<StartTransferArgs> read_start_transfer_args(const Json& v);

}  // namespace ipc
}  // namespace kv
