// `preview_transfer` and `scan_device`: a listing of the device with
// "scan-progress" events, then the copy ledger asked (preview) or the
// catalogue written (scan).
#include <fmt/format.h>

#include <utility>

#include "commands/claims.h"
#include "commands/destination.h"
#include "commands/dispatch.h"
#include "commands/device_commands.h"
#include "commands/error_text.h"
#include "commands/records.h"
#include "commands/respond.h"
#include "commands/task_commands.h"
#include "db/database.h"
#include "db/ledger_store.h"
#include "device/indexer/indexer.h"
#include "device/service.h"
#include "ipc/json_reader.h"
#include "lib/log/log.h"
#include "paths/redact.h"
#include "transfer/keys.h"

namespace kv {
namespace {

constexpr const char* kTarget = "kestrovan_lib::commands";

// The listing's progress, passed on unchanged; a refused emit does not
// disturb the listing.
ScanProgressFn scan_progress_emitter(std::shared_ptr<shell::AppHandle> app) {
    // The callback owns a share of the handle, so the handle outlives the listing that reports
    // through it. A null handle makes a silent listing.
    return [app = std::move(app)](const ScanProgress& p) {
        if (!app) return;
        auto sent = app->emit("scan-progress", dump_json(to_json(p)));
        if (!sent) log::warn(kTarget, "scan-progress emit failed", {log::f("error", sent.error())});
    };
}

struct Tally {
    std::int64_t photos = 0;
    std::int64_t videos = 0;
    std::int64_t other = 0;
    std::int64_t bytes = 0;
};

// Every asset adds to exactly one of the three counts, anything neither photo nor video going to
// `other`, so the counts add up to the size of the list. Two photos of 3 and 5 bytes and a video
// of 10 give photos 2, videos 1, other 0, bytes 18. An empty list gives zeros.
Tally tally(const std::vector<RemoteAsset>& assets) {
    Tally t;
    for (const auto& a : assets) {
        if (a.media_type == MediaType::Photo)
            ++t.photos;
        else if (a.media_type == MediaType::Video)
            ++t.videos;
        else
            ++t.other;
        t.bytes += a.bytes;
    }
    return t;
}

// Ends both commands once a token has been taken: cancellation, a job's own error, a job that did
// not complete and success all come through here. Refused arguments and destinations are answered
// before that, with their own texts.
void answer(const shell::Request& r, const DeviceResult<OJson>& outcome) {
    if (!outcome) return respond_err(r, device_error_text(outcome.error()));
    respond_ok(r, *outcome);
}

// The token `cancel_scan` fires for this listing, claimed when the request
// was received (or now, for a request that reached the task unclaimed).
std::stop_token listing_token(const std::shared_ptr<AppState>& state, shell::Request& request) {
    // Must come before the cast, which reads the claim this call may have just put in the request.
    claim_on_receipt(state, request);
    auto claim = std::dynamic_pointer_cast<DeviceClaim>(request.claim);
    // The cast gives null when the request holds no claim or one of another kind. The default
    // token then returned has no stop source, so `stop_requested()` stays false and the listing
    // runs uncancellable.
    return claim ? claim->token() : std::stop_token{};
}

}  // namespace

std::int64_t scan_time_seconds(std::chrono::system_clock::time_point now) {
    const auto since = now.time_since_epoch();
    // Tested on the clock's own ticks, because `duration_cast` truncates toward zero and would let
    // earlier times through as negative seconds: -1.5 s would become -1. With the test it gives 0,
    // and 1.9 s gives 1.
    if (since.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

// Blocks for the whole listing, so `preview_transfer` runs it on the pool. The device is resolved
// first, and a failure there ends the job before anything is listed. The ledger is only asked,
// never written.
DeviceResult<TransferPreview> preview_blocking_task(std::shared_ptr<shell::AppHandle> app,
                                                    const std::string& udid,
                                                    const std::string& destination_root,
                                                    Database& db, DeviceService& service,
                                                    std::stop_token cancel) {
    auto device = resolve_device_key(service, udid);
    if (!device) return fail(std::move(device.error()));

    auto assets = service.enumerate_dcim_device(udid, scan_progress_emitter(std::move(app)),
                                                std::move(cancel));
    if (!assets) return fail(std::move(assets.error()));

    TransferPreview p;
    p.udid = udid;
    p.device_name = device->name;
    // Taken over the full listing, before the countable assets are picked out, so the totals also
    // include files that the new and known counts leave out.
    const Tally t = tally(*assets);
    p.total_files = static_cast<std::int64_t>(assets->size());
    p.total_bytes = t.bytes;
    p.photos = t.photos;
    p.videos = t.videos;
    p.other = t.other;

    // The very keys a transfer records its copies under.
    const std::string root = normalize_dest_root(destination_root);
    const std::string key = derive_device_key(udid, device->name);
    // Holds pointers, not copies: `assets` must stay alive and unchanged until the last loop has
    // read the sizes.
    const std::vector<const RemoteAsset*> countable = preview_countable_assets(*assets);
    // Runs parallel to `countable`: entry i here belongs to asset i there, and the loop below
    // relies on it. Filtering or sorting one without the other would credit sizes to the wrong
    // files.
    const std::vector<std::string> fingerprints = collect_fingerprints(countable);

    // All batches under one hold of the lock, so the answer is one state of
    // the ledger.
    auto known = db.with_conn([&](sqlite::Connection& c) {
        return find_transferred_fingerprints(c, root, key, fingerprints);
    });
    if (!known)
        return fail(DeviceError::ffi(fmt::format("ledger lookup: {}", known.error().display())));

    // Counts per asset, not per distinct fingerprint, so two assets sharing one add two to the
    // same side. With countable sizes 10, 20 and 30 and only the second in the ledger,
    // `known_count` is 1, `new_count` is 2 and `new_bytes` is 40.
    for (std::size_t i = 0; i < countable.size(); ++i) {
        if (known->count(fingerprints[i])) {
            ++p.known_count;
        } else {
            ++p.new_count;
            p.new_bytes += countable[i]->bytes;
        }
    }
    return p;
}

// Shares its first half with the preview, then writes the catalogue. An error from the look-up or
// the listing returns before `index_device_assets` is called, so a listing that fails writes
// nothing.
DeviceResult<DeviceSummary> scan_blocking_task(std::shared_ptr<shell::AppHandle> app,
                                               const std::string& udid, Database& db,
                                               DeviceService& service, const Clock& clock,
                                               std::stop_token cancel) {
    auto device = resolve_device_key(service, udid);
    if (!device) return fail(std::move(device.error()));

    auto assets = service.enumerate_dcim_device(udid, scan_progress_emitter(std::move(app)),
                                                std::move(cancel));
    if (!assets) return fail(std::move(assets.error()));

    DeviceSummary s;
    s.udid = udid;
    s.device_name = device->name;
    const Tally t = tally(*assets);
    s.photos = t.photos;
    s.videos = t.videos;
    s.other = t.other;
    s.bytes = t.bytes;

    // Read after the listing, which may take minutes.
    const std::int64_t seen_at = scan_time_seconds(clock.now());
    auto indexed = index_device_assets(db, *device, *assets, seen_at);
    if (!indexed)
        return fail(DeviceError::ffi(
            fmt::format("indexer: {}", AppError::from_db(std::move(indexed.error())).display())));
    s.index = *indexed;
    return s;
}

// `state` and `request` are taken by value so that they live in the coroutine's frame and are
// still there to answer with after the suspension.
rt::Task<void> preview_transfer(std::shared_ptr<AppState> state, shell::Request request) {
    auto udid = ipc::read_arg(request.args, request.command, "udid", ipc::read_path_or_id);
    if (!udid) {
        respond_err(request, udid.error());
        co_return;
    }
    auto dest = ipc::read_arg(request.args, request.command, "destinationRoot", ipc::read_path_or_id);
    if (!dest) {
        respond_err(request, dest.error());
        co_return;
    }
    log::debug(kTarget, "preview_transfer IPC invoked",
               {log::f("udid", *udid), log::f("dest", redact_path(*dest))});
    // Done before the listing, so that an unusable destination is refused at once and not after
    // minutes of walking the device.
    if (auto root = check_destination_usable(*dest); !root) {
        respond_err(request, app_error_text(root.error()));
        co_return;
    }
    const std::stop_token cancel = listing_token(state, request);
    if (cancel.stop_requested()) {
        // Cancelled while it waited for its turn: nothing is listed.
        answer(request, fail(DeviceError::cancelled()));
        co_return;
    }
    // Named: see `Runtime::spawn_blocking`.
    auto work = [app = request.app, udid = *udid, dest = *dest, db = state->database,
                 service = state->device_service, cancel]() -> DeviceResult<OJson> {
        auto p = preview_blocking_task(app, udid, dest, *db, *service, cancel);
        if (!p) return fail(std::move(p.error()));
        return to_json(*p);
    };
    auto joined = co_await state->runtime->spawn_blocking(std::move(work));
    // Two layers of failure: an empty `joined` means the job did not complete, while a completed
    // job may still hold a device error inside `*joined`, which `answer` handles at the end.
    if (!joined) {
        answer(
            request,
            fail(DeviceError::ffi(fmt::format("preview task panicked: {}", joined.error().text))));
        co_return;
    }
    answer(request, *joined);
}

// Follows the same steps as `preview_transfer`, without a destination to read or check.
rt::Task<void> scan_device(std::shared_ptr<AppState> state, shell::Request request) {
    auto udid = ipc::read_arg(request.args, request.command, "udid", ipc::read_path_or_id);
    if (!udid) {
        respond_err(request, udid.error());
        co_return;
    }
    log::debug(kTarget, "scan_device IPC invoked", {log::f("udid", *udid)});
    const std::stop_token cancel = listing_token(state, request);
    if (cancel.stop_requested()) {
        answer(request, fail(DeviceError::cancelled()));
        co_return;
    }
    // Captures the clock itself and not a time, since `scan_blocking_task` must read it after the
    // listing.
    auto work = [app = request.app, udid = *udid, db = state->database,
                 service = state->device_service, clock = state->clock,
                 cancel]() -> DeviceResult<OJson> {
        auto s = scan_blocking_task(app, udid, *db, *service, *clock, cancel);
        if (!s) return fail(std::move(s.error()));
        return to_json(*s);
    };
    auto joined = co_await state->runtime->spawn_blocking(std::move(work));
    if (!joined) {
        answer(request,
               fail(DeviceError::ffi(fmt::format("scan task panicked: {}", joined.error().text))));
        co_return;
    }
    answer(request, *joined);
}

}  // namespace kv
