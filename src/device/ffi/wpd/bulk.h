// The few object properties the portable-device backend keeps, read for one
// object or for many objects at once through the device's bulk read.
//
// Threads: the fetch runs on the caller's thread; the device answers on
// threads of its own into a `BulkFetchState`, which the fetch and the
// receiver share, so an answer that arrives after the fetch gave up lands in
// state that is still alive and is freed with its last holder.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "device/ffi/wpd/timing.h"
#include "platform/mtp/portable_device.h"

namespace kv {

inline constexpr const char* kWpdBulkLogTarget = "kestrovan_lib::device::ffi::wpd::bulk";
// The most objects one bulk request asks for.
inline constexpr std::size_t kWpdBulkChunk = 1000;

struct WpdObjectEntry {
    std::string object_name;       // the name, else a copy of device_file_name
    std::string device_file_name;  // the original file name, or empty
    std::uint64_t size = 0;        // 0 when unreadable
    std::int64_t modified_at = 0;  // seconds since the epoch (UTC), 0 when no date
    bool is_container = false;     // a storage or a folder

    bool operator==(const WpdObjectEntry&) const = default;
};

using WpdEntryMap = std::unordered_map<std::string, WpdObjectEntry>;

struct WpdDate {
    bool found = false;
    std::int64_t seconds = 0;
    bool operator==(const WpdDate&) const = default;
};

// A date property: file time, OLE date or text ("20240115T103000.000Z",
// "2024-01-15T10:30:00Z", "2024/01/15 10:30:00"), read as UTC. Found only when
// the seconds are above 0; a text with an offset is not found.
WpdDate wpd_parse_date(const mtp::DateValue& value);

// Never fails: a property that cannot be read takes its empty value.
WpdObjectEntry wpd_values_to_entry(const mtp::ObjectValues& values);

// One object's entry, or nullopt when the device gives no values.
std::optional<WpdObjectEntry> wpd_read_object_properties(mtp::Device& device,
                                                         const std::string& object_id);

// The state one chunk's fetch shares with its receiver.
struct BulkFetchState {
    std::mutex lock;
    std::vector<std::pair<std::string, WpdObjectEntry>> entries;  // in arrival order
    bool done = false;
    std::condition_variable wake;  // notified (all) when done is set
};

// Collects a bulk request's answers into the shared state.
class BulkPropertiesCallback final : public mtp::BulkReceiver {
  public:
    explicit BulkPropertiesCallback(std::shared_ptr<BulkFetchState> state)
        : state_(std::move(state)) {}
    // Value sets without a usable id are left out; the lock is taken once per batch.
    void on_values(std::vector<mtp::ObjectValues> batch) override;
    void on_end() override;

  private:
    std::shared_ptr<BulkFetchState> state_;
};

// The entries of `ids` the device answered in time, in chunks of at most 1000
// ids; nullopt when the device offers no bulk read. Never fails: whatever the
// map lacks, the caller reads one object at a time.
std::optional<WpdEntryMap> wpd_bulk_fetch_properties(mtp::Device& device,
                                                     const std::vector<std::string>& ids,
                                                     std::stop_token cancel,
                                                     const WpdTiming& timing);

}  // namespace kv
