// A volume source for tests: folders handed in stand for mounted cards.
//
// A volume can be taken out at any moment, also from a callback that runs in
// the middle of a listing or a copy: `remove` drops it from the list (the
// system no longer reports the card), `eject` also moves its folder aside, so
// that paths through the old mount point stop resolving, as after an
// unmount. Free space is the real statvfs of the folder unless set.
//
// Threads: every member is safe from any thread (one mutex).
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/volumes/volume_source.h"

namespace kv {

class FakeVolumeSource final : public VolumeSource {
  public:
    FakeVolumeSource() = default;
    explicit FakeVolumeSource(std::vector<MountedVolume> volumes);

    void add(MountedVolume volume);
    // False when no volume had the id.
    bool remove(const std::string& id);
    // Removes the volume and renames its folder to "<folder>.ejected"; answers
    // where the files went (nothing when the id is unknown or the rename fails).
    std::optional<std::filesystem::path> eject(const std::string& id);

    // Figures `free_space` answers for the root; nothing makes it fail.
    void set_space(const std::filesystem::path& root, std::optional<SpaceFigures> figures);

    // How many times `enumerate` ran.
    std::size_t enumerate_count() const;

    std::vector<MountedVolume> enumerate() override;
    std::optional<SpaceFigures> free_space(const std::filesystem::path& root) override;
    // Counts every add, remove and eject.
    std::optional<std::uint64_t> generation() override;

  private:
    mutable std::mutex mutex_;
    std::vector<MountedVolume> volumes_;
    std::map<std::filesystem::path, std::optional<SpaceFigures>> space_;
    std::size_t enumerate_count_ = 0;
    std::uint64_t generation_ = 0;
};

}  // namespace kv
