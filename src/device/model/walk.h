// The per-file step of a streaming walk, shared by every backend: ask the
// sink, download into a temporary path, hand the file over or report the
// failure, and decide whether the walk goes on.
#pragma once

#include <functional>
#include <stop_token>

#include "device/model/backend.h"

namespace kv {

// Downloads one file to `temp` with the walk's token and no progress
// reporting; answers the number of bytes written.
using WalkDownloadFn = std::function<DeviceResult<std::uint64_t>(
    const RemoteAsset& asset, const std::filesystem::path& temp, std::stop_token cancel)>;

enum class WalkStep {
    Continue,  // go on with the next file
    Finish,    // the sink asked to end the walk with success
};

// Runs the walk's per-file protocol for one asset:
//  1. a fired token ends the walk with Cancelled;
//  2. should_copy false → file_skipped, Continue;
//  3. temp_path, download;
//  4. success → file_downloaded (its error ends the walk; true → Finish);
//  5. Cancelled or DeviceGone → the walk ends with that error;
//  6. any other error → the temporary file is removed, file_failed with the
//     display text; true → DeviceGone(kTooManyConsecutiveFailures).
//  An Io error that is a local disk-full (ENOSPC/EDQUOT) ends the walk at once
//  without file_failed: the destination is full, not the device failing.
DeviceResult<WalkStep> walk_one_file(const RemoteAsset& asset, std::stop_token cancel,
                                     TransferSink& sink, const WalkDownloadFn& download);

// Steps 4-6 of walk_one_file for a download that has ended.
DeviceResult<WalkStep> walk_outcome(const RemoteAsset& asset, const std::filesystem::path& temp,
                                    const DeviceResult<std::uint64_t>& downloaded,
                                    TransferSink& sink);

// A whole walk over a listing already made (Apple and volume backends).
DeviceStatus walk_listing(const std::vector<RemoteAsset>& assets, std::stop_token cancel,
                          TransferSink& sink, const WalkDownloadFn& download);

}  // namespace kv
