/*
 * Presents a fixed set of folders as volumes. The constructor resolves, deduplicates and sorts
 * them once, and enumerate then returns copies of that list. Folders are compared by canonical
 * root, so a symbolic link and its target count as one volume.
 */
#include "platform/volumes/folder_volume_source.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <system_error>

namespace kv {

std::string folder_volume_id(const std::filesystem::path& canonical_root) {
    std::uint32_t h = 2166136261u;
    // The product wraps at 32 bits, as the hash requires. Without the cast, a signed char from
    // 0x80 up would be sign-extended and flip the upper 24 bits as well. An empty path keeps the
    // start value and gives "811C9DC5".
    for (char c : canonical_root.native()) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return fmt::format("{:08X}", h);
}

MountedVolume folder_volume(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::path root = std::filesystem::canonical(folder, ec);
    if (ec) root = folder;
    MountedVolume v;
    v.id = folder_volume_id(root);
    v.label = root.filename().string();
    v.root = root;
    v.device_name = "folder";
    return v;
}

FolderVolumeSource::FolderVolumeSource(const std::vector<std::filesystem::path>& folders) {
    for (const auto& f : folders) {
        MountedVolume v = folder_volume(f);
        const bool seen = std::any_of(volumes_.begin(), volumes_.end(),
                                      [&](const MountedVolume& o) { return o.root == v.root; });
        if (!seen) volumes_.push_back(std::move(v));
    }
    std::sort(volumes_.begin(), volumes_.end(), [](const MountedVolume& a, const MountedVolume& b) {
        return a.root.native() < b.root.native();
    });
}

std::vector<MountedVolume> FolderVolumeSource::enumerate() {
    return volumes_;
}

std::optional<SpaceFigures> FolderVolumeSource::free_space(const std::filesystem::path& root) {
    return statvfs_figures(root);
}

}  // namespace kv
