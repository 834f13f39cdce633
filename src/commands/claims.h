// Cancellation tokens of long commands, claimed when their request is
// received rather than when their task starts. A start can wait behind a
// slow short command on the serial dispatcher thread while its cancellation
// runs at once on the receiving thread; the claim made on receipt is what
// that cancellation fires, so a cancellation sent after a start always stops
// that start, even before it runs.
//
// Ownership: a claim travels with its request (`shell::Request::claim`) and
// ends with it; an entry of a `ClaimTable` is removed when its claim is
// dropped. Threads: every member may be called from any thread; each table
// has its own mutex, held only to add, remove or fire entries.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>

#include "platform/shell/shell.h"

namespace kv {

// Tokens claimed under a key (a device id; a device id and a remote path).
template <class Key>
class ClaimTable {
  public:
    // Removes its token from the table when dropped; keeps the table (and
    // whatever owns it) alive until then.
    class Entry {
      public:
        Entry(std::shared_ptr<ClaimTable> table, std::uint64_t id, std::stop_source token)
            : table_(std::move(table)), id_(id), token_(std::move(token)) {}
        ~Entry() { table_->remove(id_); }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        const std::stop_source& token() const { return token_; }

      private:
        std::shared_ptr<ClaimTable> table_;
        std::uint64_t id_;
        std::stop_source token_;
    };

    // A fresh token under `key` in `table`, live until the entry is dropped.
    static std::unique_ptr<Entry> claim(std::shared_ptr<ClaimTable> table, Key key) {
        std::stop_source token;
        std::uint64_t id = 0;
        {
            std::lock_guard g(table->mutex_);
            id = table->next_id_++;
            table->entries_.emplace(id, std::pair{std::move(key), token});
        }
        return std::make_unique<Entry>(std::move(table), id, token);
    }

    // Fires every token claimed under `key`; never waits for what it stops.
    void fire(const Key& key) {
        std::lock_guard g(mutex_);
        for (auto& [id, entry] : entries_)
            if (entry.first == key) entry.second.request_stop();
    }

    std::size_t size() const {
        std::lock_guard g(mutex_);
        return entries_.size();
    }

  private:
    void remove(std::uint64_t id) {
        std::lock_guard g(mutex_);
        entries_.erase(id);
    }

    mutable std::mutex mutex_;
    std::uint64_t next_id_ = 0;
    std::map<std::uint64_t, std::pair<Key, std::stop_source>> entries_;
};

// What `start_transfer` claimed on receipt: its token, already in
// `current_transfer_token` (an older transfer's token fired).
struct TransferClaim : shell::RequestClaim {
    std::stop_source token;
};

// What a listing, pairing or download claimed on receipt.
template <class Key>
struct TableClaim : shell::RequestClaim {
    std::unique_ptr<typename ClaimTable<Key>::Entry> entry;
    std::stop_token token() const { return entry->token().get_token(); }
};

using DeviceClaim = TableClaim<std::string>;
using DownloadKey = std::pair<std::string, std::string>;  // device id, remote path
using DownloadClaim = TableClaim<DownloadKey>;

}  // namespace kv
