// The blocking job behind a transfer: finds the device in the latest
// discovery, derives the two ledger keys, builds the transfer run and walks
// the device into it.
//
// Threads: runs on one blocking-pool thread and returns when the walk has
// ended and every file handed over is finished (or, once the token fired,
// as soon as the run has stopped: the token stops the whole run, see
// transfer/run.h); the walk calls the run on
// that thread, and the run reports progress on it or on its own finishing
// thread (one snapshot at a time, in order). It holds no lock of its own. The token is fired from another thread (a
// cancellation, or a newer transfer); it stops the whole run on that thread
// (the walk, its waits, the conversions and the placing, see
// transfer/run.h), and the job then answers the cancellation.
// A fatal error inside the walk (a poisoned catalogue lock) leaves as a
// `Panic` for the blocking job's boundary to report.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "core/expected.h"
#include "error/app_error.h"
#include "transfer/finish_ops.h"
#include "transfer/records.h"
#include "transfer/run.h"

namespace kv {

class Database;
class DeviceService;

// The run's result when the walk ended without error (also when every file
// failed to finish); otherwise the walk's error, as `AppError::Device` (a
// cancellation "device: operation cancelled") or `AppError::DiskFull` for a
// full destination, and the run's counts are dropped (files downloaded
// before a lost device or a full disk are still placed; after a cancellation
// nothing more is placed). A device id missing
// from the latest discovery fails with `Device(NotConnected)` before anything
// is created; a run without any private temporary folder fails with that
// `AppError::Io` before the device is walked.
Expected<TransferResult, AppError> transfer_blocking_task(
    const std::string& device_id, TransferOptions options, DeviceService& service,
    std::shared_ptr<Database> db, TransferProgressFn progress, std::stop_token cancel);
// The same with the run's file operations replaced (tests).
Expected<TransferResult, AppError> transfer_blocking_task_with_ops(
    const std::string& device_id, TransferOptions options, DeviceService& service,
    std::shared_ptr<Database> db, TransferProgressFn progress, std::stop_token cancel,
    const FinishOps& ops);

}  // namespace kv
