// The commands that answer from the application itself, the catalogue and
// the local file system, all run inside the dispatcher call.
#include "commands/app_commands.h"
#include "commands/bodies.h"
#include "commands/destination.h"
#include "commands/error_text.h"
#include "commands/records.h"
#include "commands/respond.h"
#include "config/app_context.h"
#include "core/utf8.h"
#include "db/asset_store.h"
#include "db/database.h"
#include "db/ledger_store.h"
#include "db/plan/plan_query.h"
#include "db/transfer_store.h"
#include "device/service.h"
#include "ipc/args.h"
#include "ipc/json_reader.h"
#include "lib/log/log.h"
#include "paths/redact.h"
#include "transfer/keys.h"

namespace kv {
namespace {

constexpr const char* kTarget = "kestrovan_lib::commands";

using ipc::read_arg;
using ipc::read_path_or_id;

// A path here is raw bytes that need not be valid UTF-8, while the answers are JSON text, so every
// path put into an answer goes through this conversion first.
std::string folder_text(const std::filesystem::path& p) {
    return lossy_utf8(p.string());
}

void app_info_cmd(const std::shared_ptr<AppState>& s, const shell::Request& r) {
    log::debug(kTarget, "app_info IPC invoked");
    AppInfo info;
    info.name = kProductName;
    info.version = kProductVersion;
    info.identifier = kProductIdentifier;
    // The log folder is derived, not configured on its own: a data folder "/d" is reported as
    // "/d/logs".
    info.log_dir = folder_text(app_data_dir_or_panic(s->data_dir_env) / "logs");
    info.data_dir = folder_text(app_data_dir_or_panic(s->data_dir_env));
    info.device_backend = s->device_service->backend()->description();
    respond_ok(r, to_json(info));
}

void db_health_cmd(const std::shared_ptr<AppState>& s, const shell::Request& r) {
    log::debug(kTarget, "db_health IPC invoked");
    auto stats = database_stats(*s->database);
    // Returning the void call ends the command at once, so a request gets one answer, the error or
    // the result. The other commands follow the same pattern.
    if (!stats) return respond_err(r, db_error_text(stats.error()));
    respond_ok(r, to_json(*stats));
}

void reset_all_data_cmd(const std::shared_ptr<AppState>& s, const shell::Request& r) {
    log::debug(kTarget, "reset_all_data IPC invoked");
    // One batch without a transaction: each statement stands on its own and a
    // failing one stops the rest. The copy ledger is left alone, so files
    // already copied stay skipped by later transfers.
    auto done = s->database->with_conn([](sqlite::Connection& c) {
        // An error answer does not mean that nothing was deleted. If the delete on assets fails,
        // the transfers are already gone while assets and devices keep their rows.
        return c.exec("DELETE FROM transfers; DELETE FROM assets; DELETE FROM devices;");
    });
    if (!done) return respond_err(r, db_error_text(done.error()));
    respond_null(r);
}

void reset_device_data_cmd(const std::shared_ptr<AppState>& s, const shell::Request& r) {
    auto id = read_arg(r.args, r.command, "deviceId", read_path_or_id);
    if (!id) return respond_err(r, id.error());
    log::debug(kTarget, "reset_device_data IPC invoked", {log::f("udid", *id)});
    // Rows that refer to others go first, so the foreign keys hold after each
    // step; the device's ledger rows stay.
    auto done = s->database->with_conn([&](sqlite::Connection& c) -> Expected<void, DbError> {
        // A failing step returns its error and the later ones do not run, so the device row is not
        // touched when deleting its transfers or assets failed.
        if (auto d = delete_device_transfers(c, *id); !d) return d;
        if (auto d = delete_device_assets(c, *id); !d) return d;
        return delete_device(c, *id);
    });
    if (!done) return respond_err(r, db_error_text(done.error()));
    respond_null(r);
}

// countable − (verified + skipped), never below 0; failed records do not
// lower it.
std::int64_t remaining_items(std::int64_t countable, const TransferStats& stats) {
    // Counts are never negative, so an overflowing sum is larger than any
    // countable number.
    std::int64_t done = 0;
    // The builtin returns true on overflow instead of running into undefined signed arithmetic. In
    // the normal case, 100 countable items with 60 verified and 15 skipped give done = 75 and a
    // result of 25.
    if (__builtin_add_overflow(stats.verified, stats.skipped, &done)) return 0;
    std::int64_t left = 0;
    // Two counts of zero or more cannot overflow here; the check covers a negative countable
    // number.
    if (__builtin_sub_overflow(countable, done, &left)) return 0;
    // More items can be done than are countable now: 10 countable with 8 verified and 5 skipped
    // gives -3, which is answered as 0.
    return left > 0 ? left : 0;
}

void device_resume_info_cmd(const std::shared_ptr<AppState>& s, const shell::Request& r) {
    auto id = read_arg(r.args, r.command, "deviceId", read_path_or_id);
    if (!id) return respond_err(r, id.error());
    log::debug(kTarget, "device_resume_info IPC invoked", {log::f("udid", *id)});
    // All reads share the connection of one with_conn call, and the first that fails ends the
    // command without a partial summary. Each database error is wrapped into an AppError because
    // that is the error type the lambda returns.
    auto info =
        s->database->with_conn([&](sqlite::Connection& c) -> Expected<ResumeInfo, AppError> {
            auto media = sum_device_media(c, *id);
            if (!media) return fail(AppError::from_db(media.error()));
            // A separate figure from media->count: this one feeds only the remaining items, while
            // the summary's total comes from the media sums. The two may differ, so remaining
            // items cannot be worked out from the total.
            auto countable = count_device_media(c, *id);
            if (!countable) return fail(AppError::from_db(countable.error()));
            auto stats = transfer_stats(c, std::string_view(*id));
            if (!stats) return fail(AppError::from_db(stats.error()));
            auto device = get_device(c, *id);
            if (!device) return fail(AppError::from_db(device.error()));

            ResumeInfo out;
            out.summary.udid = *id;
            // A device without a row is no error: the lookup succeeds with an empty result, and
            // the id then stands in for the name.
            out.summary.device_name = *device ? (*device)->name : *id;
            out.summary.photos = media->photos;
            out.summary.videos = media->videos;
            out.summary.other = media->other;
            out.summary.bytes = media->bytes;
            out.summary.index.total = media->count;
            out.remaining_items = remaining_items(*countable, *stats);
            return out;
        });
    if (!info) return respond_err(r, app_error_text(info.error()));
    respond_ok(r, to_json(*info));
}

void list_known_devices_cmd(const std::shared_ptr<AppState>& s, const shell::Request& r) {
    auto known = s->database->with_conn(
        [](sqlite::Connection& c) -> Expected<std::vector<KnownDevice>, DbError> {
            auto rows = list_device_rows(c);
            if (!rows) return fail(rows.error());
            std::vector<KnownDevice> out;
            out.reserve(rows->size());
            for (auto& row : *rows) {
                // The count needs row.id, so it has to run before the id is moved into the record
                // below. One failing count fails the whole list rather than showing a device
                // without its number.
                auto n = count_device_assets(c, row.id);
                if (!n) return fail(n.error());
                out.push_back(
                    KnownDevice{std::move(row.id), std::move(row.name), *n, row.last_seen_at});
            }
            return out;
        });
    if (!known) return respond_err(r, db_error_text(known.error()));
    respond_ok(r, to_json(*known));
}

void copied_count_cmd(const std::shared_ptr<AppState>& s, const shell::Request& r) {
    auto udid = read_arg(r.args, r.command, "udid", read_path_or_id);
    if (!udid) return respond_err(r, udid.error());
    auto dest = read_arg(r.args, r.command, "destinationRoot", read_path_or_id);
    if (!dest) return respond_err(r, dest.error());
    // This looks at the text of the path only, so a folder that does not exist can still be asked
    // about.
    if (auto root = check_destination_root(*dest); !root)
        return respond_err(r, app_error_text(root.error()));
    // A device the latest discovery did not list counts under the key its id
    // and an empty name give; that is no error.
    const std::string name = s->device_service->last_seen_name(*udid).value_or("");
    // The count is looked up by the normalised root together with the derived key, not by the
    // texts of the request. Changing either derivation changes which rows are found.
    const std::string dest_root = normalize_dest_root(*dest);
    const std::string device_key = derive_device_key(*udid, name);
    auto n = s->database->with_conn(
        [&](sqlite::Connection& c) { return count_transferred(c, dest_root, device_key); });
    if (!n) return respond_err(r, db_error_text(n.error()));
    // The answer is a bare JSON number, not an object with a field.
    respond_ok(r, OJson(*n));
}

void build_transfer_plan_cmd(const std::shared_ptr<AppState>& s, const shell::Request& r) {
    auto request = read_arg(r.args, r.command, "request", ipc::read_transfer_plan_request);
    if (!request) return respond_err(r, request.error());
    log::debug(kTarget, "build_transfer_plan IPC invoked", {log::f("udid", request->device_id)});
    // The query is given the database itself, not a connection, so there is no with_conn around it
    // here.
    auto plan = plan_candidates_query(*s->database, *request);
    if (!plan) return respond_err(r, app_error_text(plan.error()));
    respond_ok(r, to_json(*plan));
}

// Only asks for the stop: it answers null without waiting for the transfer to end, and gives the
// same answer when the slot is empty.
void cancel_transfer_cmd(const std::shared_ptr<AppState>& s, const shell::Request& r) {
    log::debug(kTarget, "cancel_transfer IPC invoked");
    {
        // The token stays in the slot: the transfer that owns it empties the
        // slot when its run ends, and a newer start replaces it.
        std::lock_guard g(s->current_transfer_token_mutex);
        // request_stop runs the registered stop callbacks on this thread before it returns, with
        // the slot's mutex still held. Such a callback must therefore not lock that mutex itself.
        // A repeated request on the same token does nothing.
        if (s->current_transfer_token) s->current_transfer_token->request_stop();
    }
    // Answered after the block above has released the mutex, so sending the answer does not hold
    // up a transfer that wants the slot.
    respond_null(r);
}

}  // namespace

void register_app_commands(CommandTable& t) {
    t.add_inline("app_info", app_info_cmd);
    t.add_inline("db_health", db_health_cmd);
    t.add_inline("build_transfer_plan", build_transfer_plan_cmd);
    t.add_inline("cancel_transfer", cancel_transfer_cmd);
    t.add_inline("copied_count", copied_count_cmd);
    t.add_inline("device_resume_info", device_resume_info_cmd);
    t.add_inline("list_known_devices", list_known_devices_cmd);
    t.add_inline("reset_device_data", reset_device_data_cmd);
    t.add_inline("reset_all_data", reset_all_data_cmd);
    // The preferences and folder groups join through this function, so a caller that registers the
    // app commands gets them too and need not know of the split.
    register_prefs_commands(t);
    register_folder_commands(t);
}

}  // namespace kv
