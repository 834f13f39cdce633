/*
 * Builds the JSON the page receives in command answers and events, with one overload for each
 * record type. Keys are literals written apart from the C++ field names, so renaming a field
 * leaves the JSON unchanged, while changing a key changes what the page must read. Nested records
 * and lists go through the overloads of their parts, so a change to one part shows up in every
 * record that contains it. Some records are passed to serialisers defined elsewhere.
 */
#include "commands/records.h"

namespace kv {
namespace {

// An absent value is written as null, so its key is still present. The value goes straight to the
// JSON constructor, which suits texts and numbers but not records that need their own overload.
template <class T>
OJson optional_json(const std::optional<T>& v) {
    return v ? OJson(*v) : OJson(nullptr);
}

template <class T>
OJson array_of(const std::vector<T>& items) {
    // Starts as an array, so an empty list gives [] and not null.
    OJson out = OJson::array();
    for (const auto& i : items) out.push_back(to_json(i));
    return out;
}

}  // namespace

// The enumerations go out as the texts of to_text, so the page depends on those texts as well as
// on the keys.
OJson to_json(const DeviceInfo& d) {
    OJson j = OJson::object();
    j["id"] = d.id;
    j["name"] = d.name;
    j["kind"] = to_text(d.kind);
    j["source"] = to_text(d.source);
    j["transport"] = to_text(d.transport);
    j["connectionStatus"] = to_text(d.connection_status);
    j["isLocked"] = d.is_locked;
    j["requiresUserTrust"] = d.requires_user_trust;
    return j;
}

OJson to_json(const std::vector<DeviceInfo>& ds) {
    return array_of(ds);
}

OJson to_json(const RemoteAsset& a) {
    OJson j = OJson::object();
    j["remotePath"] = a.remote_path;
    j["filename"] = a.filename;
    j["bytes"] = a.bytes;
    j["modifiedAt"] = a.modified_at;
    j["mediaType"] = media_type_text(a.media_type);
    j["relativePath"] = a.relative_path;
    return j;
}

OJson to_json(const std::vector<RemoteAsset>& as) {
    return array_of(as);
}

// Each figure can be missing on its own, so a reader has to check all three for null separately.
OJson to_json(const StorageInfo& s) {
    OJson j = OJson::object();
    j["totalDataCapacity"] = optional_json(s.total_data_capacity);
    j["totalDataAvailable"] = optional_json(s.total_data_available);
    j["totalDiskCapacity"] = optional_json(s.total_disk_capacity);
    return j;
}

OJson to_json(const ScanProgress& p) {
    OJson j = OJson::object();
    j["photos"] = p.photos;
    j["videos"] = p.videos;
    j["other"] = p.other;
    j["bytes"] = p.bytes;
    j["total"] = p.total;
    return j;
}

// Serves both the trust and the locked event; the payloads have the same shape and only the event
// name tells them apart.
OJson to_json(const DeviceNotice& n) {
    OJson j = OJson::object();
    j["udid"] = n.udid;
    j["name"] = n.name;
    return j;
}

// Progress of a single file, sent as the "transfer-progress" event despite that name; the counters
// of a whole transfer are in the TransferProgress overload.
OJson to_json(const DownloadProgress& p) {
    OJson j = OJson::object();
    j["udid"] = p.udid;
    j["remotePath"] = p.remote_path;
    j["bytesDownloaded"] = p.bytes_downloaded;
    j["totalBytes"] = p.total_bytes;
    return j;
}

// A bare JSON string, not an object. pair_device answers with it for a cancelled pairing too, so
// cancellation reaches the page as a success answer.
OJson to_json(PairOutcome o) {
    return OJson(std::string(to_text(o)));
}

OJson to_json(const FinishedFile& f) {
    OJson j = OJson::object();
    j["filename"] = f.filename;
    j["outcome"] = to_text(f.outcome);
    return j;
}

OJson to_json(const FailedFile& f) {
    OJson j = OJson::object();
    j["assetId"] = f.asset_id;
    j["filename"] = f.filename;
    j["attempts"] = f.attempts;
    j["error"] = f.error;
    return j;
}

OJson to_json(const TransferProgress& p) {
    OJson j = OJson::object();
    j["total"] = p.total;
    j["completed"] = p.completed;
    j["failed"] = p.failed;
    j["skipped"] = p.skipped;
    j["bytesTransferred"] = p.bytes_transferred;
    j["bytesSkipped"] = p.bytes_skipped;
    j["inFlightFilename"] = optional_json(p.in_flight_filename);
    j["inFlightAssetId"] = optional_json(p.in_flight_asset_id);
    j["attempt"] = p.attempt;
    // A record, so it needs its own to_json overload and cannot go through optional_json; before
    // any file has finished it is null.
    j["lastFinished"] = p.last_finished ? to_json(*p.last_finished) : OJson(nullptr);
    j["enumerating"] = p.enumerating;
    return j;
}

// Both failure lists are written even when empty, so the page can take their length without a null
// check.
OJson to_json(const TransferResult& r) {
    OJson j = OJson::object();
    j["completed"] = r.completed;
    j["skipped"] = r.skipped;
    j["failed"] = array_of(r.failed);
    j["deleteFailures"] = array_of(r.delete_failures);
    j["bytesTransferred"] = r.bytes_transferred;
    return j;
}

OJson to_json(const AppInfo& a) {
    OJson j = OJson::object();
    j["name"] = a.name;
    j["version"] = a.version;
    j["identifier"] = a.identifier;
    j["logDir"] = a.log_dir;
    j["dataDir"] = a.data_dir;
    j["deviceBackend"] = a.device_backend;
    return j;
}

// The total is copied, not computed here; count_media_in_folder sets it to photos plus videos, so
// 3 photos and 2 videos arrive with a total of 5.
OJson to_json(const MediaCount& m) {
    OJson j = OJson::object();
    j["photos"] = m.photos;
    j["videos"] = m.videos;
    j["total"] = m.total;
    return j;
}

// download_file fills the device id and both paths with the texts the page sent, so the page can
// match the answer to its request. The local path is shortened for the log only and goes out here
// in full.
OJson to_json(const DownloadResult& d) {
    OJson j = OJson::object();
    j["udid"] = d.udid;
    j["remotePath"] = d.remote_path;
    j["localPath"] = d.local_path;
    j["bytes"] = d.bytes;
    return j;
}

OJson to_json(const TransferPreview& p) {
    OJson j = OJson::object();
    j["udid"] = p.udid;
    j["deviceName"] = p.device_name;
    j["totalFiles"] = p.total_files;
    j["totalBytes"] = p.total_bytes;
    j["newCount"] = p.new_count;
    j["newBytes"] = p.new_bytes;
    j["knownCount"] = p.known_count;
    j["photos"] = p.photos;
    j["videos"] = p.videos;
    j["other"] = p.other;
    return j;
}

OJson to_json(const KnownDevice& k) {
    OJson j = OJson::object();
    j["id"] = k.id;
    j["name"] = k.name;
    j["assetCount"] = k.asset_count;
    j["lastSeenAt"] = k.last_seen_at;
    return j;
}

OJson to_json(const std::vector<KnownDevice>& ks) {
    return array_of(ks);
}

OJson to_json(const DatabaseStats& s) {
    return database_stats_json(s);
}

OJson to_json(const AssetRecord& a) {
    return asset_record_json(a);
}

// The asset is nested under its own key, in the same form as an AssetRecord answered alone, with
// its place in the plan beside it.
OJson to_json(const PlanItem& i) {
    OJson j = OJson::object();
    j["asset"] = to_json(i.asset);
    j["orderIndex"] = i.order_index;
    return j;
}

OJson to_json(const TransferPlan& p) {
    OJson j = OJson::object();
    j["deviceId"] = p.device_id;
    j["items"] = array_of(p.items);
    j["totalBytes"] = p.total_bytes;
    return j;
}

OJson to_json(const IndexResult& r) {
    return index_result_json(r);
}

// The index result stays a nested object, so its counters cannot clash with the device's own keys.
OJson to_json(const DeviceSummary& s) {
    OJson j = OJson::object();
    j["udid"] = s.udid;
    j["deviceName"] = s.device_name;
    j["photos"] = s.photos;
    j["videos"] = s.videos;
    j["other"] = s.other;
    j["bytes"] = s.bytes;
    j["index"] = to_json(s.index);
    return j;
}

OJson to_json(const ResumeInfo& r) {
    OJson j = OJson::object();
    j["summary"] = to_json(r.summary);
    j["remainingItems"] = r.remaining_items;
    return j;
}

OJson to_json(const Prefs& p) {
    return prefs_json(p);
}

// The text comes from serialize_driver_status and is copied into a string, giving a bare JSON
// string like the pairing outcome.
OJson to_json(DriverStatus s) {
    return OJson(std::string(serialize_driver_status(s)));
}

}  // namespace kv
