#include "platform/mtp/libmtp/libmtp_devices.h"

#include <errno.h>
#include <fmt/format.h>
#include <libmtp.h>
#include <libudev.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace kv::mtp {

// ---- pure pieces --------------------------------------------------------------

std::string mtp_device_id(std::uint16_t vendor, std::uint16_t product, std::string_view serial,
                          unsigned bus, std::string_view port) {
    auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!serial.empty() && is_blank(serial.front())) serial.remove_prefix(1);
    while (!serial.empty() && is_blank(serial.back())) serial.remove_suffix(1);
    if (serial.empty())
        return fmt::format("usb#vid_{:04x}&pid_{:04x}#{}&{}", vendor, product, bus, port);
    std::string s(serial);
    std::replace(s.begin(), s.end(), '#', '_');
    std::replace(s.begin(), s.end(), '&', '_');
    return fmt::format("usb#vid_{:04x}&pid_{:04x}#{}", vendor, product, s);
}

std::string decode_udev_escapes(std::string_view enc) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(enc.size());
    for (std::size_t i = 0; i < enc.size(); ++i) {
        if (enc[i] == '\\' && i + 3 < enc.size() && enc[i + 1] == 'x' && hex(enc[i + 2]) >= 0 &&
            hex(enc[i + 3]) >= 0) {
            out.push_back(static_cast<char>(hex(enc[i + 2]) * 16 + hex(enc[i + 3])));
            i += 3;
            continue;
        }
        out.push_back(enc[i]);
    }
    return out;
}

std::string device_date_text(std::time_t t) {
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return {};
    char buf[32];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
    return std::string(buf, n);
}

PlatformError map_libmtp_errors(const std::vector<std::pair<int, std::string>>& stack,
                                std::string_view fallback) {
    PlatformError e{kGenericFailure, {}};
    bool lost = false, invalid = false;
    for (const auto& [number, text] : stack) {
        std::string lower = text;
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (number == LIBMTP_ERROR_NO_DEVICE_ATTACHED || number == LIBMTP_ERROR_USB_LAYER)
            lost = true;
        if (number == LIBMTP_ERROR_PTP_LAYER) {
            // PTP_RC_InvalidObjectHandle, and PTP_ERROR_IO (what a vanished
            // USB device turns into).
            if (lower.find("error 2009") != std::string::npos) invalid = true;
            if (lower.find("error 02ff") != std::string::npos) lost = true;
        }
        if (!e.description.empty()) e.description += "; ";
        e.description += text;
    }
    if (e.description.empty()) e.description = std::string(fallback);
    if (lost)
        e.code = kAccessLost;
    else if (invalid)
        e.code = kInvalidObject;
    return e;
}

bool usb_interface_claimed(const std::string& syspath) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(syspath, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find(':') == std::string::npos) continue;  // not an interface
        std::error_code lec;
        auto driver = std::filesystem::read_symlink(it->path() / "driver", lec);
        if (!lec && driver.filename() == "usbfs") return true;
    }
    return false;
}

namespace {

// ---- udev ---------------------------------------------------------------------

struct UdevRecord {
    std::string id;
    RawText name;
    unsigned bus = 0;
    unsigned devnum = 0;
    std::string syspath;
};

struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};
using UdevPtr = std::unique_ptr<udev, UdevDeleter>;
using EnumPtr = std::unique_ptr<udev_enumerate, UdevDeleter>;
using UdevDevicePtr = std::unique_ptr<udev_device, UdevDeleter>;

std::once_flag g_libmtp_init;
void init_libmtp() {
    std::call_once(g_libmtp_init, [] {
        LIBMTP_Init();
        LIBMTP_Set_Debug(LIBMTP_DEBUG_NONE);
    });
}

std::optional<unsigned long> read_number(udev_device* d, const char* property, const char* sysattr,
                                         int base) {
    const char* v = udev_device_get_property_value(d, property);
    if (!v || !*v) v = udev_device_get_sysattr_value(d, sysattr);
    if (!v || !*v) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long n = std::strtoul(v, &end, base);
    if (errno != 0 || end == v) return std::nullopt;
    return n;
}

