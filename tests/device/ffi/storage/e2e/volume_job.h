// A card behind the device service and a catalogue of its own: what the
// transfer job does for a removable volume, run into a chosen folder.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/db_test_util.h"
#include "db/ledger_store.h"
#include "device/ffi/storage/storage_fixture.h"
#include "device/service.h"
#include "transfer/run.h"
#include "transfer/transfer_job.h"

namespace kv::test {

inline const std::string kVolId = std::string("vol:") + kCardId;

struct VolumeJob {
    Card card;
    TempDir data;
    std::shared_ptr<Database> db;
    std::shared_ptr<DeviceService> service;
    std::function<void(const TransferProgress&)> on_progress;
    bool date_folders = false;
    unsigned catalogues = 0;

    // `copies`: the files the card's walk copies at the same time.
    explicit VolumeJob(unsigned copies = 1) {
        if (copies != 1) card.backend = std::make_shared<StorageBackend>(card.source, copies);
        fresh_catalogue();
        DeviceServiceParts parts;
        parts.storage = card.backend;
        service = new_device_service(std::move(parts));
    }

    // A catalogue that knows no copy, as after the user removed it.
    void fresh_catalogue() {
        auto opened = open_catalogue(data / fmt::format("kestrovan-{}.db", catalogues++));
        if (!opened) ADD_FAILURE() << opened.error().display();
        db = std::move(*opened);
    }

    std::vector<LedgerRow> ledger() const { return ledger_rows(*db); }

    std::vector<DeviceInfo> discover() {
        auto d = service->discover_devices();
        if (!d) ADD_FAILURE() << d.error().display();
        return d ? *d : std::vector<DeviceInfo>{};
    }

    // Into `dest`, made first as the folder the user chose.
    Expected<TransferResult, AppError> run(const std::filesystem::path& dest,
                                           std::stop_token cancel = {}) {
        std::error_code ec;
        std::filesystem::create_directories(dest, ec);
        return transfer_blocking_task(
            kVolId, make_transfer_options(kVolId, dest, date_folders, false), *service, db,
            [this](const TransferProgress& p) {
                if (on_progress) on_progress(p);
            },
            std::move(cancel));
    }
};

}  // namespace kv::test
