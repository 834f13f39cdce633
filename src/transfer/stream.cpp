// Finishing one downloaded file: conversion, hash, destination name, the
// identical-file check, the move into place, file times and the ledger row.
// Every failure becomes a failed file of the run; nothing already at the
// destination is ever replaced.
#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <system_error>
#include <utility>

#include "db/database.h"
#include "db/ledger_store.h"
#include "lib/log/log.h"
#include "transfer/run.h"
#include "transfer/run_state.h"

namespace kv {
namespace {

// Why finishing stopped: the `AppError` the failed file carries and, for a
// full destination, the io error the walk ends with.
struct Stop {
    AppError error;
    std::optional<IoError> disk_full;
};

Stop stop_io(IoError io) {
    Stop s{app_error_from_io(io), std::nullopt};
    if (is_disk_full(io)) s.disk_full = std::move(io);
    return s;
}

Stop stop_no_free_name(const std::string& relative_path) {
    return Stop{AppError::from_io(
                    io_error_custom(fmt::format("no free destination name for {} (tried _1 to _{})",
                                                relative_path, kMaxCollisionSuffix))),
                std::nullopt};
}

void remove_quietly(const std::filesystem::path& p) {
    if (p.empty()) return;
    std::error_code ec;
    std::filesystem::remove(p, ec);
}

std::int64_t unix_seconds(const Clock& clock) {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

}  // namespace

// Writes the ledger row of a placed (or found identical) file. A failure
// keeps the file's outcome: the next run finds the file identical and writes
// the row then.
static void record_copied_file(TransferRun::State& s, const RemoteAsset& asset,
                               const std::string& relative_path, const std::string& hash) {
    NewLedgerRow row;
    row.dest_root = s.destination_key;
    row.device_key = s.device_key;
    row.fingerprint = ledger_fingerprint(asset.filename, asset.bytes);
    row.filename = asset.filename;
    row.bytes = asset.bytes;
    row.relative_path = relative_path;
    row.hash_full = hash;
    row.device_id = s.device_id;
    row.device_name = s.device_name;
    row.transferred_at = unix_seconds(*s.ops.clock);
    auto stored =
        s.db->with_conn([&](sqlite::Connection& conn) { return insert_transferred(conn, row); });
    if (!stored)
        log::warn(kStreamTarget, "stream: ledger insert failed (copy still succeeded)",
                  {log::f("file", asset.filename), log::f("error", stored.error().display())});
}

DeviceResult<bool> TransferRun::file_downloaded(const RemoteAsset& asset,
                                                const std::filesystem::path& downloaded) {
    State& s = *state_;
    {
        std::lock_guard lock(s.progress_mutex);
        s.counters.failure_streak = 0;
    }
    const std::filesystem::path& root = s.options.destination_root;
    std::filesystem::path current = downloaded;  // what is still ours in the temporary folder
    std::uint64_t size = 0;
    std::string relative;
    std::string hash;
    bool identical = false;  // the destination already holds this content

    auto finish = [&]() -> std::optional<Stop> {
        std::error_code ec;
        size = std::filesystem::file_size(current, ec);
        if (ec) return stop_io(io_error_from(ec));

        if (converts_to_jpeg(asset.filename, s.options.convert_heic)) {
            const std::filesystem::path target = s.next_temp_name("jpg");
            auto converted = s.ops.convert_heic(current, target, s.jpeg_quality);
            if (!converted) {
                remove_quietly(target);
                return Stop{AppError::codec("HEIC convert: " + converted.error()), std::nullopt};
            }
            remove_quietly(current);
            current = target;
            size = std::filesystem::file_size(current, ec);
            if (ec) return stop_io(io_error_from(ec));
        }

        auto hashed = s.ops.hash(current);
        if (!hashed)
            return Stop{AppError::codec("blake3: " + hashed.error().display()), std::nullopt};
        hash = std::move(*hashed);

        {
            std::lock_guard lock(s.naming_mutex);
            auto built = build_destination_path(asset.filename, asset.relative_path,
                                                asset.modified_at, s.layout(), root, s.reserved);
            if (!built) return stop_no_free_name(sanitize_component(asset.filename));
            relative = std::move(*built);
        }
        std::filesystem::path destination = root / relative_to_native_path(relative);

        const auto existing = std::filesystem::symlink_status(destination, ec);
        if (s.options.smart_copy && !ec &&
            existing.type() != std::filesystem::file_type::not_found) {
            // Only a regular file at the name itself can be the copy: a link
            // may lead to a file outside the destination that can vanish,
            // and anything else (a fifo, a folder) is no photo at all.
            const bool regular = existing.type() == std::filesystem::file_type::regular;
            auto there = regular ? s.ops.hash(destination)
                                 : Expected<std::string, IoError>(fail(IoError{}));
            if (there && *there == hash) {
                identical = true;
                return std::nullopt;
            }
            std::lock_guard lock(s.naming_mutex);
            s.reserved.erase(relative);
            auto other = resolve_name_collision(relative, root, s.reserved);
            if (!other) return stop_no_free_name(relative);
            relative = std::move(*other);
            destination = root / relative_to_native_path(relative);
        }

        std::filesystem::create_directories(destination.parent_path(), ec);
        if (ec) return stop_io(io_error_from(ec));

        // Temporary files are created 0600 by whichever backend wrote them.
        if (::chmod(current.c_str(), s.placed_mode) != 0) return stop_io(last_io_error());
        if (auto synced = s.ops.sync(current); !synced) return stop_io(synced.error());

        // Another program may take the name between the check and the move:
        // the file then goes to the next free name, never over the other one.
        while (true) {
            auto published = s.ops.publish(current, destination);
            if (published) break;
            if (!published.error().name_taken()) return stop_io(published.error().io);
            std::lock_guard lock(s.naming_mutex);
            auto other = resolve_name_collision(relative, root, s.reserved);
            if (!other) return stop_no_free_name(relative);
            relative = std::move(*other);
            destination = root / relative_to_native_path(relative);
        }
        current.clear();  // placed: nothing of it is left in the temporary folder

        auto timed = s.ops.set_times(destination, asset.modified_at, std::nullopt);
        if (!timed) return Stop{std::move(timed.error()), std::nullopt};
        // Without its row the file is found identical and recorded next time.
        if (auto synced = s.ops.sync(destination.parent_path()); !synced)
            return stop_io(synced.error());

        record_copied_file(s, asset, relative, hash);
        return std::nullopt;
    };

    std::optional<Stop> stopped = finish();
    if (!stopped && identical) {
        // Nothing is moved: the copy at its place is the same file.
        remove_quietly(current);
        record_copied_file(s, asset, relative, hash);
        {
            std::lock_guard lock(s.progress_mutex);
            s.counters.skipped += 1;
            s.counters.bytes_skipped +=
                asset.bytes > 0 ? static_cast<std::uint64_t>(asset.bytes) : 0;
            s.counters.last_finished = FinishedFile{asset.filename, FileOutcome::Skipped};
        }
        emit_progress_snapshot(std::nullopt);
        return false;
    }
    if (!stopped) {
        {
            std::lock_guard lock(s.progress_mutex);
            s.counters.completed += 1;
            s.counters.bytes_transferred += size;
            s.counters.last_finished = FinishedFile{asset.filename, FileOutcome::Copied};
        }
        emit_progress_snapshot(asset.filename);
        return false;
    }

    const std::string text = stopped->error.display();
    log::warn(kStreamTarget, "stream: file failed",
              {log::f("file", asset.filename), log::f("error", text)});
    remove_quietly(current);
    {
        std::lock_guard lock(s.progress_mutex);
        s.counters.failures.push_back(FailedFile{0, asset.filename, 1, text});
        s.counters.last_finished = FinishedFile{asset.filename, FileOutcome::Failed};
    }
    emit_progress_snapshot(std::nullopt);
    // A full destination fails every file that follows: the walk ends with it.
    if (stopped->disk_full) return fail(DeviceError::from_io(*stopped->disk_full));
    return false;
}

}  // namespace kv
