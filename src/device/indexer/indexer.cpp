/*
 * Turns a device listing into catalogue rows and counts what happened to each file. The device row
 * is written first; then each accepted file gets a path key, is looked up by it, and is written
 * under the same key. The lookup result decides both the counter raised and the full hash carried
 * over. The first catalogue error ends the run and is returned in place of the counts.
 */
#include "device/indexer/indexer.h"

#include <fmt/format.h>

#include "db/asset_store.h"
#include "lib/log/log.h"
#include "text/unicode.h"

namespace kv {
namespace {

constexpr const char* kTarget = "kestrovan_lib::device::indexer";

// Touches only the bytes A-Z, so multi-byte UTF-8 characters pass through unchanged.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string normalise_folder(std::string_view rel) {
    std::string s(text::trim_white_space(rel));
    for (char& c : s)
        if (c == '\\') c = '/';
    // Collapsing in one pass gives the same result as replacing "//" by "/"
    // until none is left.
    std::string out;
    out.reserve(s.size());
    // A slash is dropped only when the last kept character is one too, so single leading and
    // trailing slashes stay: "\DCIM\\Camera\" ends up as "/dcim/camera/".
    for (char c : s)
        if (!(c == '/' && !out.empty() && out.back() == '/')) out.push_back(c);
    return ascii_lower(out);
}

}  // namespace

nlohmann::ordered_json index_result_json(const IndexResult& r) {
    // The ordered type keeps insertion order, so the order of these assignments is the order of
    // the output.
    nlohmann::ordered_json j;
    j["total"] = r.total;
    j["inserted"] = r.inserted;
    j["updated"] = r.updated;
    j["skipped"] = r.skipped;
    j["insertedPhotos"] = r.inserted_photos;
    j["insertedVideos"] = r.inserted_videos;
    j["updatedPhotos"] = r.updated_photos;
    j["updatedVideos"] = r.updated_videos;
    return j;
}

// For example, "IMG_1.JPG" in "DCIM\Camera" gives "dcim/camera|IMG_1.JPG"; with no folder, or a
// blank one, the key is just "IMG_1.JPG".
std::string asset_path_key(std::string_view filename,
                           std::optional<std::string_view> relative_path) {
    std::string name(text::trim_white_space(filename));
    if (name.empty()) name = "untitled";
    if (!relative_path) return name;
    const std::string folder = normalise_folder(*relative_path);
    if (folder.empty()) return name;
    return fmt::format("{}|{}", folder, name);
}

std::string asset_fast_hash(std::int64_t bytes, std::int64_t modified_at, std::string_view filename,
                            std::string_view device_id) {
    std::string dev(text::trim_white_space(device_id));
    if (dev.empty()) {
        dev = "unknown-device";
    } else {
        for (char& c : dev)
            if (c == '|') c = '-';
        dev = ascii_lower(dev);
    }
    const std::string name = ascii_lower(text::trim_white_space(filename));
    return fmt::format("{}|{}-{}-{}", dev, bytes, modified_at, name);
}

Expected<IndexResult, DbError> index_device_assets(Database& db, const DeviceInfo& device,
                                                   const std::vector<RemoteAsset>& assets,
                                                   std::int64_t last_seen_at) {
    return db.with_conn([&](sqlite::Connection& conn) -> Expected<IndexResult, DbError> {
        if (auto up = upsert_device(conn, device.id, device.name, last_seen_at); !up)
            return fail(up.error());
        IndexResult r;
        for (const auto& a : assets) {
            // Left out before the total is raised, which keeps total equal to inserted plus
            // updated.
            if (a.bytes <= 0 || a.media_type == MediaType::Unknown) {
                ++r.skipped;
                continue;
            }
            ++r.total;
            const std::string key = asset_path_key(a.filename, a.relative_path);
            // Must come before the upsert, or a new file would already have its row and count as
            // updated. A second entry with the same key in one listing finds the first one's row
            // and counts as updated.
            auto existing = find_asset_by_guid(conn, device.id, key);
            if (!existing) return fail(existing.error());

            NewAsset row;
            row.device_id = device.id;
            row.asset_guid = key;
            row.filename = a.filename;
            row.bytes = a.bytes;
            row.created_at = a.modified_at;
            row.hash_fast = asset_fast_hash(a.bytes, a.modified_at, a.filename, device.id);
            // The row is built afresh for each file, so a stored full hash has to be copied in
            // here; nothing in this loop computes one.
            if (*existing) row.hash_full = (*existing)->hash_full;
            row.media_type = a.media_type;
            row.relative_path = a.relative_path;
            row.identifier_fallback = key;
            if (auto written = upsert_asset(conn, row); !written) return fail(written.error());

            const bool photo = a.media_type == MediaType::Photo;
            if (*existing) {
                ++r.updated;
                // The conditional yields the counter itself, so the increment lands in the result.
                // Unknown types were skipped above, and whatever is not a photo counts as a video.
                ++(photo ? r.updated_photos : r.updated_videos);
            } else {
                ++r.inserted;
                ++(photo ? r.inserted_photos : r.inserted_videos);
            }
        }
        // Reached only once the whole list went through; a catalogue error returns earlier without
        // this line.
        log::info(kTarget, "asset indexer complete",
                  {log::f("device", device.id), log::f("device_name", device.name),
                   log::f("total", r.total), log::f("inserted", r.inserted),
                   log::f("inserted_photos", r.inserted_photos),
                   log::f("inserted_videos", r.inserted_videos), log::f("updated", r.updated),
                   log::f("updated_photos", r.updated_photos),
                   log::f("updated_videos", r.updated_videos), log::f("skipped", r.skipped)});
        return r;
    });
}

}  // namespace kv
