// The transfer plan: which of a device's indexed camera files a transfer
// would copy, in which order, and how many bytes that makes. It works on what
// the catalogue holds from the device's last index and never asks the device.
//
// `plan_candidates_query` takes the catalogue lock itself and holds it for the
// whole query, the existence tests of earlier copies included, so no indexing
// or ledger write interleaves with it. It reads only through the stores'
// statements, whose values are bound parameters.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/expected.h"
#include "db/asset_store.h"
#include "db/database.h"
#include "error/app_error.h"
#include "ipc/args.h"

namespace kv {

struct PlanItem {
    AssetRecord asset;
    std::uint64_t order_index = 0;  // position in the plan, from 0

    bool operator==(const PlanItem&) const = default;
};

struct TransferPlan {
    std::string device_id;
    std::vector<PlanItem> items;
    std::int64_t total_bytes = 0;  // over the items

    bool operator==(const TransferPlan&) const = default;
};

// Every rule of the filters holds, tested in the order date range, minimum
// size, maximum size, media types, album prefixes; an absent value or an
// empty set applies no rule.
bool asset_matches_filters(const TransferPlanFilters& filters, const AssetRecord& asset);

// With prefixes given, the asset's relative path (it must have one) equals a
// prefix, starts with a prefix followed by "/" (a prefix ending in "/" is the
// start itself), or a prefix is empty. Exact byte comparison.
bool album_prefix_matches(const std::set<std::string>& prefixes, const AssetRecord& asset);

// Ascending by created_at, relative path (absent = ""), file name, asset guid,
// id: a total order.
bool compare_plan_assets(const AssetRecord& a, const AssetRecord& b);

// A catalogue failure is `AppError::Db` and no partial plan is answered; an
// unknown device answers the empty plan. A poisoned lock raises the fatal
// error "database mutex poisoned".
Expected<TransferPlan, AppError> plan_candidates_query(Database& db,
                                                       const TransferPlanRequest& request);

}  // namespace kv
