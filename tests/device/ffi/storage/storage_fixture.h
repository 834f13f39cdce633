// Cards for the storage backend's tests: a folder standing for a mounted
// volume behind a fake volume source, and a transfer sink that records what
// the walk asked and can act in the middle of it.
#pragma once

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "device/ffi/storage/storage_backend.h"
#include "platform/volumes/fake_volume_source.h"
#include "support/support.h"

namespace kv::test {

inline constexpr const char* kCardId = "1A2B3C4D";

// Bytes that differ from file to file, so a mixed-up copy shows.
inline std::string pattern(std::size_t size, unsigned seed = 1) {
    std::string s(size, '\0');
    std::uint32_t x = seed * 2654435761u + 12345u;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

struct Card {
    TempDir dir;
    std::filesystem::path root = dir / "card";
    std::shared_ptr<FakeVolumeSource> source = std::make_shared<FakeVolumeSource>();
    std::shared_ptr<StorageBackend> backend = std::make_shared<StorageBackend>(source);

    explicit Card(std::string label = "CANON") {
        std::filesystem::create_directories(root);
        source->add(MountedVolume{kCardId, std::move(label), root, "sdb1"});
    }
    // A file on the card, relative to its root.
    std::filesystem::path put(const std::string& rel, const std::string& bytes) const {
        write_file(root / rel, bytes);
        return root / rel;
    }
    std::filesystem::path put(const std::string& rel, std::size_t size, unsigned seed = 1) const {
        return put(rel, pattern(size, seed));
    }
    // The listing, or a failed test.
    std::vector<RemoteAsset> list(std::vector<ScanProgress>* reports = nullptr) const {
        auto r = backend->enumerate_dcim(kCardId, {}, [&](const ScanProgress& p) {
            if (reports) reports->push_back(p);
        });
        if (!r) ADD_FAILURE() << r.error().display();
        return r ? *r : std::vector<RemoteAsset>{};
    }
};

inline std::vector<std::string> remote_paths(const std::vector<RemoteAsset>& assets) {
    std::vector<std::string> out;
    for (const auto& a : assets) out.push_back(a.remote_path);
    return out;
}

// Every file name below a folder (recursively), relative to it.
inline std::set<std::string> files_below(const std::filesystem::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (!it->is_directory()) out.insert(std::filesystem::relative(it->path(), dir).string());
    return out;
}

// Plays the transfer side: downloads go to "<temp>/t<n>.tmp"; taken-over
// files are moved to "<dest>/<filename>". Hooks run at each call.
class WalkSink : public TransferSink {
  public:
    WalkSink(std::filesystem::path temp, std::filesystem::path dest)
        : temp_(std::move(temp)), dest_(std::move(dest)) {
        std::filesystem::create_directories(temp_);
        std::filesystem::create_directories(dest_);
    }

    std::set<std::string> skip;
    std::size_t failure_limit = 3;
    std::function<void(const RemoteAsset&)> on_should_copy;
    std::function<void(const RemoteAsset&)> on_downloaded;
    std::function<void()> on_tick;

    void progress_tick() override {
        calls.push_back("tick");
        if (on_tick) on_tick();
    }
    bool should_copy(const RemoteAsset& a) override {
        calls.push_back("should_copy(" + a.filename + ")");
        if (on_should_copy) on_should_copy(a);
        return !skip.count(a.filename);
    }
    std::filesystem::path temp_path() override {
        calls.push_back("temp_path");
        return temp_ / ("t" + std::to_string(next_++) + ".tmp");
    }
    DeviceResult<bool> file_downloaded(const RemoteAsset& a,
                                       const std::filesystem::path& t) override {
        calls.push_back("downloaded(" + a.filename + ")");
        streak_ = 0;
        std::error_code ec;
        std::filesystem::rename(t, dest_ / a.filename, ec);
        if (ec) {
            std::filesystem::remove(t, ec);
            return fail(DeviceError::from_io(io_error_from(ec)));
        }
        if (on_downloaded) on_downloaded(a);
        return false;
    }
    void file_skipped(const RemoteAsset& a) override {
        calls.push_back("skipped(" + a.filename + ")");
        streak_ = 0;
    }
    bool file_failed(const RemoteAsset& a, const std::string& text) override {
        calls.push_back("failed(" + a.filename + ": " + text + ")");
        return ++streak_ >= failure_limit;
    }
    void listing_failed(const std::string& path, const std::string& text) override {
        calls.push_back("listing_failed(" + path + ": " + text + ")");
    }
    // Kept apart from `calls`: the order of the walk is the same either way.
    void content_hashed(const std::filesystem::path& t, const std::string& hex) override {
        hashed[t.filename().string()] = hex;
    }

    // Calls other than ticks.
    std::vector<std::string> file_calls() const {
        std::vector<std::string> out;
        for (const auto& c : calls)
            if (c != "tick") out.push_back(c);
        return out;
    }
    std::size_t ticks() const {
        std::size_t n = 0;
        for (const auto& c : calls) n += c == "tick";
        return n;
    }

    std::vector<std::string> calls;
    // The hash told for a temporary file, by its name ("t0.tmp").
    std::map<std::string, std::string> hashed;

  private:
    std::filesystem::path temp_, dest_;
    std::size_t next_ = 0;
    std::size_t streak_ = 0;
};

}  // namespace kv::test