// The product name of libmtp's own device table, without touching the device.
RawText table_name(std::uint16_t vendor, std::uint16_t product) {
    init_libmtp();
    LIBMTP_device_entry_t* entries = nullptr;
    int count = 0;
    if (LIBMTP_Get_Supported_Devices_List(&entries, &count) != 0 || !entries) return std::nullopt;
    for (int i = 0; i < count; ++i)
        if (entries[i].vendor_id == vendor && entries[i].product_id == product &&
            entries[i].product)
            return std::string(entries[i].product);
    return std::nullopt;
}

RawText udev_name(udev_device* d, std::uint16_t vendor, std::uint16_t product) {
    if (const char* enc = udev_device_get_property_value(d, "ID_MODEL_ENC"); enc && *enc)
        return decode_udev_escapes(enc);
    if (const char* model = udev_device_get_property_value(d, "ID_MODEL"); model && *model) {
        std::string m(model);
        std::replace(m.begin(), m.end(), '_', ' ');
        return m;
    }
    return table_name(vendor, product);
}

Result<std::vector<UdevRecord>> scan_udev(udev* u) {
    EnumPtr e(udev_enumerate_new(u));
    if (!e) return fail(PlatformError{kGenericFailure, "udev enumerate unavailable"});
    udev_enumerate_add_match_subsystem(e.get(), "usb");
    udev_enumerate_add_match_property(e.get(), "ID_MTP_DEVICE", "1");
    if (int r = udev_enumerate_scan_devices(e.get()); r < 0)
        return fail(PlatformError{kGenericFailure, fmt::format("udev scan: {}", strerror(-r))});
    std::vector<UdevRecord> out;
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e.get())) {
        const char* path = udev_list_entry_get_name(entry);
        if (!path) continue;
        UdevDevicePtr d(udev_device_new_from_syspath(u, path));
        if (!d) continue;
        const char* type = udev_device_get_devtype(d.get());
        if (!type || std::strcmp(type, "usb_device") != 0) continue;
        auto vendor = read_number(d.get(), "ID_VENDOR_ID", "idVendor", 16);
        auto product = read_number(d.get(), "ID_MODEL_ID", "idProduct", 16);
        auto bus = read_number(d.get(), "BUSNUM", "busnum", 10);
        auto devnum = read_number(d.get(), "DEVNUM", "devnum", 10);
        if (!vendor || !product || !bus || !devnum) continue;
        const char* serial = udev_device_get_property_value(d.get(), "ID_SERIAL_SHORT");
        const char* sysname = udev_device_get_sysname(d.get());
        UdevRecord r;
        const auto v = static_cast<std::uint16_t>(*vendor);
        const auto p = static_cast<std::uint16_t>(*product);
        r.id = mtp_device_id(v, p, serial ? serial : "", static_cast<unsigned>(*bus),
                             sysname ? sysname : "");
        r.name = udev_name(d.get(), v, p);
        r.bus = static_cast<unsigned>(*bus);
        r.devnum = static_cast<unsigned>(*devnum);
        r.syspath = path;
        out.push_back(std::move(r));
    }
    return out;
}

class UdevManager final : public DeviceManager {
  public:
    explicit UdevManager(UdevPtr u) : udev_(std::move(u)) {}
    Result<std::vector<RawText>> list_ids() override {
        auto records = scan_udev(udev_.get());
        if (!records) return fail(records.error());
        records_ = std::move(*records);
        std::vector<RawText> ids;
        for (const auto& r : records_) ids.push_back(r.id);
        return ids;
    }
    RawText friendly_name(const std::string& id) override {
        for (const auto& r : records_)
            if (r.id == id) return r.name;
        return std::nullopt;
    }
    // udev's list is live; there is nothing to refresh.
    Status refresh() override { return {}; }

  private:
    UdevPtr udev_;
    std::vector<UdevRecord> records_;
};

// ---- the session and its objects -------------------------------------------------

struct ParsedId {
    enum class Kind { Root, Storage, Object, Invalid } kind = Kind::Invalid;
    std::uint32_t storage = 0;
    std::uint32_t handle = 0;
};

std::string storage_id(std::uint32_t s) {
    return fmt::format("s{:08x}", s);
}
std::string object_id(std::uint32_t s, std::uint32_t h) {
    return fmt::format("o{:08x}.{:08x}", s, h);
}

