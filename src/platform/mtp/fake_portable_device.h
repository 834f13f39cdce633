// An in-memory `PortableDevices` for tests: device trees built in code, a
// script of faults for every failure the backend tells apart, answers from a
// separate thread, and counters of every call.
//
// Threads: every method may be called from any thread; one mutex guards all
// state and hooks run without it held. Threads the fake starts (bulk answers)
// are joined by `join_threads` and by the destructor.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/mtp/portable_device.h"

namespace kv::mtp {

// One attempt of enumerating one parent's children.
struct FakeEnumAttempt {
    std::optional<PlatformError> fail_at_start;  // enum_children itself fails
    std::optional<std::size_t> fail_after;       // next() fails once this many ids went out
    PlatformError error;                         // the failure of next()
};

// One attempt of opening one object's stream.
struct FakeStreamAttempt {
    std::optional<PlatformError> fail;  // open_stream fails with this
    bool null_stream = false;           // succeeds without a stream
};

// How a device answers bulk reads.
struct FakeBulk {
    bool offered = true;                         // has_bulk
    std::optional<PlatformError> start_error;    // start_bulk fails
    std::optional<std::size_t> fail_at_request;  // only this start_bulk call (0-based) fails
    bool from_thread = false;                    // answers arrive on a thread of the fake
    bool never_end = false;                      // on_end never comes
    bool late_after_cancel = false;              // cancel() keeps the answer for deliver_late()
    std::size_t batch = 0;                       // answers in batches of this size (0 = one)
    std::set<std::string> omit;                  // ids left out of every answer
    std::vector<ObjectValues> extra;             // value sets appended to every answer
};

struct FakeCounters {
    std::size_t manager = 0;
    std::size_t list_ids = 0;
    std::size_t friendly_name = 0;
    std::size_t refresh = 0;
    std::size_t open = 0;      // open() calls
    std::size_t opened = 0;    // devices handed out
    std::size_t released = 0;  // devices destroyed again
    std::size_t enum_children = 0;
    std::map<std::string, std::size_t> enum_children_of;  // by parent
    std::size_t next = 0;
    std::size_t get_values = 0;
    std::size_t has_bulk = 0;
    std::vector<std::size_t> bulk_sizes;  // one entry per start_bulk, the ids asked for
    std::size_t bulk_cancels = 0;
    std::map<std::string, std::size_t> open_stream_of;  // by object id
    std::size_t reads = 0;
    std::size_t largest_read = 0;  // the largest buffer a read was given
};

class FakePortableDevices;

// One fake device: its object tree and its faults. Obtained from
// `FakePortableDevices::add_device`; lives as long as the fake.
class FakeDevice {
  public:
    FakeDevice(const FakeDevice&) = delete;
    FakeDevice& operator=(const FakeDevice&) = delete;

    // Builders; each answers the new object's id ("o1", "o2", ...).
    std::string storage(const std::string& name);
    std::string folder(const std::string& parent, const std::string& name);
    // A file with name and original name `name`, size = content size, no dates
    // unless given.
    std::string file(const std::string& parent, const std::string& name,
                     const std::string& content = "x", DateValue modified = {});
    // Any object, its values exactly as given (`values.id` is set to the new id
    // when absent). Use it for missing, blank or invalid properties.
    std::string add(const std::string& parent, ObjectValues values,
                    const std::string& content = {});
    // A child id the device lists under `parent` that names no object (absent,
    // not UTF-8, empty or simply unknown).
    void add_raw_child(const std::string& parent, RawText id);

    // Edit what was built (under the fake's lock; call before the code under test runs).
    void set_values(const std::string& id, ObjectValues values);
    ObjectValues values(const std::string& id) const;
    // The content, and the listed size with it where the object lists one.
    void set_content(const std::string& id, const std::string& content);

    // Faults.
    void set_open_error(std::optional<PlatformError> e);
    void script_enum(const std::string& parent, std::vector<FakeEnumAttempt> attempts);
    void always_enum(const std::string& parent, FakeEnumAttempt attempt);  // every attempt
    void fail_get_values(const std::string& id);
    void set_bulk(FakeBulk b);
    void script_stream(const std::string& id, std::vector<FakeStreamAttempt> attempts);
    void set_optimal_buffer(std::uint32_t bytes);
    // Reads of `id` fail once `after` bytes were read.
    void fail_read(const std::string& id, std::size_t after, PlatformError e);
    // Largest number of bytes one read hands out (0 = the whole buffer).
    void set_read_chunk(std::size_t bytes);

