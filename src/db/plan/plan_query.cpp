/*
 * Narrows a device's indexed assets in stages and turns the survivors into a numbered, sorted plan
 * with a byte total. Tests on the in-memory records come first, then one ledger lookup for the
 * assets still left, and the file-system probe last, just for ledger rows that already count as
 * verified. Sorting comes before the limit, so a limited plan is the head of the full order. An
 * empty intermediate list ends the query early with a plan that carries only the device id.
 */
#include "db/plan/plan_query.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "db/transfer_store.h"
#include "transfer/paths.h"

namespace kv {
namespace {

// Where an earlier verified copy would lie under the request's destination,
// when the stored path names one. A stored path that would climb out of the
// destination ("." or ".." components) names none: the plan only asks about
// entries inside the folder the page gave.
std::optional<std::filesystem::path> earlier_copy_path(
    const std::string& destination_root, const std::optional<std::string>& dest_path) {
    // A row without a stored path names no file, so with a destination given its asset is planned
    // again.
    if (!dest_path) return std::nullopt;
    // Whole segments are compared: "a/../b" is turned down, while a name such as "a..b" passes.
    for (const auto& segment : split_nonempty_segments(*dest_path))
        if (segment == "." || segment == "..") return std::nullopt;
    return relative_to_native_path(std::filesystem::path(destination_root), *dest_path);
}

// The entry's metadata can be read (links followed, as a metadata query does).
bool entry_exists(const std::filesystem::path& p) {
    struct stat st {};
    // A failing stat counts as absent whatever the cause, a missing file or a denied folder alike,
    // and the asset then stays in the plan.
    return ::stat(p.c_str(), &st) == 0;
}

// The ledger's flag and its status must agree before a copy counts. Without a destination in the
// request the ledger alone decides; with one, the file must also still be there.
bool already_verified(const TransferRow& row, const TransferPlanRequest& request) {
    if (!row.verified) return false;
    if (row.status != TransferStatus::Verified && row.status != TransferStatus::Skipped)
        return false;
    if (!request.destination_root) return true;
    auto path = earlier_copy_path(*request.destination_root, row.dest_path);
    return path && entry_exists(*path);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    // Signed overflow is undefined in C++, hence the checked builtin. Two addends overflow only
    // when they share a sign, so the sign of `b` tells which end was passed: the maximum plus 1
    // stays at the maximum.
    if (__builtin_add_overflow(a, b, &out))
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    return out;
}

}  // namespace

bool album_prefix_matches(const std::set<std::string>& prefixes, const AssetRecord& asset) {
    if (prefixes.empty()) return true;
    // Tested before the loop, so an asset without a path fails even against an empty prefix.
    if (!asset.relative_path) return false;
    const std::string& path = *asset.relative_path;
    for (const auto& p : prefixes) {
        if (p.empty() || path == p) return true;
        if (p.back() == '/') {
            if (path.starts_with(p)) return true;
        } else if (path.size() > p.size() && path.starts_with(p) && path[p.size()] == '/') {
            return true;
        }
    }
    return false;
}

bool asset_matches_filters(const TransferPlanFilters& f, const AssetRecord& a) {
    // Both ends of the range are inclusive, as are the two size bounds below.
    if (f.date_range && (a.created_at < f.date_range->first || a.created_at > f.date_range->second))
        return false;
    if (f.minimum_bytes && a.bytes < *f.minimum_bytes) return false;
    if (f.maximum_bytes && a.bytes > *f.maximum_bytes) return false;
    if (!f.media_types.empty() && f.media_types.count(a.media_type) == 0) return false;
    return album_prefix_matches(f.album_prefixes, a);
}

bool compare_plan_assets(const AssetRecord& a, const AssetRecord& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    const std::string_view ra = a.relative_path ? std::string_view(*a.relative_path) : "";
    const std::string_view rb = b.relative_path ? std::string_view(*b.relative_path) : "";
    if (int c = ra.compare(rb); c != 0) return c < 0;
    if (int c = a.filename.compare(b.filename); c != 0) return c < 0;
    if (int c = a.asset_guid.compare(b.asset_guid); c != 0) return c < 0;
    // `std::sort` does not keep equal elements in place, so the id settles remaining ties and
    // repeated queries give the same order.
    return a.id < b.id;
}

Expected<TransferPlan, AppError> plan_candidates_query(Database& db,
                                                       const TransferPlanRequest& request) {
    return db.with_conn([&](sqlite::Connection& conn) -> Expected<TransferPlan, AppError> {
        TransferPlan plan;
        plan.device_id = request.device_id;

        auto listed = list_device_assets(conn, request.device_id);
        if (!listed) return fail(AppError::from_db(std::move(listed.error())));

        std::vector<AssetRecord> kept;
        for (auto& a : *listed) {
            if (!asset_matches_filters(request.filters, a)) continue;
            // An empty id set restricts nothing, just like an absent one.
            if (request.asset_ids && !request.asset_ids->empty() &&
                request.asset_ids->count(a.id) == 0)
                continue;
            // Applies even to assets requested by id: without a positive size and a known media
            // type they are not planned.
            if (a.bytes <= 0 || a.media_type == MediaType::Unknown) continue;
            kept.push_back(std::move(a));
        }
        if (kept.empty()) return plan;

        std::vector<std::int64_t> ids;
        ids.reserve(kept.size());
        for (const auto& a : kept) ids.push_back(a.id);
        auto records = transfers_for_assets(conn, ids);
        if (!records) return fail(AppError::from_db(std::move(records.error())));

        if (!request.include_previously_verified) {
            std::erase_if(kept, [&](const AssetRecord& a) {
                auto it = records->find(a.id);
                // An asset without a ledger row has never been recorded as copied and is kept.
                return it != records->end() && already_verified(it->second, request);
            });
            if (kept.empty()) return plan;
        }

        std::sort(kept.begin(), kept.end(), compare_plan_assets);
        // A limit of 0 gives an empty plan. The comparison also ensures that the value fits
        // `std::size_t` before the cast.
        if (request.limit && *request.limit < kept.size())
            kept.resize(static_cast<std::size_t>(*request.limit));

        plan.items.reserve(kept.size());
        for (auto& a : kept) {
            plan.total_bytes = saturating_add(plan.total_bytes, a.bytes);
            // The index is read before the push takes effect, so the first item gets 0. The size
            // is added one line earlier, while the record has not yet been moved from.
            plan.items.push_back(PlanItem{std::move(a), plan.items.size()});
        }
        return plan;
    });
}

}  // namespace kv