ParsedId parse_id(const std::string& id) {
    ParsedId p;
    if (id == "DEVICE") {
        p.kind = ParsedId::Kind::Root;
        return p;
    }
    auto hex32 = [](std::string_view s, std::uint32_t& out) {
        if (s.size() != 8) return false;
        std::uint32_t v = 0;
        for (char c : s) {
            int d = -1;
            if (c >= '0' && c <= '9') d = c - '0';
            if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            if (d < 0) return false;
            v = v * 16 + static_cast<std::uint32_t>(d);
        }
        out = v;
        return true;
    };
    std::string_view v(id);
    if (v.size() == 9 && v[0] == 's' && hex32(v.substr(1), p.storage)) {
        p.kind = ParsedId::Kind::Storage;
    } else if (v.size() == 18 && v[0] == 'o' && v[9] == '.' && hex32(v.substr(1, 8), p.storage) &&
               hex32(v.substr(10), p.handle)) {
        p.kind = ParsedId::Kind::Object;
    }
    return p;
}

struct Session {
    std::mutex mutex;  // around every libmtp call on `dev`
    LIBMTP_mtpdevice_t* dev = nullptr;
    std::string id;  // the device's id in the udev list
    bool partial_reads = false;
    // Set once libmtp reported the device gone: it never comes back within
    // this session, and a stream opened from listed values would otherwise
    // only find out at its first read.
    std::optional<PlatformError> lost;
    std::unordered_map<std::string, ObjectValues> values;  // what listings learnt
    // The process-wide open lock: a release must not overlap a new open of
    // the same device, which would find the interface still claimed.
    std::shared_ptr<std::mutex> open_mutex;

    ~Session() {
        if (!dev) return;
        std::lock_guard g(*open_mutex);
        LIBMTP_Release_Device(dev);
    }

    // The error stack as one error, cleared afterwards. Mutex held.
    PlatformError take_error(std::string_view fallback) {
        std::vector<std::pair<int, std::string>> stack;
        for (LIBMTP_error_t* e = LIBMTP_Get_Errorstack(dev); e; e = e->next)
            stack.emplace_back(static_cast<int>(e->errornumber),
                               e->error_text ? e->error_text : "");
        LIBMTP_Clear_Errorstack(dev);
        PlatformError e = map_libmtp_errors(stack, fallback);
        // udev decides whether the phone is gone, not the error: a USB-layer
        // error or PTP I/O error (0x02FF) also comes from a single stalled
        // or garbled transfer of a phone that is still attached, and taking
        // that for an unplug would fail the rest of the run. Several libmtp
        // calls (partial reads among them) fail without a word on the error
        // stack, unplugged or not.
        if (!attached()) {
            if (e.code != kAccessLost) e.description += "; the device is no longer attached";
            e.code = kAccessLost;
        } else if (e.code == kAccessLost) {
            e.code = kGenericFailure;
        }
        if (e.code == kAccessLost && !lost) lost = e;
        return e;
    }
    bool attached() const {
        UdevPtr u(udev_new());
        if (!u) return true;
        auto records = scan_udev(u.get());
        if (!records) return true;
        return std::any_of(records->begin(), records->end(),
                           [&](const UdevRecord& r) { return r.id == id; });
    }
    bool has_error() { return LIBMTP_Get_Errorstack(dev) != nullptr; }
};

// The ids once each, in the order first met.
std::vector<RawText> distinct(std::vector<RawText> ids) {
    std::set<RawText> seen;
    std::vector<RawText> out;
    for (auto& id : ids)
        if (seen.insert(id).second) out.push_back(std::move(id));
    return out;
}

ObjectValues values_of(const LIBMTP_file_t& f) {
    ObjectValues v;
    v.id = object_id(f.storage_id, f.item_id);
    if (f.filename) {
        v.name = std::string(f.filename);
        v.original_file_name = std::string(f.filename);
    }
    v.size = f.filesize;
    v.kind = f.filetype == LIBMTP_FILETYPE_FOLDER ? ObjectKind::Folder : ObjectKind::Other;
    if (f.modificationdate > 0)
        v.modified = DateValue::from_text(device_date_text(f.modificationdate));
    return v;
}

ObjectValues values_of(const LIBMTP_devicestorage_t& s) {
    ObjectValues v;
    v.id = storage_id(s.id);
    if (s.StorageDescription && *s.StorageDescription)
        v.name = std::string(s.StorageDescription);
    else if (s.VolumeIdentifier && *s.VolumeIdentifier)
        v.name = std::string(s.VolumeIdentifier);
    v.kind = ObjectKind::FunctionalObject;
    return v;
}

