// The seven long commands, the device poll loop and the pieces of them that
// tests drive on their own.
//
// Each command is a task on the run time: it reads its arguments (a refused
// argument answers the bridge's text and nothing else runs), logs its entry
// line, hands its device or catalogue work to the blocking pool as one job,
// awaits it (its only suspension) and answers the request itself. A job that
// ends with a fatal error is answered with the command's own join text; the
// task never lets it escape.
//
// Threads: the bodies run on the run time's workers; the jobs on pool
// threads; progress emitters on the thread of whatever reports (a job thread
// or a thread of the device walk). No lock of the program is held while an
// event is emitted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "commands/app_state.h"
#include "commands/records.h"
#include "core/clock.h"
#include "core/expected.h"
#include "device/model/backend.h"
#include "device/model/device_error.h"
#include "error/app_error.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/shell.h"
#include "transfer/records.h"
#include "transfer/run.h"

namespace kv {

class Database;
class DeviceService;

// The blocking job of a transfer (`transfer_blocking_task` in the program;
// tests hand in their own).
using TransferJob = std::function<Expected<TransferResult, AppError>(
    const std::string& device_id, TransferOptions options, DeviceService& service,
    std::shared_ptr<Database> db, TransferProgressFn progress, std::stop_token cancel)>;

// `start_transfer`: takes the token its request claimed on receipt (already
// in `current_transfer_token`, the one there fired; see
// `claim_on_receipt`), runs `job`, then empties the slot when the token in it
// has the same fired state as its own (so a transfer displaced by a newer one
// leaves the newer token alone); a job that could not complete leaves the
// slot as it is and answers "configuration: start_transfer join: …". A token
// that fired before the job started (a cancellation or a newer start while
// this one waited for its turn) answers "device: operation cancelled" at
// once; nothing is listed or copied.
//
// The long commands that a cancellation stops (`scan_device`,
// `preview_transfer`, `pair_device`, `download_file`) likewise take their
// claimed token and answer their cancelled result at once when it fired
// before they ran.
rt::Task<void> start_transfer(std::shared_ptr<AppState> state, shell::Request request,
                              TransferJob job);

// Emits "transfer-progress"; a refused emit logs WARN "failed to emit
// transfer-progress" (target "kestrovan_lib::commands") and is otherwise
// ignored.
void emit_transfer_progress(shell::AppHandle& app, const TransferProgress& progress);

// The jobs of `preview_transfer` and `scan_device`. `app` (may be null) gets
// the listing's "scan-progress" events; `cancel` (the request's claimed
// token) stops the listing as `cancel_scan` does. Errors are device errors;
// the catalogue's travel as `Ffi` ("ledger lookup: …", "indexer: db: …").
DeviceResult<TransferPreview> preview_blocking_task(std::shared_ptr<shell::AppHandle> app,
                                                    const std::string& udid,
                                                    const std::string& destination_root,
                                                    Database& db, DeviceService& service,
                                                    std::stop_token cancel = {});
DeviceResult<DeviceSummary> scan_blocking_task(std::shared_ptr<shell::AppHandle> app,
                                               const std::string& udid, Database& db,
                                               DeviceService& service, const Clock& clock,
                                               std::stop_token cancel = {});

// Whole seconds since 1970 (fractions dropped); 0 for a time before 1970.
std::int64_t scan_time_seconds(std::chrono::system_clock::time_point now);

rt::Task<void> preview_transfer(std::shared_ptr<AppState> state, shell::Request request);
rt::Task<void> scan_device(std::shared_ptr<AppState> state, shell::Request request);
rt::Task<void> pair_device(std::shared_ptr<AppState> state, shell::Request request);
rt::Task<void> download_file(std::shared_ptr<AppState> state, shell::Request request);
rt::Task<void> install_apple_drivers_cmd(std::shared_ptr<AppState> state, shell::Request request);
rt::Task<void> wait_for_apple_drivers_cmd(std::shared_ptr<AppState> state, shell::Request request);

// The `Ffi` text of an `install_apple_drivers_cmd` call made while another
// installation runs; the page shows it as the failed attempt's message.
inline constexpr const char* kDriverInstallRunningText =
    "install_apple_drivers: an installation is already running";

inline constexpr std::uint64_t kDefaultDriverWaitSecs = 60;
inline constexpr std::uint64_t kMaxDriverWaitSecs = 300;

// 60 when absent, else at most 300.
std::uint64_t effective_driver_wait_limit(std::optional<std::uint64_t> timeout_secs);

// The deadline after a poll tick that was due at `due` and completed at
// `completed` (never before `due`): the next point of the grid of `period`
// steps through `due` that lies after `completed`. A tick that completes on
// time is followed by the next step; an overdue one (the discovery before it
// ran long) by the first grid point after it, so missed ticks are skipped,
// never made up.
std::chrono::steady_clock::time_point next_poll_deadline(
    std::chrono::steady_clock::time_point due, std::chrono::steady_clock::time_point completed,
    std::chrono::steady_clock::duration period);

// Runs one discovery per tick, the first at once, each as a blocking job that
// the loop awaits before it waits for the next tick. Failed and dying
// discoveries are logged; nothing ends the loop. `runtime` is the run time
// the loop itself runs on.
rt::Task<void> device_poll_loop(rt::Runtime& runtime, std::shared_ptr<DeviceService> service,
                                std::chrono::milliseconds period);

}  // namespace kv
