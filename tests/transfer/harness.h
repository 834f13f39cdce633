// A real catalogue file and real destination folders for transfer tests, and
// one call that does what the transfer job does around a walk: keys, run,
// walk, result or error.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/ledger_store.h"
#include "error/app_error.h"
#include "support/support.h"
#include "transfer/fake_walk.h"
#include "transfer/finish_ops.h"
#include "transfer/records.h"
#include "transfer/run.h"

namespace kv::test {

inline constexpr const char* kUdid = "00008110-000A1B2C3D4E5F60";
inline constexpr const char* kVolumeId = "vol:1A2B3C4D";

struct TransferOutcome {
    std::optional<TransferResult> result;  // the walk ended without error
    std::optional<AppError> error;         // the walk's error as the job answers it
    std::vector<TransferProgress> snapshots;
    WalkCalls calls;
    std::filesystem::path temp_folder;  // the run's private folder while it lived
};

struct TransferSetup {
    std::string device_id = kUdid;
    std::string device_name = "Test Phone";
    bool date_folders = false;
    bool convert_heic = false;
    // In place of the system's temporary folder.
    std::optional<std::filesystem::path> temp_folder;
    // The destination is made first, as a folder the user chose (a run
    // refuses a root that is not there).
    bool make_destination = true;
    FinishOps ops;
    // The transfer's token, as the job ties it to the run and the walk.
    std::stop_token cancel;
    // Called on the transfer's thread once the walk has ended, before the
    // run is finished.
    std::function<void()> after_walk;
    // Called with each snapshot as it is reported, on whichever of the
    // run's threads reports it (one at a time).
    std::function<void(const TransferProgress&)> on_progress;
};

class Harness {
  public:
    Harness();
    const std::filesystem::path& dir() const { return tmp_.path(); }
    std::filesystem::path operator/(const std::string& rel) const { return tmp_ / rel; }
    const std::shared_ptr<Database>& db() const { return db_; }

    TransferOutcome transfer(FakeWalk& walk, const std::filesystem::path& destination,
                             const TransferSetup& setup = {});
    std::vector<LedgerRow> ledger() const;

  private:
    TempDir tmp_;
    std::shared_ptr<Database> db_;
};

// Every regular file under `root` (relative, "/"-separated, sorted), the run
// folders excluded unless asked for.
std::vector<std::string> files_under(const std::filesystem::path& root,
                                     bool include_run_folders = false);
// Entries named like a run's private folder directly under `root`.
std::vector<std::filesystem::path> run_folders_in(const std::filesystem::path& root);

}  // namespace kv::test