// The ids, then `error` (when set) in place of the end: a listing known to
// be short ends as an enumeration that failed after what it gave.
class ListCursor final : public ChildCursor {
  public:
    explicit ListCursor(std::vector<RawText> ids, std::optional<PlatformError> error = std::nullopt)
        : ids_(std::move(ids)), error_(std::move(error)) {}
    Result<std::vector<RawText>> next(std::uint32_t max) override {
        std::vector<RawText> out;
        while (pos_ < ids_.size() && out.size() < max) out.push_back(ids_[pos_++]);
        if (out.empty() && error_) return fail(*error_);
        return out;
    }

  private:
    std::vector<RawText> ids_;
    std::optional<PlatformError> error_;
    std::size_t pos_ = 0;
};

class DoneRequest final : public BulkRequest {
  public:
    void cancel() override {}
};

// An object's content as the phone sends it: a whole-object read (GetObject)
// streamed through a socket pair by a thread of its own, so the copy holds
// exactly what the phone has. libmtp answers partial reads and the object's
// size from what it listed, and cuts every read there, so a file grown since
// its listing could never show as longer. Nothing is kept on the way (a video
// can be larger than the temporary folder's file system).
//
// The pump holds the session's mutex for the whole read, as every libmtp call
// does; the reader never calls into the session while data still comes.
// Dropping the stream shuts its end: the pump's next send fails, libmtp
// cancels the read, and the destructor waits for the pump to return.
//
// A read fills the whole buffer while the phone keeps up, but answers what
// has come once kReadBound has passed: its caller can stop only between
// reads, and a phone sending a few KiB a second (an old one, a long video
// over a poor cable) would otherwise keep a cancel waiting for as long as a
// whole buffer takes to come. A read that has received nothing by then
// waits on.
class PumpStream final : public ByteStream {
  public:
    static Result<std::unique_ptr<ByteStream>> start(std::shared_ptr<Session> s,
                                                     std::string id, std::uint32_t handle) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            return fail(PlatformError{kGenericFailure,
                                      fmt::format("no socket pair: {}", strerror(errno))});
        std::unique_ptr<PumpStream> stream(
            new PumpStream(std::move(s), std::move(id), fds[0], fds[1]));
        // On the reader's end only: a unix stream recv with MSG_WAITALL then
        // answers what it copied once the time is up, and fails EAGAIN only
        // when nothing came at all.
        const auto bound_us =
            std::chrono::duration_cast<std::chrono::microseconds>(kReadBound).count();
        const timeval bound{static_cast<time_t>(bound_us / 1'000'000),
                            static_cast<suseconds_t>(bound_us % 1'000'000)};
        if (::setsockopt(stream->fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0) {
            const int e = errno;
            ::close(stream->pump_fd_);
            return fail(PlatformError{kGenericFailure,
                                      fmt::format("no read time limit: {}", strerror(e))});
        }
        try {
            stream->pump_ = std::thread([p = stream.get(), handle] { p->pump(handle); });
        } catch (const std::system_error& e) {
            ::close(stream->pump_fd_);
            return fail(PlatformError{kGenericFailure, fmt::format("no read thread: {}", e.what())});
        }
        // The first byte, or the end: a read the phone refuses outright fails
        // here, as the object's open.
        char first = 0;
        for (;;) {
            const ssize_t n = ::recv(stream->fd_, &first, 1, MSG_PEEK);
            if (n > 0) break;
            // Nothing yet: a phone that never answers is given up by libmtp.
            if (n < 0 && (errno == EINTR || nothing_yet(errno))) continue;
            if (n < 0) return fail(PlatformError{kGenericFailure, strerror(errno)});
            stream->pump_.join();
            if (stream->error_) return fail(std::move(*stream->error_));
            break;
        }
        return std::unique_ptr<ByteStream>(std::move(stream));
    }

    ~PumpStream() override {
        ::shutdown(fd_, SHUT_RDWR);
        if (pump_.joinable()) pump_.join();
        ::close(fd_);
    }

