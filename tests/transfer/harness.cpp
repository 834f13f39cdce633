#include "transfer/harness.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "db/db_test_util.h"
#include "transfer/temp_folder.h"

namespace kv::test {

Harness::Harness() {
    auto opened = open_catalogue(tmp_ / "data" / "kestrovan.db");
    if (!opened) ADD_FAILURE() << opened.error().display();
    db_ = std::move(*opened);
}

TransferOutcome Harness::transfer(FakeWalk& walk, const std::filesystem::path& destination,
                                  const TransferSetup& setup) {
    TransferOutcome out;
    if (setup.make_destination) {
        std::error_code ec;
        std::filesystem::create_directories(destination, ec);
    }
    TransferOptions options =
        make_transfer_options(setup.device_id, destination, setup.date_folders, setup.convert_heic);
    if (setup.temp_folder) options.temp_folder = *setup.temp_folder;
    const std::string dest_key = normalize_dest_root(options.destination_root.string());
    const std::string dev_key = derive_device_key(setup.device_id, setup.device_name);
    auto made = new_transfer_run(
        db_, options, dest_key, dev_key, setup.device_id, setup.device_name, kTransferJpegQuality,
        [&out](const TransferProgress& p) { out.snapshots.push_back(p); }, setup.ops);
    if (!made) {
        out.error = std::move(made.error());
        return out;
    }
    std::unique_ptr<TransferRun> run = std::move(*made);
    out.temp_folder = run->temp_folder();
    auto walked = walk.run(*run);
    out.calls = walk.calls();
    if (walked) {
        auto finished = finish_transfer_run(std::move(run));
        if (finished)
            out.result = std::move(*finished);
        else
            out.error = std::move(finished.error());
    } else
        out.error = transfer_error_from_walk(walked.error());
    return out;
}

std::vector<LedgerRow> Harness::ledger() const { return ledger_rows(*db_); }

std::vector<std::string> files_under(const std::filesystem::path& root, bool include_run_folders) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const auto rel = std::filesystem::relative(it->path(), root).generic_string();
        if (!include_run_folders && rel.rfind(std::string(kRunFolderPrefix), 0) == 0) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::filesystem::path> run_folders_in(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root, ec))
        if (e.path().filename().string().rfind(std::string(kRunFolderPrefix), 0) == 0)
            out.push_back(e.path());
    return out;
}

}  // namespace kv::test
