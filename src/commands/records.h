// The JSON form of every record that crosses to the page: keys in a fixed
// order, every key always written, absent optionals as null, enumerations as
// their texts.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "db/asset_store.h"
#include "db/plan/plan_query.h"
#include "db/transfer_store.h"
#include "device/drivers/drivers.h"
#include "device/indexer/indexer.h"
#include "device/model/types.h"
#include "device/service.h"
#include "prefs/prefs.h"
#include "transfer/records.h"

namespace kv {

using OJson = nlohmann::ordered_json;

struct AppInfo {
    std::string name;
    std::string version;
    std::string identifier;
    std::string log_dir;
    std::string data_dir;
    std::string device_backend;
};

struct MediaCount {
    std::uint64_t photos = 0;
    std::uint64_t videos = 0;
    std::uint64_t total = 0;
};

struct DownloadResult {
    std::string udid;
    std::string remote_path;
    std::string local_path;
    std::uint64_t bytes = 0;
};

// `photos + videos + other` equals `total_files`, since each listed asset falls in exactly one
// kind. `new_count + known_count` covers only what `preview_countable_assets` returns, so the two
// sums need not agree: with 10 files listed, 8 countable and 3 of those in the ledger,
// `known_count` is 3 and `new_count` is 5.
struct TransferPreview {
    std::string udid;
    std::string device_name;
    std::int64_t total_files = 0;
    std::int64_t total_bytes = 0;
    std::int64_t new_count = 0;
    // Sums only the assets behind `new_count`, so `total_bytes - new_bytes` is not simply the size
    // of the known ones.
    std::int64_t new_bytes = 0;
    std::int64_t known_count = 0;
    std::int64_t photos = 0;
    std::int64_t videos = 0;
    std::int64_t other = 0;
};

struct KnownDevice {
    std::string id;
    std::string name;
    std::int64_t asset_count = 0;
    std::int64_t last_seen_at = 0;
};

// What the catalogue holds of a device: its file counts and what indexing
// wrote.
struct DeviceSummary {
    std::string udid;
    std::string device_name;
    std::int64_t photos = 0;
    std::int64_t videos = 0;
    std::int64_t other = 0;
    std::int64_t bytes = 0;
    // Set by `scan_blocking_task` once the catalogue write has succeeded; a failed write gives an
    // error and no summary.
    IndexResult index;
};

struct ResumeInfo {
    DeviceSummary summary;
    std::int64_t remaining_items = 0;
};

// These take one argument and return the value, so they are not the two-argument hook that
// nlohmann looks up by itself: a record nested in another needs an explicit call. `OJson` keeps
// keys in insertion order, so the order of insertion is the order of the text.
OJson to_json(const DeviceInfo& d);
OJson to_json(const std::vector<DeviceInfo>& ds);
OJson to_json(const RemoteAsset& a);
OJson to_json(const std::vector<RemoteAsset>& as);
OJson to_json(const StorageInfo& s);
OJson to_json(const ScanProgress& p);
OJson to_json(const DeviceNotice& n);
OJson to_json(const DownloadProgress& p);
OJson to_json(PairOutcome o);  // a bare string
OJson to_json(const FinishedFile& f);
OJson to_json(const FailedFile& f);
OJson to_json(const TransferProgress& p);
OJson to_json(const TransferResult& r);
OJson to_json(const AppInfo& a);
OJson to_json(const MediaCount& m);
OJson to_json(const DownloadResult& d);
OJson to_json(const TransferPreview& p);
OJson to_json(const KnownDevice& k);
OJson to_json(const std::vector<KnownDevice>& ks);
OJson to_json(const DatabaseStats& s);
OJson to_json(const AssetRecord& a);  // snake_case column names
OJson to_json(const PlanItem& i);
OJson to_json(const TransferPlan& p);
OJson to_json(const IndexResult& r);
OJson to_json(const DeviceSummary& s);
OJson to_json(const ResumeInfo& r);
OJson to_json(const Prefs& p);
OJson to_json(DriverStatus s);  // a bare string

}  // namespace kv
