/*
 * Turns the JSON arguments of the transfer commands into typed records. Each record type has one
 * table of field descriptions, and read_record() picks the object or the array walk by the shape
 * of the value; both walks run the same table. Records nest: the start table reads its plan
 * through the request table, which reads its filters through the filter table. The first failure
 * comes back as a Reason and the half-filled record is dropped. Table order is part of the
 * behaviour, since it sets the array positions and which missing key is reported first.
 */
#include "ipc/args.h"

#include <functional>
#include <map>
#include <vector>

namespace kv {

std::string_view to_text(OrganizationStyle s) {
    return s == OrganizationStyle::Flat ? "flat" : "dateFolders";
}

namespace ipc {
namespace {

// One field of a record: how its value is read into the record, and what an
// absent value means in each form.
template <class R>
struct FieldSpec {
    const char* key;
    // Stores the value in the record itself, so that fields of different types fit into one table.
    std::function<Expected<void, Reason>(const Json&, R&)> read;
    bool required_in_object;  // absent key → missing field
    bool defaulted_in_array;  // a missing trailing element takes its default
};

// The object form: members in ascending byte order of their keys (the order
// nlohmann's map keeps), unknown keys skipped, a known key that the text gave
// twice refused where the walk reaches it, required keys checked after.
template <class R>
Read<R> read_object(const Json& obj, const std::vector<FieldSpec<R>>& fields) {
    // An absent optional key keeps the record's own default; `convert_heic_to_jpeg`, for example,
    // stays false.
    R out{};
    std::vector<bool> seen(fields.size(), false);
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (it.key() != fields[i].key) continue;
            // Checked before the value is read, so a repeated key is reported even when its value
            // is bad too. The JSON object holds one entry per key, so the walk itself cannot
            // notice the repeat.
            if (repeated_key(obj, it.key())) return fail(duplicate_field(it.key()));
            auto r = fields[i].read(it.value(), out);
            if (!r) return fail(r.error());
            // A null value counts as present: a required key given as null goes to its reader and
            // is not reported as missing.
            seen[i] = true;
            break;
        }
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].required_in_object && !seen[i]) return fail(missing_field(fields[i].key));
    return out;
}

// The array form: one element per field in declaration order. Once an element
// is missing, every later field is missing too; the first missing field
// without a default reports its position.
template <class R>
Read<R> read_array(const Json& arr, const std::vector<FieldSpec<R>>& fields,
                   std::string_view length_expectation) {
    R out{};
    const std::size_t n = arr.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // A request array of one element skips `filters`, which has a default, and fails at
        // `limit` with position 2, not with its length 1.
        if (i >= n) {
            if (fields[i].defaulted_in_array) continue;
            return fail(invalid_length(i, length_expectation));
        }
        auto r = fields[i].read(arr[i], out);
        if (!r) return fail(r.error());
    }
    // Checked last, so a bad value among the known fields is reported before the surplus. Here the
    // real length is given: seven elements for the six request fields report 7.
    if (n > fields.size()) return fail(invalid_length(n, "fewer elements in array"));
    return out;
}

template <class R>
Read<R> read_record(const Json& v, const std::vector<FieldSpec<R>>& fields,
                    std::string_view struct_name, std::string_view length_expectation) {
    if (v.is_object()) return read_object(v, fields);
    if (v.is_array()) return read_array(v, fields, length_expectation);
    return fail(invalid_type(v, struct_name));
}

// Joins a typed reader to the member it fills; the member is assigned only after the reader has
// succeeded. Both are captured by value because the tables outlive the call that builds them.
template <class T, class R, class F>
std::function<Expected<void, Reason>(const Json&, R&)> into(T R::*member, F read) {
    return [member, read](const Json& v, R& out) -> Expected<void, Reason> {
        auto r = read(v);
        if (!r) return fail(r.error());
        out.*member = std::move(*r);
        return {};
    };
}

// Callers name T explicitly, since it cannot be deduced from a lambda passed as a std::function.
// Repeats collapse without an error: ["photo", "photo"] gives one entry.
template <class T>
Read<std::set<T>> read_set(const Json& v, const std::function<Read<T>(const Json&)>& element) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    std::set<T> out;
    for (const auto& e : v) {
        auto r = element(e);
        if (!r) return fail(r.error());
        out.insert(std::move(*r));
    }
    return out;
}

// A short array is refused before its elements are read, a long one after: [1] fails on its
// length, [1, "x", 3] on "x".
Read<std::pair<std::int64_t, std::int64_t>> read_date_range_pair(const Json& v) {
    if (!v.is_array()) return fail(invalid_type(v, "a tuple of size 2"));
    if (v.size() < 2) return fail(invalid_length(v.size(), "a tuple of size 2"));
    auto lo = read_i64(v[0]);
    if (!lo) return fail(lo.error());
    auto hi = read_i64(v[1]);
    if (!hi) return fail(hi.error());
    if (v.size() > 2) return fail(invalid_length(v.size(), "fewer elements in array"));
    return std::pair{*lo, *hi};
}

const std::vector<FieldSpec<TransferPlanFilters>>& filter_fields() {
    using F = TransferPlanFilters;
    // Built once, on first use, and then shared; the language makes this initialisation
    // thread-safe. The two flags are independent: {} is a valid filter object, but an array needs
    // its first four elements, because `maximumBytes` has no array default. Three elements fail at
    // position 3.
    static const std::vector<FieldSpec<F>> fields = {
        {"dateRange",
         into(&F::date_range,
              [](const Json& v) {
                  return read_optional<std::pair<std::int64_t, std::int64_t>>(v,
                                                                              read_date_range_pair);
              }),
         false, false},
        {"mediaTypes",
         into(&F::media_types,
              [](const Json& v) { return read_set<MediaType>(v, read_media_type); }),
         false, true},
        {"minimumBytes",
         into(&F::minimum_bytes,
              [](const Json& v) { return read_optional<std::int64_t>(v, read_i64); }),
         false, false},
        {"maximumBytes",
         into(&F::maximum_bytes,
              [](const Json& v) { return read_optional<std::int64_t>(v, read_i64); }),
         false, false},
        {"albumPrefixes",
         into(&F::album_prefixes,
              [](const Json& v) { return read_set<std::string>(v, read_string); }),
         false, true},
    };
    return fields;
}

