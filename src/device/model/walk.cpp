/*
 * Carries a transfer through its files one at a time and decides after each whether to go on.
 * walk_listing() calls walk_one_file() per asset, which downloads and leaves the verdict to
 * walk_outcome(). The sink chooses the files and paths and takes the results, while errors that
 * end the walk travel up unchanged.
 */
#include "device/model/walk.h"

#include <system_error>

namespace kv {

DeviceResult<WalkStep> walk_one_file(const RemoteAsset& asset, std::stop_token cancel,
                                     TransferSink& sink, const WalkDownloadFn& download) {
    if (cancel.stop_requested()) return fail(DeviceError::cancelled());
    if (!sink.should_copy(asset)) {
        sink.file_skipped(asset);
        return WalkStep::Continue;
    }
    // Asked for after should_copy, so a skipped file never takes a temporary path.
    const std::filesystem::path temp = sink.temp_path();
    return walk_outcome(asset, temp, download(asset, temp, cancel), sink);
}

DeviceResult<WalkStep> walk_outcome(const RemoteAsset& asset, const std::filesystem::path& temp,
                                    const DeviceResult<std::uint64_t>& downloaded,
                                    TransferSink& sink) {
    if (downloaded) {
        auto taken = sink.file_downloaded(asset, temp);
        if (!taken) return fail(std::move(taken.error()));
        return *taken ? WalkStep::Finish : WalkStep::Continue;
    }
    const DeviceError& err = downloaded.error();
    if (err.is(DeviceError::Kind::Cancelled) || err.is(DeviceError::Kind::DeviceGone)) {
        std::error_code ec;
        // The error_code overload does not throw on a failed removal, so err still reaches the
        // caller.
        std::filesystem::remove(temp, ec);
        return fail(err);
    }
    std::error_code ec;
    std::filesystem::remove(temp, ec);  // a failure to remove it changes nothing
    // Has to come before file_failed, which would otherwise count a full disk as a device failure.
    if (err.is(DeviceError::Kind::Io) && is_disk_full(err.io)) return fail(err);
    if (sink.file_failed(asset, err.display()))
        return fail(DeviceError::device_gone(kTooManyConsecutiveFailures));
    return WalkStep::Continue;
}

DeviceStatus walk_listing(const std::vector<RemoteAsset>& assets, std::stop_token cancel,
                          TransferSink& sink, const WalkDownloadFn& download) {
    for (const auto& asset : assets) {
        auto step = walk_one_file(asset, cancel, sink, download);
        if (!step) return fail(std::move(step.error()));
        if (*step == WalkStep::Finish) return {};
    }
    // An empty listing succeeds too, without the token being looked at.
    return {};
}

}  // namespace kv
