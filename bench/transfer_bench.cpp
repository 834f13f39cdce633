// One whole transfer of a folder treated as a removable volume: the real
// storage backend over a one-volume source (its id made from the folder's
// canonical path, so every run sees the same card), the device service, the
// transfer job and the catalogue in the data folder, into the destination.
// The clock runs from before the catalogue is opened until the run has
// answered, its copies flushed to the disk. Prints one JSON line. Running it again with the same
// data folder is the re-run, which finds every file in the ledger. With
// --convert, HEIC photos are converted to JPEG as "Convert HEIC to JPEG" has
// them. With --progress FILE, it writes there, once the run has answered,
// when each file was reported finished (seconds from the start, the counts
// so far, the file's name): the moments the page would show them.
//
//   transfer_bench --source DIR --dest DIR --data DIR [--convert] [--progress FILE]
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "db/database.h"
#include "device/ffi/storage/storage_backend.h"
#include "device/service.h"
#include "transfer/transfer_job.h"
#include "platform/volumes/folder_volume_source.h"
#include "transfer/run.h"

namespace {

namespace fs = std::filesystem;

int usage() {
    std::fprintf(stderr,
                 "usage: transfer_bench --source DIR --dest DIR --data DIR [--convert] "
                 "[--progress FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path source, dest, data, progress_file;
    bool convert = false;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--convert")
            convert = true;
        else if (i + 1 >= argc)
            return usage();
        else if (flag == "--source")
            source = argv[++i];
        else if (flag == "--dest")
            dest = argv[++i];
        else if (flag == "--data")
            data = argv[++i];
        else if (flag == "--progress")
            progress_file = argv[++i];
        else
            return usage();
    }
    if (source.empty() || dest.empty() || data.empty()) return usage();
    std::error_code ec;
    const fs::path root = fs::canonical(source, ec);
    if (ec || !fs::is_directory(root)) {
        std::fprintf(stderr, "transfer_bench: %s is not a folder\n", source.c_str());
        return 1;
    }

    const auto start = std::chrono::steady_clock::now();
    fs::create_directories(data, ec);
    auto db = kv::open_catalogue(data / "kestrovan.db");
    if (!db) {
        std::fprintf(stderr, "transfer_bench: %s\n", db.error().display().c_str());
        return 1;
    }
    auto volumes = std::make_shared<kv::FolderVolumeSource>(std::vector<fs::path>{root});
    kv::DeviceServiceParts parts;
    parts.storage = std::make_shared<kv::StorageBackend>(volumes, kv::kStreamCopiesAtOnce);
    auto service = kv::new_device_service(std::move(parts));
    if (auto found = service->discover_devices(); !found) {
        std::fprintf(stderr, "transfer_bench: %s\n", found.error().display().c_str());
        return 1;
    }
    const std::string device_id = "vol:" + kv::folder_volume(root).id;
    // Kept in memory while the run goes and written after: the file's own
    // writes must not be timed with the run.
    struct Reported {
        double seconds;
        std::uint64_t completed, failed, skipped, total;
        std::string filename;
    };
    std::vector<Reported> reported;
    std::uint64_t last_done = 0;
    auto on_progress = [&](const kv::TransferProgress& p) {
        if (progress_file.empty()) return;
        const std::uint64_t done = p.completed + p.failed + p.skipped;
        if (done == last_done) return;
        last_done = done;
        reported.push_back(
            {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
             p.completed, p.failed, p.skipped, p.total,
             p.last_finished ? p.last_finished->filename : std::string()});
    };
    auto result = kv::transfer_blocking_task(
        device_id, kv::make_transfer_options(device_id, dest, false, convert), *service, *db,
        on_progress, {});
    if (!result) {
        std::fprintf(stderr, "transfer_bench: %s\n", result.error().display().c_str());
        return 1;
    }
    // The run answers once every file it placed, and each folder that
    // received one, is flushed: its copies are on the disk, as `cp -r … &&
    // sync` has them. No syncfs here: it would wait for other programs'
    // unwritten data as well.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    if (!progress_file.empty()) {
        if (std::FILE* f = std::fopen(progress_file.c_str(), "w")) {
            for (const Reported& r : reported)
                std::fprintf(f, "%.3f %llu %llu %llu %llu %s\n", r.seconds,
                             static_cast<unsigned long long>(r.completed),
                             static_cast<unsigned long long>(r.failed),
                             static_cast<unsigned long long>(r.skipped),
                             static_cast<unsigned long long>(r.total), r.filename.c_str());
            std::fclose(f);
        }
    }

    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto files = result->completed + result->skipped + result->failed.size();
    std::printf(
        "{\"copied\":%llu,\"skipped\":%llu,\"failed\":%zu,\"bytes\":%llu,\"seconds\":%.3f,"
        "\"mb_per_s\":%.1f,\"files_per_s\":%.1f,\"peak_rss_kb\":%ld}\n",
        static_cast<unsigned long long>(result->completed),
        static_cast<unsigned long long>(result->skipped), result->failed.size(),
        static_cast<unsigned long long>(result->bytes_transferred), seconds,
        seconds > 0 ? static_cast<double>(result->bytes_transferred) / 1e6 / seconds : 0.0,
        seconds > 0 ? static_cast<double>(files) / seconds : 0.0, usage.ru_maxrss);
    return 0;
}
