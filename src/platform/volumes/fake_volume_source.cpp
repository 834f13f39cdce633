/*
 * Keeps a list of volumes in memory that can be changed while other code lists or copies from it.
 * Each change to the list and the rise of generation_ happen under one lock, so a caller that sees
 * a new number also finds the new list. enumerate hands out a sorted copy, which later changes do
 * not touch.
 */
#include "platform/volumes/fake_volume_source.h"

#include <algorithm>
#include <system_error>

namespace kv {

FakeVolumeSource::FakeVolumeSource(std::vector<MountedVolume> volumes)
    : volumes_(std::move(volumes)) {}

void FakeVolumeSource::add(MountedVolume volume) {
    std::lock_guard g(mutex_);
    ++generation_;
    volumes_.push_back(std::move(volume));
}

bool FakeVolumeSource::remove(const std::string& id) {
    std::lock_guard g(mutex_);
    // Counted before the search, so an unknown id raises the generation too; callers then
    // enumerate once more and find the same list.
    ++generation_;
    const auto before = volumes_.size();
    std::erase_if(volumes_, [&](const MountedVolume& v) { return v.id == id; });
    return volumes_.size() != before;
}

std::optional<std::filesystem::path> FakeVolumeSource::eject(const std::string& id) {
    std::lock_guard g(mutex_);
    ++generation_;
    auto it = std::find_if(volumes_.begin(), volumes_.end(),
                           [&](const MountedVolume& v) { return v.id == id; });
    if (it == volumes_.end()) return std::nullopt;
    const std::filesystem::path root = it->root;
    // The entry goes before the rename is tried: if the rename fails, the volume is no longer
    // listed although its folder is still in place.
    volumes_.erase(it);
    std::filesystem::path aside = root;
    aside += ".ejected";
    std::error_code ec;
    std::filesystem::rename(root, aside, ec);
    if (ec) return std::nullopt;
    return aside;
}

void FakeVolumeSource::set_space(const std::filesystem::path& root,
                                 std::optional<SpaceFigures> figures) {
    std::lock_guard g(mutex_);
    space_[root] = figures;
}

std::size_t FakeVolumeSource::enumerate_count() const {
    std::lock_guard g(mutex_);
    return enumerate_count_;
}

std::vector<MountedVolume> FakeVolumeSource::enumerate() {
    std::lock_guard g(mutex_);
    ++enumerate_count_;
    auto out = volumes_;
    std::stable_sort(out.begin(), out.end(), [](const MountedVolume& a, const MountedVolume& b) {
        return a.root.native() < b.root.native();
    });
    return out;
}

std::optional<SpaceFigures> FakeVolumeSource::free_space(const std::filesystem::path& root) {
    {
        std::lock_guard g(mutex_);
        // A stored nullopt is an answer too and makes the call fail; only a root without an entry
        // falls through to statvfs, which runs after the lock is released.
        if (auto it = space_.find(root); it != space_.end()) return it->second;
    }
    return statvfs_figures(root);
}

std::optional<std::uint64_t> FakeVolumeSource::generation() {
    std::lock_guard g(mutex_);
    return generation_;
}

}  // namespace kv