    Result<std::size_t> read(std::span<std::byte> buffer) override {
        if (buffer.empty()) return std::size_t{0};
        for (;;) {
            // Whole buffers, as far as kReadBound allows: libmtp hands over
            // the data in small blocks, and a write per block would slow a
            // fast phone down.
            const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_WAITALL);
            if (n > 0) return static_cast<std::size_t>(n);
            // Nothing came within the bound: neither the end nor a failure
            // (0 is the end), so the wait goes on; a phone that sends nothing
            // at all is given up by libmtp's own time limit, which ends the
            // pump.
            if (n < 0 && (errno == EINTR || nothing_yet(errno))) continue;
            if (n < 0) return fail(PlatformError{kGenericFailure, strerror(errno)});
            // The pump has shut its end: the read is over, as libmtp says.
            if (pump_.joinable()) pump_.join();
            if (error_) return fail(*error_);
            return std::size_t{0};
        }
    }

  private:
    // How long a read waits for a whole buffer before it answers what came.
    static constexpr std::chrono::milliseconds kReadBound{250};

    // What a recv answers when its time limit passed with nothing received.
    static bool nothing_yet(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

    PumpStream(std::shared_ptr<Session> s, std::string id, int fd, int pump_fd)
        : session_(std::move(s)), id_(std::move(id)), fd_(fd), pump_fd_(pump_fd) {}

    static std::uint16_t put(void*, void* priv, std::uint32_t sendlen, unsigned char* data,
                             std::uint32_t* putlen) {
        auto* self = static_cast<PumpStream*>(priv);
        std::uint32_t sent = 0;
        while (sent < sendlen) {
            const ssize_t n = ::send(self->pump_fd_, data + sent, sendlen - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            // The reader went away: the rest is not wanted.
            if (n <= 0) return LIBMTP_HANDLER_RETURN_CANCEL;
            sent += static_cast<std::uint32_t>(n);
        }
        *putlen = sent;
        return LIBMTP_HANDLER_RETURN_OK;
    }

    void pump(std::uint32_t handle) {
        {
            std::lock_guard g(session_->mutex);
            if (session_->lost) {
                error_ = *session_->lost;
            } else {
                LIBMTP_Clear_Errorstack(session_->dev);
                if (LIBMTP_Get_File_To_Handler(session_->dev, handle, &PumpStream::put, this,
                                               nullptr, nullptr) != 0)
                    error_ = session_->take_error("could not read the file");
                else
                    check_still_whole(handle);
            }
        }
        // The reader sees the end only now, with the result set.
        ::shutdown(pump_fd_, SHUT_RDWR);
        ::close(pump_fd_);
    }

    // A phone that rewrites a file while sending it sends the length it
    // began with, whatever the bytes. The listed size's last byte, asked of
    // the phone once the read is over, tells whether the file is still that
    // long; when it is not, the listed size is forgotten, so that whoever
    // compares the values before and after the copy sees the change. A
    // refusal says nothing. Mutex held.
    void check_still_whole(std::uint32_t handle) {
        auto it = session_->values.find(id_);
        if (!session_->partial_reads || it == session_->values.end() || !it->second.size ||
            *it->second.size == 0)
            return;
        unsigned char* data = nullptr;
        unsigned int got = 0;
        const int r =
            LIBMTP_GetPartialObject(session_->dev, handle, *it->second.size - 1, 1, &data, &got);
        free(data);
        LIBMTP_Clear_Errorstack(session_->dev);
        if (r == 0 && got == 0) it->second.size.reset();
    }

    std::shared_ptr<Session> session_;
    std::string id_;  // the object's id
    int fd_;       // the reader's end
    int pump_fd_;  // the pump's end, closed by the pump
    std::optional<PlatformError> error_;  // set by the pump before its end closes
    std::thread pump_;
};

class LibmtpDevice final : public Device {
  public:
    explicit LibmtpDevice(std::shared_ptr<Session> s) : s_(std::move(s)) {}

    Result<std::unique_ptr<ChildCursor>> enum_children(const std::string& parent) override {
        const ParsedId p = parse_id(parent);
        std::vector<RawText> ids;
        std::lock_guard g(s_->mutex);
        if (s_->lost) return fail(*s_->lost);
        LIBMTP_Clear_Errorstack(s_->dev);
        if (p.kind == ParsedId::Kind::Root) {
            if (LIBMTP_Get_Storage(s_->dev, LIBMTP_STORAGE_SORTBY_NOTSORTED) < 0)
                return fail(s_->take_error("could not read the storage list"));
            for (LIBMTP_devicestorage_t* st = s_->dev->storage; st; st = st->next) {
                ObjectValues v = values_of(*st);
                ids.push_back(v.id);
                s_->values[*v.id] = std::move(v);
            }
        } else if (p.kind == ParsedId::Kind::Storage || p.kind == ParsedId::Kind::Object) {
            const std::uint32_t parent_handle =
                p.kind == ParsedId::Kind::Storage ? LIBMTP_FILES_AND_FOLDERS_ROOT : p.handle;
            auto first = list_folder(p.storage, parent_handle);
            if (!first) return fail(std::move(first.error()));
            // libmtp leaves out, without a word on its error stack, a child
            // whose information it could not read (an answer the phone
            // lost, a phone that let go for a moment), so one list cannot
            // tell a short folder from a whole one. A second list asks the
            // phone again only for the handles and for what the first one
            // missed (libmtp keeps what it read); when it differs, or fails,
            // the folder was not listed in full.
            auto second = list_folder(p.storage, parent_handle);
            if (!second) {
                if (second.error().code == kAccessLost) return fail(std::move(second.error()));
                return std::unique_ptr<ChildCursor>(
                    new ListCursor(distinct(std::move(*first)), std::move(second.error())));
            }
            // A phone may answer the same children in another order each
            // time, or name one twice: the folder is whole when both lists
            // name the same handles. A child named twice is one object,
            // given once, so that the walk never meets it twice; a repeat
            // is no sign of a child left out.
            const std::set<RawText> in_first(first->begin(), first->end());
            const std::set<RawText> in_second(second->begin(), second->end());
            if (in_second != in_first) {
                std::size_t in_both = 0;
                for (const auto& id : in_first) in_both += in_second.count(id);
                PlatformError e{
                    kGenericFailure,
                    fmt::format(
                        "the folder listed {} children, then {}, {} of them in one list only",
                        in_first.size(), in_second.size(),
                        in_first.size() + in_second.size() - 2 * in_both)};
                // Whatever either list found is still walked.
                first->insert(first->end(), second->begin(), second->end());
                return std::unique_ptr<ChildCursor>(
                    new ListCursor(distinct(std::move(*first)), std::move(e)));
            }
            ids = distinct(std::move(*first));
        } else {
            return fail(PlatformError{kInvalidObject, "not an object of this device"});
        }
        return std::unique_ptr<ChildCursor>(new ListCursor(std::move(ids)));
    }

    std::optional<ObjectValues> get_values(const std::string& id) override {
        const ParsedId p = parse_id(id);
        std::lock_guard g(s_->mutex);
        if (auto it = s_->values.find(id); it != s_->values.end()) return it->second;
        if (p.kind == ParsedId::Kind::Storage) {
            for (LIBMTP_devicestorage_t* st = s_->dev->storage; st; st = st->next)
                if (st->id == p.storage) return values_of(*st);
            return std::nullopt;
        }
        if (p.kind != ParsedId::Kind::Object) return std::nullopt;
        LIBMTP_file_t* f = LIBMTP_Get_Filemetadata(s_->dev, p.handle);
        if (!f) {
            LIBMTP_Clear_Errorstack(s_->dev);
            return std::nullopt;
        }
        ObjectValues v = values_of(*f);
        LIBMTP_destroy_file_t(f);
        s_->values[id] = v;
        return v;
    }

    bool has_bulk() override { return true; }

    // Listing a folder already read every child's values in one request; the
    // answer comes from there, at once. What was not listed is left out.
    Result<std::unique_ptr<BulkRequest>> start_bulk(
        const std::vector<std::string>& ids, std::shared_ptr<BulkReceiver> receiver) override {
        std::vector<ObjectValues> answer;
        {
            std::lock_guard g(s_->mutex);
            for (const auto& id : ids)
                if (auto it = s_->values.find(id); it != s_->values.end())
                    answer.push_back(it->second);
        }
        if (!answer.empty()) receiver->on_values(std::move(answer));
        receiver->on_end();
        return std::unique_ptr<BulkRequest>(new DoneRequest());
    }

    Result<OpenedStream> open_stream(const std::string& id) override {
        const ParsedId p = parse_id(id);
        if (p.kind != ParsedId::Kind::Object)
            return fail(PlatformError{kInvalidObject, "not a file of this device"});
        {
            std::lock_guard g(s_->mutex);
            if (s_->lost) return fail(*s_->lost);
        }
        // Whole-object reads whether or not the phone offers partial ones:
        // only they carry the phone's real length (a file listed at 0 bytes,
        // or at a stale size, comes as it is), and they have no 4 GiB
        // offset limit.
        auto stream = PumpStream::start(s_, id, p.handle);
        if (!stream) return fail(std::move(stream.error()));
        OpenedStream out;
        out.optimal_buffer = 1024 * 1024;
        out.stream = std::move(*stream);
        return out;
    }

  private:
    // The children of one folder (or of a storage's root) as libmtp gives
    // them; their values are kept. Mutex held.
    Result<std::vector<RawText>> list_folder(std::uint32_t storage, std::uint32_t parent) {
        std::vector<RawText> ids;
        LIBMTP_file_t* files = LIBMTP_Get_Files_And_Folders(s_->dev, storage, parent);
        // NULL is both "no children" and "failed"; the error stack tells.
        if (!files && s_->has_error()) return fail(s_->take_error("could not list the folder"));
        while (files) {
            LIBMTP_file_t* next = files->next;
            ObjectValues v = values_of(*files);
            ids.push_back(v.id);
            s_->values[*v.id] = std::move(v);
            LIBMTP_destroy_file_t(files);
            files = next;
        }
        LIBMTP_Clear_Errorstack(s_->dev);
        return ids;
    }

    std::shared_ptr<Session> s_;
};

class LibmtpDevices final : public PortableDevices {
  public:
    Result<std::unique_ptr<DeviceManager>> manager() override {
        UdevPtr u(udev_new());
        if (!u) return fail(PlatformError{kGenericFailure, "udev unavailable"});
        return std::unique_ptr<DeviceManager>(new UdevManager(std::move(u)));
    }

    Result<std::unique_ptr<Device>> open(const std::string& id, std::string_view) override {
        std::shared_ptr<Session> shared;  // released after the lock, if at all
        std::lock_guard g(*mutex_);
        if (auto it = sessions_.find(id); it != sessions_.end()) {
            shared = it->second.lock();
            if (shared) return std::unique_ptr<Device>(new LibmtpDevice(shared));
            sessions_.erase(it);
        }
        UdevPtr u(udev_new());
        if (!u) return fail(PlatformError{kGenericFailure, "udev unavailable"});
        auto records = scan_udev(u.get());
        if (!records) return fail(records.error());
        auto rec = std::find_if(records->begin(), records->end(),
                                [&](const UdevRecord& r) { return r.id == id; });
        if (rec == records->end()) return fail(PlatformError{kAccessLost, "device not attached"});

        init_libmtp();
        LIBMTP_raw_device_t* raw = nullptr;
        int count = 0;
        const LIBMTP_error_number_t err = LIBMTP_Detect_Raw_Devices(&raw, &count);
        std::unique_ptr<LIBMTP_raw_device_t, decltype(&free)> raw_owner(raw, &free);
        if (err == LIBMTP_ERROR_NO_DEVICE_ATTACHED)
            return fail(PlatformError{kAccessLost, "device not attached"});
        if (err != LIBMTP_ERROR_NONE)
            return fail(PlatformError{kGenericFailure, "libmtp could not detect devices"});
        LIBMTP_raw_device_t* match = nullptr;
        for (int i = 0; i < count; ++i)
            if (raw[i].bus_location == rec->bus && raw[i].devnum == rec->devnum) match = &raw[i];
        if (!match)
            return fail(PlatformError{kGenericFailure, "libmtp does not recognise the device"});

        LIBMTP_mtpdevice_t* dev = LIBMTP_Open_Raw_Device_Uncached(match);
        if (!dev) {
            if (usb_interface_claimed(rec->syspath))
                return fail(PlatformError{
                    kDeviceBusy, "device busy (held by another program such as the file manager)"});
            return fail(PlatformError{kGenericFailure, "libmtp could not open the device"});
        }
        auto session = std::make_shared<Session>();
        session->dev = dev;
        session->id = id;
        session->open_mutex = mutex_;
        session->partial_reads =
            LIBMTP_Check_Capability(dev, LIBMTP_DEVICECAP_GetPartialObject) != 0;
        sessions_[id] = session;
        return std::unique_ptr<Device>(new LibmtpDevice(std::move(session)));
    }

  private:
    // Detecting, opening and releasing devices, and the session table.
    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
    std::map<std::string, std::weak_ptr<Session>> sessions_;
};

}  // namespace

std::shared_ptr<PortableDevices> make_libmtp_portable_devices() {
    return std::make_shared<LibmtpDevices>();
}

}  // namespace kv::mtp