const std::vector<FieldSpec<TransferPlanRequest>>& request_fields() {
    using R = TransferPlanRequest;
    // In the array form `assetIds` is the last field without a default, so five elements are
    // enough and `destinationRoot` then stays empty.
    static const std::vector<FieldSpec<R>> fields = {
        {"deviceId", into(&R::device_id, read_path_or_id), true, false},
        {"filters", into(&R::filters, read_transfer_plan_filters), false, true},
        {"limit",
         into(&R::limit,
              [](const Json& v) {
                  return read_optional<std::uint64_t>(
                      v, [](const Json& x) { return read_u64(x, kUsize); });
              }),
         false, false},
        {"includePreviouslyVerified", into(&R::include_previously_verified, read_bool), false,
         true},
        {"assetIds",
         into(&R::asset_ids,
              [](const Json& v) {
                  // An absent key leaves no set, while [] gives a present but empty one, so users
                  // of the record can tell the two apart.
                  return read_optional<std::set<std::int64_t>>(
                      v, [](const Json& x) { return read_set<std::int64_t>(x, read_i64); });
              }),
         false, false},
        {"destinationRoot",
         into(&R::destination_root,
              [](const Json& v) -> Read<std::optional<std::string>> {
                  if (v.is_null()) return std::optional<std::string>{};
                  if (!v.is_string()) return fail(invalid_type(v, "path string"));
                  // A std::string can hold a NUL, but a C-style path ends at it, so a name with
                  // one inside would be cut short there.
                  if (v.get_ref<const std::string&>().find('\0') != std::string::npos)
                      return fail(nul_in_string(v, "path string"));
                  return std::optional<std::string>{v.get<std::string>()};
              }),
         false, true},
    };
    return fields;
}

const std::vector<FieldSpec<StartTransferArgs>>& start_fields() {
    using S = StartTransferArgs;
    // The array form needs all eight elements, because the last has no default. With three, both
    // switches are skipped and the reading fails at `plan`, position 5.
    static const std::vector<FieldSpec<S>> fields = {
        {"udid", into(&S::udid, read_path_or_id), true, false},
        {"destinationRoot", into(&S::destination_root, read_path_or_id), true, false},
        {"destinationStyle", into(&S::destination_style, read_organization_style), true, false},
        {"convertHeicToJpeg", into(&S::convert_heic_to_jpeg, read_bool), false, true},
        {"deleteSourceAfterTransfer", into(&S::delete_source_after_transfer, read_bool), false,
         true},
        {"plan",
         into(&S::plan,
              [](const Json& v) -> Read<std::optional<TransferPlanRequest>> {
                  // An explicit null means the same as an absent key: no plan.
                  if (v.is_null()) return std::optional<TransferPlanRequest>{};
                  if (!v.is_object() && !v.is_array())
                      return fail(invalid_type(v, "struct TransferPlanRequest"));
                  auto r = read_transfer_plan_request(v);
                  if (!r) return fail(r.error());
                  return std::optional<TransferPlanRequest>{std::move(*r)};
              }),
         false, false},
        {"maxAttemptsPerAsset",
         into(&S::max_attempts_per_asset,
              [](const Json& v) { return read_optional<std::uint32_t>(v, read_u32); }),
         false, false},
        {"initialRetryDelayMs",
         into(&S::initial_retry_delay_ms,
              [](const Json& v) {
                  return read_optional<std::uint64_t>(
                      v, [](const Json& x) { return read_u64(x, kU64); });
              }),
         false, false},
    };
    return fields;
}

}  // namespace

Read<OrganizationStyle> read_organization_style(const Json& v) {
    auto i = read_variant(v, {"flat", "dateFolders"}, "`flat` or `dateFolders`");
    if (!i) return fail(i.error());
    // The index is the position in the list above, so 0 stands for "flat".
    return *i == 0 ? OrganizationStyle::Flat : OrganizationStyle::DateFolders;
}

Read<MediaType> read_media_type(const Json& v) {
    auto i = read_variant(v, {"photo", "video", "unknown"}, "one of `photo`, `video`, `unknown`");
    if (!i) return fail(i.error());
    // The cast takes the list position as the enumerator's value, so the order of the texts and
    // the values of MediaType must change together.
    return static_cast<MediaType>(*i);
}

// The count in the length text is written by hand: keep the 5 in step with filter_fields(), and
// likewise the 6 and 8 of the two readers below.
Read<TransferPlanFilters> read_transfer_plan_filters(const Json& v) {
    return read_record(v, filter_fields(), "struct TransferPlanFilters",
                       "struct TransferPlanFilters with 5 elements");
}

Read<TransferPlanRequest> read_transfer_plan_request(const Json& v) {
    return read_record(v, request_fields(), "struct TransferPlanRequest",
                       "struct TransferPlanRequest with 6 elements");
}

// An empty object fails with `udid` missing, the first required key in table order.
Read<StartTransferArgs> read_start_transfer_args(const Json& v) {
    return read_record(v, start_fields(), "struct StartTransferArgs",
                       "struct StartTransferArgs with 8 elements");
}

}  // namespace ipc
}  // namespace kv
