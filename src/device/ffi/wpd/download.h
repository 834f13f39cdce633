// Copying files off a portable device: one object into a local file through
// "<target>.part", the single-file download with its open limit and object-id
// cache, and the streaming walk that feeds a transfer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>

#include "device/ffi/wpd/mod.h"

namespace kv {

// The copy buffer: the device's suggestion, at least 256 KiB and at most
// 8 MiB (a device must not make us allocate without bound).
inline constexpr std::size_t kWpdMinCopyBuffer = 256 * 1024;
inline constexpr std::size_t kWpdMaxCopyBuffer = 8 * 1024 * 1024;
std::size_t wpd_copy_buffer_size(std::uint32_t optimal);

// "<target>.part", beside the target.
std::filesystem::path wpd_part_path(const std::filesystem::path& target);

// Copies the object's content to `target` through its ".part" file, opening
// the stream up to `max_attempts` times. Progress gets (0, 0), then (bytes so
// far, 0) after every buffer. Answers the bytes written. With
// `content_hash`, the bytes are hashed on their way through the buffer and
// the BLAKE3 hex text is set on success. The missing folders of `target`
// are made, unless `in_existing_folder` (a walk's target, a fresh name in the
// run's private folder, which is never made again here).
DeviceResult<std::uint64_t> wpd_download_object(mtp::Device& device, const std::string& object_id,
                                                const std::filesystem::path& target,
                                                const DownloadProgressFn& progress,
                                                std::stop_token cancel, int max_attempts,
                                                const WpdTiming& timing,
                                                std::string* content_hash = nullptr,
                                                bool in_existing_folder = false);

// The backend's download_file.
DeviceResult<std::uint64_t> wpd_download_file(WpdBackend& backend, const std::string& id,
                                              const std::string& remote_path,
                                              const std::filesystem::path& target,
                                              const DownloadProgressFn& progress,
                                              std::stop_token cancel);

// The backend's stream_transfer: one attempt per file; neither reads nor
// fills the cache.
DeviceStatus wpd_stream_transfer(WpdBackend& backend, const std::string& id, std::stop_token cancel,
                                 TransferSink& sink);

}  // namespace kv
