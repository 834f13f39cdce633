// One whole transfer of a folder treated as a removable volume: the real
// storage backend over a one-volume source (its id made from the folder's
// canonical path, so every run sees the same card), the device service, the
// transfer job and the catalogue in the data folder, into the destination.
// The clock runs from before the catalogue is opened until the run has
// answered, its copies flushed to the disk. Prints one JSON line. Running it again with the same
// data folder is the re-run, which finds every file in the ledger. With
// --convert, HEIC photos are converted to JPEG as "Convert HEIC to JPEG" has
// them.
//
//   transfer_bench --source DIR --dest DIR --data DIR [--convert]
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "db/database.h"
#include "device/ffi/storage/storage_backend.h"
#include "device/service.h"
#include "transfer/transfer_job.h"
#include "platform/volumes/folder_volume_source.h"
#include "transfer/run.h"

namespace {

namespace fs = std::filesystem;

int usage() {
    std::fprintf(stderr, "usage: transfer_bench --source DIR --dest DIR --data DIR [--convert]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path source, dest, data;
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
    auto result = kv::transfer_blocking_task(
        device_id, kv::make_transfer_options(device_id, dest, false, convert), *service, *db,
        [](const kv::TransferProgress&) {}, {});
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
