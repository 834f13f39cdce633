#include "transfer/transfer_job.h"

#include <utility>

#include "device/service.h"
#include "transfer/keys.h"

namespace kv {

Expected<TransferResult, AppError> transfer_blocking_task(
    const std::string& device_id, TransferOptions options, DeviceService& service,
    std::shared_ptr<Database> db, TransferProgressFn progress, std::stop_token cancel) {
    return transfer_blocking_task_with_ops(device_id, std::move(options), service, std::move(db),
                                           std::move(progress), std::move(cancel), FinishOps{});
}

Expected<TransferResult, AppError> transfer_blocking_task_with_ops(
    const std::string& device_id, TransferOptions options, DeviceService& service,
    std::shared_ptr<Database> db, TransferProgressFn progress, std::stop_token cancel,
    const FinishOps& ops) {
    auto device = resolve_device_key(service, device_id);
    if (!device) return fail(AppError::from_device(std::move(device.error())));

    // Keyed before the run looks at the root: a root that is not there is
    // refused by the run, not keyed differently.
    std::string destination_key = normalize_dest_root(options.destination_root.string());
    std::string device_key = derive_device_key(device_id, device->name);

    auto run = new_transfer_run(std::move(db), std::move(options), std::move(destination_key),
                                std::move(device_key), device_id, device->name,
                                kTransferJpegQuality, std::move(progress), ops);
    if (!run) return fail(std::move(run.error()));
    // The token stops the whole run, not only the walk: what is being
    // converted or placed stops with it.
    (*run)->stop_on(cancel);
    (*run)->start_reading_ledger();
    auto walked = service.stream_transfer_device(device_id, std::move(cancel), **run);
    if (!walked) {
        // A destination that went away is the answer, not the walk it ended.
        AppError answer = transfer_error_from_walk(**run, walked.error());
        const AppError gone = destination_gone_error((*run)->options().destination_root);
        // Files downloaded before a device was lost (or the disk filled) are
        // whole: they are still placed. A cancelled run places nothing more.
        if (!walked.error().is(DeviceError::Kind::Cancelled)) {
            auto finished = finish_transfer_run(std::move(*run));
            if (!finished && finished.error().display() == gone.display()) answer = gone;
        }
        return fail(std::move(answer));
    }
    return finish_transfer_run(std::move(*run));
}

}  // namespace kv
