// The portable-device platform layer: phones and cameras that speak MTP.
//
// This is the whole surface the portable-device backend needs of the
// platform; every rule above it (names, dates, retries, waits, the scan, the
// copy) is portable code of the backend. Two implementations: libmtp + libudev
// (platform/mtp/libmtp) and the in-memory fake (fake_portable_device.h).
//
// Objects form a tree below the root "DEVICE": storages (functional objects),
// folders and files, each known by an opaque object id chosen by the
// implementation. Texts cross the layer as raw bytes (`RawText`); deciding
// whether they are valid UTF-8 is the caller's business.
//
// Threads and ownership:
// - `PortableDevices` is shared by the whole process and may be called from
//   any thread at the same time.
// - A `DeviceManager` serves one operation on one thread and is dropped after.
// - A `Device` is owned by whoever opened it and may be used from any thread,
//   by one caller at a time; destroying it releases the device. A cursor or
//   stream it hands out must not outlive it.
// - A `BulkReceiver` is shared with the implementation, which may call it from
//   a thread of its own, concurrently with the caller, and even after
//   `BulkRequest::cancel` or after the request was dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"

namespace kv::mtp {

// Status codes the callers tell apart. Every other failure carries a code of
// the implementation's choice (kGenericFailure when it has none).
inline constexpr std::uint32_t kGenericFailure = 0x80004005;
// Access to the device was lost (unplugged, USB link gone).
inline constexpr std::uint32_t kAccessLost = 0x80030005;
// The object id is no longer valid on the device.
inline constexpr std::uint32_t kInvalidObject = 0x80042009;
// Another program holds the device (often the desktop's file manager).
inline constexpr std::uint32_t kDeviceBusy = 0x800700AA;

struct PlatformError {
    std::uint32_t code = kGenericFailure;
    std::string description;  // may be empty

    bool operator==(const PlatformError&) const = default;
};

template <class T>
using Result = Expected<T, PlatformError>;
using Status = Result<void>;

// Text as the platform hands it over: bytes that may not be valid UTF-8, or
// nullopt when the value is absent.
using RawText = std::optional<std::string>;

enum class ObjectKind { FunctionalObject, Folder, Other };

// A date property in whichever form the device gave it.
struct DateValue {
    enum class Type { Missing, FileTime, OleDate, Text };
    Type type = Type::Missing;    // Missing: absent, or not readable at all
    std::uint64_t file_time = 0;  // 100 ns units since 1601-01-01 UTC
    double ole_date = 0;          // days since 1899-12-30
    std::string text;             // any other form, as text

    static DateValue missing() { return {}; }
    static DateValue from_file_time(std::uint64_t v) { return {Type::FileTime, v, 0, {}}; }
    static DateValue from_ole_date(double v) { return {Type::OleDate, 0, v, {}}; }
    static DateValue from_text(std::string v) { return {Type::Text, 0, 0, std::move(v)}; }

    bool operator==(const DateValue&) const = default;
};

// One object's value set. Every field may be absent.
struct ObjectValues {
    RawText id;  // the object's own id; bulk answers carry it
    RawText name;
    RawText original_file_name;
    std::optional<std::uint64_t> size;
    std::optional<ObjectKind> kind;
    DateValue modified;
    DateValue created;

    bool operator==(const ObjectValues&) const = default;
};

// Receives the answers of one bulk read. See the thread rules above.
class BulkReceiver {
  public:
    virtual ~BulkReceiver() = default;
    // One batch of value sets, in the device's order.
    virtual void on_values(std::vector<ObjectValues> batch) = 0;
    // The request has ended (completed, failed or cancelled).
    virtual void on_end() = 0;
};

// A bulk read in progress. Dropping it does not stop it.
class BulkRequest {
  public:
    virtual ~BulkRequest() = default;
    // Asks the device to stop; answers may still arrive afterwards.
    virtual void cancel() = 0;
};

// The children of one object, a few at a time.
class ChildCursor {
  public:
    virtual ~ChildCursor() = default;
    // At most `max` further child ids; an empty list is the end. An id may be
    // absent or not valid UTF-8.
    virtual Result<std::vector<RawText>> next(std::uint32_t max) = 0;
};

// An object's content, read front to back.
class ByteStream {
  public:
    virtual ~ByteStream() = default;
    // Fills the front of `buffer`; 0 is the end of the content.
    virtual Result<std::size_t> read(std::span<std::byte> buffer) = 0;
};

struct OpenedStream {
    std::unique_ptr<ByteStream> stream;  // may be null (a device fault)
    std::uint32_t optimal_buffer = 0;    // the size the device suggests, 0 = none
};

class Device {
  public:
    virtual ~Device() = default;
    // Children of `parent`; "DEVICE" is the root, whose children are the storages.
    virtual Result<std::unique_ptr<ChildCursor>> enum_children(const std::string& parent) = 0;
    // One object's values, or nullopt when the device gives none.
    virtual std::optional<ObjectValues> get_values(const std::string& id) = 0;
    // Whether `start_bulk` is offered at all.
    virtual bool has_bulk() = 0;
    // Starts reading the values of `ids`; answers go to `receiver`.
    virtual Result<std::unique_ptr<BulkRequest>> start_bulk(
        const std::vector<std::string>& ids, std::shared_ptr<BulkReceiver> receiver) = 0;
    // Opens the object's default content for reading.
    virtual Result<OpenedStream> open_stream(const std::string& id) = 0;
};

// A view of the platform's device list, for one operation.
class DeviceManager {
  public:
    virtual ~DeviceManager() = default;
    // Ids of the attached devices, in the platform's order. Never opens one.
    virtual Result<std::vector<RawText>> list_ids() = 0;
    // The device's name as the platform knows it, raw and untrimmed; nullopt
    // when it has none. Never opens the device.
    virtual RawText friendly_name(const std::string& id) = 0;
    // Asks the platform to refresh its device list.
    virtual Status refresh() = 0;
};

class PortableDevices {
  public:
    virtual ~PortableDevices() = default;
    // A fresh manager for one listing or refresh.
    virtual Result<std::unique_ptr<DeviceManager>> manager() = 0;
    // Opens a device for reading, announcing the program as `client_name`.
    // May block for long (a device that does not answer).
    virtual Result<std::unique_ptr<Device>> open(const std::string& id,
                                                 std::string_view client_name) = 0;
};

}  // namespace kv::mtp