    const std::string& id() const { return id_; }

  private:
    friend class FakePortableDevices;
    struct Object {
        ObjectValues values;
        std::string content;
        std::vector<RawText> children;
    };
    FakeDevice(FakePortableDevices* owner, std::string id) : owner_(owner), id_(std::move(id)) {}
    std::string add_locked(const std::string& parent, ObjectValues values,
                           const std::string& content);

    FakePortableDevices* owner_;
    std::string id_;
    std::size_t next_object_ = 1;
    std::map<std::string, Object> objects_;
    std::vector<RawText> storages_;  // children of "DEVICE"
    std::optional<PlatformError> open_error_;
    std::map<std::string, std::deque<FakeEnumAttempt>> enum_scripts_;
    std::map<std::string, FakeEnumAttempt> enum_always_;
    std::set<std::string> values_fail_;
    FakeBulk bulk_;
    std::map<std::string, std::deque<FakeStreamAttempt>> stream_scripts_;
    std::uint32_t optimal_ = 0;
    struct ReadFault {
        std::size_t after;
        PlatformError error;
    };
    std::map<std::string, ReadFault> read_faults_;
    std::size_t read_chunk_ = 0;
};

class FakePortableDevices final : public PortableDevices,
                                  public std::enable_shared_from_this<FakePortableDevices> {
  public:
    FakePortableDevices();
    ~FakePortableDevices() override;
    FakePortableDevices(const FakePortableDevices&) = delete;
    FakePortableDevices& operator=(const FakePortableDevices&) = delete;

    // A device listed (in order of adding) with this friendly name (nullopt = none).
    FakeDevice& add_device(const std::string& id, RawText friendly_name);
    FakeDevice& device(const std::string& id);

    // Listing faults and overrides.
    void set_manager_error(std::optional<PlatformError> e);
    void set_list_error(std::optional<PlatformError> e);
    void set_refresh_error(std::optional<PlatformError> e);
    // The ids the listing answers, in place of the added devices' ids.
    void set_listed_ids(std::vector<RawText> ids);

    // Open gate: while closed, open() blocks (after counting the call).
    void close_open_gate();
    void open_open_gate();

    // Hooks, called without the lock: before each read of a stream (object id,
    // bytes read so far), and at each enum_children (parent).
    void on_read(std::function<void(const std::string&, std::size_t)> hook);
    void on_enum(std::function<void(const std::string&)> hook);

    // Answers kept by cancelled bulk requests (`late_after_cancel`): delivers
    // them, from a new thread, and waits for that thread.
    std::size_t deliver_late();
    // Waits for the fake's answer threads.
    void join_threads();
    // Waits (at most `limit`, a safety net) until `n` devices were released.
    bool wait_released(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

    FakeCounters counters() const;

    // PortableDevices
    Result<std::unique_ptr<DeviceManager>> manager() override;
    Result<std::unique_ptr<Device>> open(const std::string& id,
                                         std::string_view client_name) override;

    // The client name of the latest open().
    std::string last_client_name() const;

  private:
    friend class FakeDevice;
    class Manager;
    class Opened;
    class Cursor;
    class Stream;
    class Request;
    struct Late {
        std::shared_ptr<BulkReceiver> receiver;
        std::vector<ObjectValues> values;
    };

    Result<std::vector<RawText>> list_ids();
    RawText friendly_name(const std::string& id);
    Status refresh();
    void released();
    // Opened device operations (d = the device's state).
    Result<std::unique_ptr<ChildCursor>> enum_children(FakeDevice& d, const std::string& parent);
    std::optional<ObjectValues> get_values(FakeDevice& d, const std::string& id);
    bool has_bulk(FakeDevice& d);
    Result<std::unique_ptr<BulkRequest>> start_bulk(FakeDevice& d,
                                                    const std::vector<std::string>& ids,
                                                    std::shared_ptr<BulkReceiver> receiver);
    Result<OpenedStream> open_stream(FakeDevice& d, const std::string& id);
    void spawn(std::function<void()> fn);

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<FakeDevice>> devices_;
    std::map<std::string, RawText> names_;
    std::optional<std::vector<RawText>> listed_ids_;
    std::optional<PlatformError> manager_error_, list_error_, refresh_error_;
    bool gate_closed_ = false;
    std::function<void(const std::string&, std::size_t)> on_read_;
    std::function<void(const std::string&)> on_enum_;
    std::vector<Late> late_;
    std::vector<std::thread> threads_;
    FakeCounters counters_;
    std::string client_name_;
};

}  // namespace kv::mtp
