/*
 * Plays a scripted list of files to a transfer sink and writes their contents to disk as if they
 * had been downloaded. FakeWalk::run wraps the sink in a counting one and hands walk_listing a
 * callback that stands for the device: it finds the file by its remote path, lets the test's hooks
 * act, then writes the content. The counts live in the FakeWalk and are not reset, so a second run
 * of the same object adds to them.
 */
#include "transfer/fake_walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "device/model/walk.h"
#include "transfer/temp_folder.h"

namespace kv::test {
namespace {

// Forwards every call to the run and counts it.
class RecordingSink : public TransferSink {
  public:
    RecordingSink(TransferSink& inner, WalkCalls& calls, std::size_t tick_every)
        : inner_(inner), calls_(calls), tick_every_(tick_every) {}

    void progress_tick() override {
        ++calls_.ticks;
        inner_.progress_tick();
    }
    bool should_copy(const RemoteAsset& asset) override {
        ++calls_.should_copy;
        // The count has already gone up, so with tick_every 3 the ticks come just before the third
        // and sixth questions are forwarded. The zero check also keeps the modulo from dividing by
        // zero.
        if (tick_every_ != 0 && calls_.should_copy % tick_every_ == 0) progress_tick();
        return inner_.should_copy(asset);
    }
    std::filesystem::path temp_path() override {
        ++calls_.temp_paths;
        auto p = inner_.temp_path();
        calls_.temp_path_values.push_back(p);
        return p;
    }
    DeviceResult<bool> file_downloaded(const RemoteAsset& asset,
                                       const std::filesystem::path& temp) override {
        ++calls_.downloaded;
        return inner_.file_downloaded(asset, temp);
    }
    void file_skipped(const RemoteAsset& asset) override {
        ++calls_.skipped;
        inner_.file_skipped(asset);
    }
    bool file_failed(const RemoteAsset& asset, const std::string& error_text) override {
        ++calls_.failed;
        return inner_.file_failed(asset, error_text);
    }
    void listing_failed(const std::string& device_path, const std::string& error_text) override {
        inner_.listing_failed(device_path, error_text);
    }

  private:
    TransferSink& inner_;
    WalkCalls& calls_;
    std::size_t tick_every_;
};

// Returns the bytes written. limit must not exceed the content's size, because the loop reads
// straight from its buffer; the callback in run clamps it.
DeviceResult<std::uint64_t> write_download(const std::string& content, std::size_t limit,
                                           const std::filesystem::path& temp) {
    const std::filesystem::path part = temp.string() + ".part";
    ::unlink(part.c_str());
    auto fd = create_exclusive(part);
    if (!fd) return fail(DeviceError::from_io(fd.error()));
    std::size_t done = 0;
    // write may take fewer bytes than offered, so the loop goes on from done. A limit of 0 skips
    // it and leaves an empty file.
    while (done < limit) {
        const ssize_t n = ::write(fd->get(), content.data() + done, limit - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Read before the unlink, which can overwrite errno.
            const IoError e = last_io_error();
            ::unlink(part.c_str());
            return fail(DeviceError::from_io(e));
        }
        done += static_cast<std::size_t>(n);
    }
    // The data is synced before the rename gives it its final name. release hands the descriptor
    // over, so that it is closed only once.
    if (::fsync(fd->get()) != 0 || ::close(fd->release()) != 0) {
        const IoError e = last_io_error();
        ::unlink(part.c_str());
        return fail(DeviceError::from_io(e));
    }
    if (::rename(part.c_str(), temp.c_str()) != 0) {
        const IoError e = last_io_error();
        ::unlink(part.c_str());
        return fail(DeviceError::from_io(e));
    }
    return done;
}

}  // namespace

FakeFile fake_file(std::string filename, std::string relative_path, std::string content,
                   std::int64_t modified_at) {
    FakeFile f;
    f.asset.filename = filename;
    f.asset.relative_path = relative_path;
    // "DCIM/100APPLE" and "A.JPG" give "/DCIM/100APPLE/A.JPG"; an empty folder gives "/A.JPG",
    // without a doubled slash.
    f.asset.remote_path =
        relative_path.empty() ? "/" + filename : "/" + relative_path + "/" + filename;
    f.asset.bytes = static_cast<std::int64_t>(content.size());
    f.asset.modified_at = modified_at;
    f.asset.media_type = media_type_from_extension(filename);
    f.content = std::move(content);
    return f;
}

DeviceStatus FakeWalk::run(TransferSink& sink, std::stop_token cancel) {
    RecordingSink recording(sink, calls_, tick_every);
    std::vector<RemoteAsset> listing;
    std::map<std::string, std::size_t> index_of;
    for (std::size_t i = 0; i < files_.size(); ++i) {
        listing.push_back(files_[i].asset);
        index_of[files_[i].asset.remote_path] = i;
    }
    auto download = [&](const RemoteAsset& asset, const std::filesystem::path& temp,
                        std::stop_token) -> DeviceResult<std::uint64_t> {
        const std::size_t i = index_of.at(asset.remote_path);
        // Runs even for a file scripted to fail, since the error is looked at afterwards.
        if (before_download) before_download(i, temp);
        if (files_[i].download_error) return fail(*files_[i].download_error);
        std::size_t limit = files_[i].content.size();
        if (write_limit) {
            // An empty answer means the whole content, and a limit beyond the content is cut to
            // its size.
            if (auto l = write_limit(i)) limit = std::min(limit, *l);
        }
        return write_download(files_[i].content, limit, temp);
    };
    return walk_listing(listing, cancel, recording, download);
}

}  // namespace kv::test
