// The backend of removable volumes (memory cards, camera cards, USB sticks):
// each mounted removable volume is a device whose id is its volume id (eight
// upper-case hexadecimal digits; the composite shows it behind "vol:").
//
// It keeps no state between operations: every operation asks the volume
// source afresh and finds its volume by id, so a card swapped between two
// calls is seen at once, and a card counts as pulled as soon as the source
// stops listing it, its root cannot be read, or a read fails with EIO, ENODEV
// or ENXIO. Within one walk the volume is looked up again only when the
// source reports a mount change, and the folder of the last copied file stays
// open for the next file in it (dropped after any failure or mount change).
//
// Files are read on real paths below the mount point, every name opened with
// O_NOFOLLOW relative to its folder: nothing outside the volume is listed or
// copied, whatever links or mounts a card holds. A DCIM folder that is a link
// is walked only when it resolves to a folder inside the volume.
//
// Threads: no lock; operations run wholly on the caller's thread and may run
// beside each other. The cancellation token is tested before each folder and
// each folder entry of a listing, before each file of a walk and before each
// 1 MiB chunk of a copy.
//
// Log target "kestrovan_lib::device::ffi::storage".
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "device/ffi/storage/volume_files.h"
#include "device/model/backend.h"
#include "platform/volumes/volume_source.h"

namespace kv {

inline constexpr const char* kStorageLogTarget = "kestrovan_lib::device::ffi::storage";

// "{label} ({device})" with the label trimmed of Unicode white space, or
// "SD Card ({device})" when nothing is left of it.
std::string volume_display_name(const MountedVolume& volume);
DeviceInfo volume_device_info(const MountedVolume& volume);

// How many files the program's transfers copy from a card at once.
inline constexpr unsigned kStreamCopiesAtOnce = 2;

class StorageBackend final : public DeviceBackend {
  public:
    // `copies_at_once`: the files a transfer's walk copies at the same time,
    // each on a thread of its own. With more than one the sink still hears of
    // every file on the walk's thread and in listing order, but may be asked
    // about the next few (should_copy, temp_path) before it hears how the
    // earlier ones ended; a file larger than a few MiB is copied alone.
    explicit StorageBackend(std::shared_ptr<VolumeSource> source, unsigned copies_at_once = 1);

    // One device per removable volume, in mount-point order; never fails.
    DeviceResult<std::vector<DeviceInfo>> list_devices() override;
    // The camera files below "DCIM" (or the whole volume when it has none),
    // depth first, each folder's entries in name order; progress after every
    // 64 files listed and once at the end.
    DeviceResult<std::vector<RemoteAsset>> enumerate_dcim(const std::string& id,
                                                          std::stop_token cancel,
                                                          const ScanProgressFn& progress) override;
    // Copies into "<target>.part" (a stale one is removed, the new one created
    // exclusively) and renames it over the target, which stays untouched until
    // then. A cancelled or failed copy leaves no part file. A full local disk
    // answers Io with the error, so that the caller can tell it from a device
    // failure. The file's size, modification and change times are noted at
    // the open and compared after the copy: a file changed in between fails
    // with Io ("… changed on the card while it was copied …") and nothing is
    // renamed into place.
    DeviceResult<std::uint64_t> download_file(const std::string& id, const std::string& remote_path,
                                              const std::filesystem::path& target,
                                              const DownloadProgressFn& progress,
                                              std::stop_token cancel) override;
    DeviceResult<StorageInfo> get_storage_info(const std::string& id) override;
    DeviceStatus stream_transfer(const std::string& id, std::stop_token cancel,
                                 TransferSink& sink) override;
    std::string name() const override { return "storage"; }
    std::string description() const override { return "storage"; }

    // The volumes as the source lists them now.
    std::vector<MountedVolume> enumerate_removable_volumes() const;
    // The first volume whose id equals `id` byte for byte.
    std::optional<MountedVolume> find_volume(const std::string& id) const;
    // Still listed with the same id and its root still a readable folder.
    bool volume_present(const MountedVolume& volume) const;

    // Called on the copying thread after each chunk of a download with its
    // remote path and the bytes copied so far; set before any download runs.
    // Tests act in the middle of a copy with it.
    using CopyObserver = std::function<void(const std::string& remote_path, std::uint64_t copied)>;
    void set_copy_observer(CopyObserver observer) { copy_observer_ = std::move(observer); }

  private:
    // A folder, or an entry that may be a camera file or a folder of them,
    // that the listing could not read: its path on the card ("/"-separated,
    // "/" for the card's root) and the error's display text.
    struct Unread {
        std::string path;
        std::string error;
    };
    // enumerate_dcim, telling what it could not read in `unread` when given
    // (a transfer names each among its failed items); without it, a folder
    // that cannot be read is logged and left out, as a scan shows what it
    // found.
    DeviceResult<std::vector<RemoteAsset>> list_camera_files(const std::string& id,
                                                             std::stop_token cancel,
                                                             const ScanProgressFn& progress,
                                                             std::vector<Unread>* unread);

    // What a streaming walk keeps between its copies. The folder of the last
    // copied file stays open for the files after it in the same folder (a
    // listing gives a folder's files together).
    struct WalkState {
        std::vector<std::string> names;  // below the volume root
        storage::UniqueFd dir;
        dev_t dev = 0;
        std::vector<char> buffer;             // for copies through the program
        // The BLAKE3 text of the last copy, when its bytes passed through
        // `buffer` (small files); otherwise empty.
        std::string hash;
    };
    // download_file on a volume already found. With `walk` (a streaming
    // walk), the target is a fresh name in the run's private folder: it is
    // written in place, without a part file and a rename, and a small file is
    // hashed on the way. With `listed` (the size the listing gave), a file of
    // another size fails as changed on the card before anything is copied.
    DeviceResult<std::uint64_t> download_from(const MountedVolume& volume,
                                              const std::string& remote_path,
                                              const std::filesystem::path& target,
                                              const DownloadProgressFn& progress,
                                              std::stop_token cancel, WalkState* walk,
                                              std::optional<std::uint64_t> listed = std::nullopt);

    // The volumes are listed again only when the mounts changed since `seen`
    // (or the source cannot tell): then `vol` is found anew and `seen`
    // updated, and the answer is true.
    bool find_again_after_mount_change(const std::string& id, std::optional<std::uint64_t>& seen,
                                       std::optional<MountedVolume>& vol) const;
    // stream_transfer's walk with several copies at once, from the volume
    // `vol` found at mount state `seen`.
    DeviceStatus walk_ahead(const std::string& id, const std::vector<RemoteAsset>& listing,
                            std::optional<std::uint64_t> seen, std::optional<MountedVolume> vol,
                            std::stop_token cancel, TransferSink& sink);

    std::shared_ptr<VolumeSource> source_;
    unsigned copies_at_once_ = 1;
    CopyObserver copy_observer_;
};

// The backend on this system's mounted removable volumes.
std::shared_ptr<StorageBackend> new_storage_backend();

}  // namespace kv
