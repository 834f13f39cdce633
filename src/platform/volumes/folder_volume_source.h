// Plain folders taken as mounted removable volumes, for the headless driver
// and the transfer benchmark: each folder is one card whose id is made from
// the folder's canonical path, so the same folder is the same card on every
// run (and keeps its copy-ledger rows).
//
// Threads: the list is fixed at construction; every member is safe from any
// thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/volumes/volume_source.h"

namespace kv {

// Eight upper-case hexadecimal digits of the FNV-1a hash of the path's bytes.
std::string folder_volume_id(const std::filesystem::path& canonical_root);

// The folder as a volume: its canonical path as the root (the path as given
// when it cannot be resolved), the id from that root, the folder's name as the
// label and "folder" as the kernel name.
MountedVolume folder_volume(const std::filesystem::path& folder);

class FolderVolumeSource final : public VolumeSource {
  public:
    // Listed in mount-point order, each root once.
    explicit FolderVolumeSource(const std::vector<std::filesystem::path>& folders);

    std::vector<MountedVolume> enumerate() override;
    std::optional<SpaceFigures> free_space(const std::filesystem::path& root) override;
    // The folders are fixed for the source's life: always 0.
    std::optional<std::uint64_t> generation() override { return 0; }

  private:
    std::vector<MountedVolume> volumes_;
};

}  // namespace kv
