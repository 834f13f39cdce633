// A replacement libusb-1.0 presenting emulated MTP phones, for tests only.
//
// libmtp reaches a phone through 26 libusb functions; this library exports
// exactly those and answers them as an Android phone in "File transfer" mode
// would: descriptors with an MTP interface, and a PTP/MTP responder behind the
// bulk endpoints that serves folder trees of the local file system. It is
// loaded instead of the real libusb through LD_LIBRARY_PATH in test
// processes; see emulator.h for how the phones are described.
#include <fcntl.h>
#include <libusb.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "emulator.h"

// extern "C" keeps each name unmangled, so the dynamic linker can match it to the symbol libmtp
// asks for, and default visibility keeps it exported even when the library is built with hidden
// symbols.
#define KV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Bytes = std::vector<std::uint8_t>;

// Packet size of both bulk endpoints. build_descriptors() announces it, and libusb_bulk_transfer()
// uses the same value to decide when a zero-length packet must follow, so the two have to stay in
// step.
constexpr std::uint16_t kPacket = 512;

// ---- the description -----------------------------------------------------------

struct StorageConfig {
    std::string root;
    std::string description;
    bool removable = false;
    // Left unset, the values reported are those of the file system that holds the root, taken from
    // statvfs at the time of the question.
    std::optional<std::uint64_t> capacity, free;
};

// One fault directive. The meaning of a to d depends on the key and follows the order of the words
// on the line: for fail_op, a is the operation and b the response code, while for
// fail_op_after_files, a is the number of files, b the operation, c the code and d the times.
struct Fault {
    std::string key;    // the directive
    std::string path;   // object path relative to its storage root, where one applies
    std::string flag;   // hold_read: the file whose presence holds the read
    std::uint32_t a = 0, b = 0, c = 0, d = 0;
};

struct DeviceConfig {
    // Identity of the phone across reloads: reload() matches on this name to reuse the existing
    // libusb_device.
    std::string name;
    std::uint16_t vid = 0x18d1, pid = 0x4ee1;
    std::uint8_t bus = 1, address = 5;
    std::string serial = "EMU0001", manufacturer = "Google", model = "Pixel 7";
    std::string friendly = "Pixel 7", version = "1.0";
    std::string extensions = "microsoft.com: 1.0; android.com: 1.0;";
    std::string syspath, port = "4";
    // These shape only the list of operations that the phone announces through device_info();
    // answer() does not consult them.
    bool partial64 = true, partial32 = true, proplist = true;
    std::vector<StorageConfig> storages;
    std::vector<Fault> faults;
};

struct Config {
    std::string trace;
    // Upper bound for the wait of a bulk read that has nothing to deliver, so that tests do not
    // sit through libmtp's long timeouts.
    std::uint32_t timeout_cap_ms = 200;
    std::vector<DeviceConfig> devices;
};

// Base 0 lets the description use decimal or 0x notation, so "0x1007" gives 4103. A leading zero
// means octal, and text that is no number gives 0.
std::uint32_t number(const std::string& s) {
    return static_cast<std::uint32_t>(std::strtoul(s.c_str(), nullptr, 0));
}

// One directive per line, "key value…"; "device NAME" opens a device and the
// lines after it describe that device.
Config parse_config(const std::string& text) {
    Config c;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string key;
        // Blank lines fail the extraction and are skipped together with comment lines.
        if (!(ls >> key) || key[0] == '#') continue;
        std::string rest;
        std::getline(ls, rest);
        // Only the blanks before the value go; those inside it stay, which lets names and paths
        // contain them. For an empty value the search gives npos and the erase simply leaves the
        // string empty.
        rest.erase(0, rest.find_first_not_of(" \t"));
        auto words = [&] {
            std::istringstream ws(rest);
            std::vector<std::string> w;
            for (std::string s; ws >> s;) w.push_back(s);
            return w;
        };
        if (key == "trace") { c.trace = rest; continue; }
        if (key == "timeout_cap_ms") { c.timeout_cap_ms = number(rest); continue; }
        if (key == "device") { c.devices.emplace_back(); c.devices.back().name = rest; continue; }
        // Apart from trace and timeout_cap_ms, every directive belongs to a device, so those that
        // come before the first "device" line are ignored.
        if (c.devices.empty()) continue;
        // Valid for this line of the description only, as the next "device" may move the vector's
        // elements.
        DeviceConfig& d = c.devices.back();
        if (key == "vid") d.vid = static_cast<std::uint16_t>(number(rest));
        else if (key == "pid") d.pid = static_cast<std::uint16_t>(number(rest));
        else if (key == "bus") d.bus = static_cast<std::uint8_t>(number(rest));
        else if (key == "address") d.address = static_cast<std::uint8_t>(number(rest));
        else if (key == "serial") d.serial = rest;
        else if (key == "manufacturer") d.manufacturer = rest;
        else if (key == "model") d.model = rest;
        else if (key == "friendly") d.friendly = rest;
        else if (key == "extensions") d.extensions = rest;
        else if (key == "syspath") d.syspath = rest;
        else if (key == "port") d.port = rest;
        else if (key == "no_partial64") d.partial64 = false;
        else if (key == "no_partial") d.partial32 = d.partial64 = false;
        else if (key == "no_proplist") d.proplist = false;
        else if (key == "storage" || key == "removable_storage") {
            // storage ROOT [capacity=N] [free=N] DESCRIPTION…
            StorageConfig s;
            s.removable = key == "removable_storage";
            auto w = words();
            if (w.empty()) continue;
            // The root is the first word, so it cannot contain blanks.
            s.root = w[0];
            std::string desc;
            // The two options are recognised at any place after the root, and the remaining words
            // are joined with single blanks. "storage /tmp/a capacity=0x1000 Internal storage"
            // gives the root /tmp/a, a capacity of 4096 and the description "Internal storage".
            for (std::size_t i = 1; i < w.size(); ++i) {
                // The offsets 9 and 5 skip "capacity=" and "free=". These are parsed as 64-bit
                // values, unlike number(), since storages exceed 4 GiB.
                if (w[i].rfind("capacity=", 0) == 0) s.capacity = std::strtoull(w[i].c_str() + 9, nullptr, 0);
                else if (w[i].rfind("free=", 0) == 0) s.free = std::strtoull(w[i].c_str() + 5, nullptr, 0);
                else desc += (desc.empty() ? "" : " ") + w[i];
            }
            s.description = desc;
            d.storages.push_back(s);
        } else {
            // Faults: "busy", "delay_ms N", "stall_op OP", "fail_op OP CODE [TIMES]",
            // "unplug_after_reads N", "unplug_after_transfers N",
            // "vanish_on_read PATH", "change_on_read PATH", "end_early N PATH",
            // "listed_size N PATH", "fail_listing TIMES DIR",
            // "usb_error_after_transfers N", "fail_listings_after_files N",
            // "fail_op_after_files N OP CODE [TIMES]", "reorder_listing DIR",
            // "repeat_in_listing N DIR", "drop_from_listing N DIR",
            // "hold_read FLAG PATH".
            Fault f;
            f.key = key;
            auto w = words();
            if (key == "vanish_on_read" || key == "change_on_read") f.path = rest;
            else if (key == "hold_read") {
                // The flag first, so that the path may hold blanks.
                if (!w.empty()) f.flag = w[0];
                // The path starts at the first non-blank after the flag: "hold_read /tmp/flag
                // DCIM/My photo.jpg" gives the flag /tmp/flag and the path "DCIM/My photo.jpg".
                const auto at = rest.find_first_of(" \t");
                if (at != std::string::npos) f.path = rest.substr(rest.find_first_not_of(" \t", at));
            }
            else if (key == "reorder_listing") {
                // The listing faults are compared with the folder's place on the local disk, that
                // is the storage root plus the relative path, and not with the relative path
                // alone. A trailing slash is cut off because the comparison is by exact text.
                f.path = rest;
                while (f.path.size() > 1 && f.path.back() == '/') f.path.pop_back();
            } else if (key == "end_early" || key == "listed_size" || key == "fail_listing" ||
                       key == "repeat_in_listing" || key == "drop_from_listing") {
                // "KEY N PATH": the number first, so that the path may hold blanks.
                if (!w.empty()) f.a = number(w[0]);
                const auto at = rest.find_first_of(" \t");
                // "end_early 100 DCIM/a b.jpg" gives a = 100 and the path "DCIM/a b.jpg".
                if (at != std::string::npos) f.path = rest.substr(rest.find_first_not_of(" \t", at));
                while (f.path.size() > 1 && f.path.back() == '/') f.path.pop_back();
            } else {
                if (w.size() > 0) f.a = number(w[0]);
                if (w.size() > 1) f.b = number(w[1]);
                if (w.size() > 2) f.c = number(w[2]);
                if (w.size() > 3) f.d = number(w[3]);
                // The count is kept as text so that answer() can tell a missing count, which means
                // without limit, from a written one.
                if (key == "fail_op" && w.size() > 2) f.path = w[2];  // times
            }
            // A key that no branch knows ends up here too. It has no effect, because faults are
            // only ever looked up by the keys the emulator asks for.
            d.faults.push_back(f);
        }
    }
    return c;
}

// ---- the emulator's state ----------------------------------------------------------

struct InTransfer {
    Bytes head;
    // Shared ownership of the descriptor: it is closed when the last transfer holding it goes,
    // whether that was sent in full or dropped.
    std::shared_ptr<int> fd;  // file content after `head`, if any
    std::uint64_t file_off = 0, file_len = 0;
    // Bytes already delivered, counted over head and file content together.
    std::uint64_t pos = 0;
    std::string rel;  // the object whose content this is, if any
    bool held = false;  // hold_read has held it (traced once)
    std::uint64_t size() const { return head.size() + file_len; }
};

// What an object handle stands for. Entries are never removed, so a handle keeps its meaning even
// after the file is gone from the disk; stat_of() then finds nothing.
struct Object {
    std::uint32_t storage = 0;  // storage id
    std::string rel;            // path below the storage root, "" never used
};

}  // namespace

struct libusb_context {
    int unused = 0;
};

// One emulated phone with all its state, guarded by the emulator's mutex. A command written to the
// bulk OUT endpoint goes to answer(), which queues data and response in `in`; reads from the bulk
// IN endpoint empty that queue from the front. The descriptors point into this same struct, so it
// must not be copied or moved once they are built.
struct libusb_device {
    DeviceConfig cfg;
    bool plugged = false;
    // Counters since the last (re)plug.
    std::uint32_t transfers = 0, reads = 0;
    // Lets vanish_on_read and change_on_read act on the first read of an object only.
    std::map<std::string, std::uint32_t> reads_of;  // per object path
    std::map<std::uint32_t, std::uint32_t> failures_of;  // fail_op: times answered
    std::map<std::string, std::uint32_t> refusals_of;    // fail_listing: times per folder
    std::map<std::string, std::uint32_t> listings_of;    // listings answered, per folder
    std::set<std::string> read_to_end;                   // files whose last byte was sent
    std::map<std::uint32_t, std::uint32_t> late_failures_of;  // fail_op_after_files: times answered
    bool usb_error_sent = false;                         // usb_error_after_transfers
    // The pipe.
    std::deque<InTransfer> in;
    // The next bulk read returns zero bytes, to end a transfer that filled its last packet
    // exactly.
    bool zlp_pending = false;
    bool stalled = false;  // a command whose answer never comes
    std::uint32_t delay_ms = 0;
    // Objects: handle − 1 indexes `objects`.
    std::vector<Object> objects;
    // The reverse of `objects`, so that the same path always gets the same handle. Both survive a
    // replug.
    std::map<std::pair<std::uint32_t, std::string>, std::uint32_t> handles;
    bool claimed = false;
    // Descriptors, built once.
    libusb_endpoint_descriptor endpoints[3]{};
    libusb_interface_descriptor altsetting{};
    libusb_interface interface{};
    libusb_config_descriptor config{};
};

struct libusb_device_handle {
    libusb_device* dev = nullptr;
};

namespace {

// The state of the whole process. mtime, size and inode are those of the description as last read,
// and reload() compares them to notice a change.
struct Emulator {
    // Guards everything below and every device. It is not recursive: the exported functions take
    // it, and the helpers they call rely on it being held already.
    std::mutex mutex;
    std::string path;
    struct timespec mtime {};
    off_t size = -1;
    ino_t inode = 0;
    Config config;
    // Devices live as long as the process: libmtp keeps pointers to them.
    std::vector<libusb_device*> devices;
};

Emulator& emu() {
    static Emulator* e = new Emulator;  // never destroyed: libmtp may call late
    return *e;
}

void trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Needs the mutex, as it reads the configuration. The file is opened and closed for each line, so
// a test can read the trace while the process still runs. Lines longer than 511 characters are
// cut.
void trace(const char* fmt, ...) {
    Emulator& e = emu();
    if (e.config.trace.empty()) return;
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (FILE* f = std::fopen(e.config.trace.c_str(), "a")) {
        std::fprintf(f, "%s\n", buf);
        std::fclose(f);
    }
}

// Empties the pipe, noting how much of an object's content never went out.
// Mutex held.
void drop_unsent(libusb_device& d) {
    // Looking at the front entry is enough: an object's content is queued ahead of its response,
    // so when the front is anything else, no content is left. After one read of 512 bytes from a
    // container of 5012, the trace says bytes=4500. The count includes any part of the 12-byte
    // header not yet sent.
    if (!d.in.empty() && !d.in.front().rel.empty() && d.in.front().pos < d.in.front().size())
        trace("unsent %s bytes=%llu", d.in.front().rel.c_str(),
              static_cast<unsigned long long>(d.in.front().size() - d.in.front().pos));
    d.in.clear();
}

// Safe to repeat on every reload: it writes the same structures in place, so the pointers that
// libusb_get_config_descriptor() has handed out stay valid.
void build_descriptors(libusb_device& d) {
    // Bulk IN, bulk OUT and interrupt IN. libusb_bulk_transfer() tells them apart by these same
    // addresses.
    const std::uint8_t addrs[3] = {0x81, 0x01, 0x82};
    for (int i = 0; i < 3; ++i) {
        auto& ep = d.endpoints[i];
        ep.bLength = 7;
        ep.bDescriptorType = LIBUSB_DT_ENDPOINT;
        ep.bEndpointAddress = addrs[i];
        ep.bmAttributes = i < 2 ? 0x02 : 0x03;
        ep.wMaxPacketSize = i < 2 ? kPacket : 28;
        ep.bInterval = i < 2 ? 0 : 6;
    }
    auto& alt = d.altsetting;
    alt.bLength = 9;
    alt.bDescriptorType = LIBUSB_DT_INTERFACE;
    alt.bNumEndpoints = 3;
    alt.bInterfaceClass = 6;
    alt.bInterfaceSubClass = 1;
    alt.bInterfaceProtocol = 1;
    // String index 4 is answered with "MTP" by libusb_get_string_descriptor_ascii().
    alt.iInterface = 4;
    alt.endpoint = d.endpoints;
    d.interface.altsetting = &d.altsetting;
    d.interface.num_altsetting = 1;
    auto& c = d.config;
    c.bLength = 9;
    c.bDescriptorType = LIBUSB_DT_CONFIG;
    // The configuration, one interface and three endpoints make 39 bytes.
    c.wTotalLength = 9 + 9 + 3 * 7;
    c.bNumInterfaces = 1;
    c.bConfigurationValue = 1;
    c.bmAttributes = 0x80;
    c.MaxPower = 250;
    c.interface = &d.interface;
}

// Puts the phone in the state of a fresh connection: all fault counters start again and the pipe
// is empty. Objects and handles are kept on purpose, so that paths keep the handles they had.
void replug(libusb_device& d) {
    d.plugged = true;
    d.transfers = d.reads = 0;
    d.reads_of.clear();
    d.failures_of.clear();
    d.refusals_of.clear();
    d.listings_of.clear();
    d.read_to_end.clear();
    d.late_failures_of.clear();
    d.usb_error_sent = false;
    d.in.clear();
    d.zlp_pending = false;
    d.stalled = false;
    d.claimed = false;
    d.delay_ms = 0;
    // If delay_ms is given more than once the last one counts, whereas fault() takes the first
    // match.
    for (const auto& f : d.cfg.faults)
        if (f.key == "delay_ms") d.delay_ms = f.a;
}

// Reads the description again when its file changed. Mutex held.
void reload() {
    Emulator& e = emu();
    if (e.path.empty()) {
        const char* p = std::getenv("KV_MTP_EMULATOR");
        // Without the variable there is no description, and hence no phone. Once found, the path
        // is kept and the environment is not asked again.
        if (!p || !*p) return;
        e.path = p;
    }
    struct stat st {};
    // While the file cannot be read, the previous description stays in force and the phones stay
    // as they are.
    if (::stat(e.path.c_str(), &st) != 0) return;
    // The inode is compared as well, which catches a description replaced by renaming another file
    // over it, even with equal size and time.
    if (st.st_mtim.tv_sec == e.mtime.tv_sec && st.st_mtim.tv_nsec == e.mtime.tv_nsec &&
        st.st_size == e.size && st.st_ino == e.inode)
        return;
    FILE* f = std::fopen(e.path.c_str(), "r");
    if (!f) return;
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
    // These values were taken before the file was read. If it is written to in between, the next
    // stat differs from them and the description is read once more.
    e.mtime = st.st_mtim;
    e.size = st.st_size;
    e.inode = st.st_ino;
    e.config = parse_config(text);
    // Every phone is unplugged first, and those still named are plugged in again below. One that
    // is no longer named stays allocated but unplugged, since open handles may still point to it.
    // Any change of the file thus counts as a replug of all phones and resets their counters.
    for (auto* d : e.devices) d->plugged = false;
    for (const auto& c : e.config.devices) {
        libusb_device* d = nullptr;
        // Reusing the struct keeps the pointers that libmtp holds valid across the replug.
        for (auto* x : e.devices)
            if (x->cfg.name == c.name) d = x;
        if (!d) {
            d = new libusb_device;
            e.devices.push_back(d);
        }
        // Replaces the faults and storages, so pointers obtained from fault() or storage_of() must
        // not be kept across a reload.
        d->cfg = c;
        build_descriptors(*d);
        replug(*d);
    }
    trace("reload devices=%zu", e.config.devices.size());
}

// Returns the first match, or null. The pointer leads into the device's configuration.
const Fault* fault(const libusb_device& d, const std::string& key) {
    for (const auto& f : d.cfg.faults)
        if (f.key == key) return &f;
    return nullptr;
}

// The fault of that key naming the object's path, if any.
const Fault* fault_for(const libusb_device& d, const std::string& key, const std::string& path) {
    for (const auto& f : d.cfg.faults)
        if (f.key == key && f.path == path) return &f;
    return nullptr;
}

// Does nothing the second time, so only the first cause is traced. The phone comes back only when
// reload() finds a changed description.
void unplug(libusb_device& d, const char* why) {
    if (!d.plugged) return;
    d.plugged = false;
    d.in.clear();
    d.zlp_pending = false;
    trace("unplugged %s (%s)", d.cfg.name.c_str(), why);
}

// ---- PTP encoding ---------------------------------------------------------------------

struct Writer {
    Bytes b;
    void u8(std::uint8_t v) { b.push_back(v); }
    void u16(std::uint16_t v) { u8(v & 0xff); u8(v >> 8); }
    void u32(std::uint32_t v) { u16(v & 0xffff); u16(v >> 16); }
    void u64(std::uint64_t v) { u32(static_cast<std::uint32_t>(v)); u32(static_cast<std::uint32_t>(v >> 32)); }
    void u16s(const std::vector<std::uint16_t>& v) {
        u32(static_cast<std::uint32_t>(v.size()));
        for (auto x : v) u16(x);
    }
    void u32s(const std::vector<std::uint32_t>& v) {
        u32(static_cast<std::uint32_t>(v.size()));
        for (auto x : v) u32(x);
    }
    // UTF-8 in, PTP string (UTF-16LE with its NUL, count first) out.
    void str(const std::string& s) {
        std::vector<std::uint16_t> units;
        // Decodes one code point per round; the lead byte gives the length n, and each following
        // byte adds six bits. C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9. The bound on i + k stops
        // a sequence cut off at the end of the string from reading past it.
        for (std::size_t i = 0; i < s.size();) {
            std::uint32_t cp;
            const auto c = static_cast<unsigned char>(s[i]);
            int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            if (n == 1) cp = c;
            else if (n == 2) cp = c & 0x1F;
            else if (n == 3) cp = c & 0x0F;
            else cp = c & 0x07;
            for (int k = 1; k < n && i + k < s.size(); ++k)
                cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
            i += n;
            // Code points beyond 16 bits need a surrogate pair: U+1F600 leaves 0xF600, whose upper
            // bits give 0xD83D and whose lower ten bits give 0xDE00.
            if (cp >= 0x10000) {
                cp -= 0x10000;
                units.push_back(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
                units.push_back(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
            } else {
                units.push_back(static_cast<std::uint16_t>(cp));
            }
        }
        // The count is a single byte and includes the NUL, so 254 units plus the NUL are the most
        // that fit.
        if (units.size() > 254) units.resize(254);
        // An empty string is the count 0 alone, without a NUL.
        if (s.empty()) { u8(0); return; }
        u8(static_cast<std::uint8_t>(units.size() + 1));
        for (auto u : units) u16(u);
        u16(0);
    }
};

// Builds the 12-byte header followed by the payload. `extra` is the number of bytes that will
// follow from a file: an empty payload with extra = 5000 announces 5012. A total beyond 32 bits is
// written as 0xFFFFFFFF, because the field cannot hold it.
Bytes container(std::uint16_t type, std::uint16_t code, std::uint32_t tid, const Bytes& payload,
                std::uint64_t extra = 0) {
    Writer w;
    const std::uint64_t len = 12 + payload.size() + extra;
    w.u32(len > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(len));
    w.u16(type);
    w.u16(code);
    w.u32(tid);
    w.b.insert(w.b.end(), payload.begin(), payload.end());
    return w.b;
}

void queue_data(libusb_device& d, std::uint16_t op, std::uint32_t tid, const Bytes& payload) {
    InTransfer t;
    t.head = container(2, op, tid, payload);
    d.in.push_back(std::move(t));
}

// Closes a transaction, after its data if there is any. The parameters follow the header as 32-bit
// values.
void queue_response(libusb_device& d, std::uint16_t code, std::uint32_t tid,
                    const std::vector<std::uint32_t>& params = {}) {
    Writer w;
    for (auto p : params) w.u32(p);
    InTransfer t;
    t.head = container(3, code, tid, w.b);
    d.in.push_back(std::move(t));
}

// ---- objects ----------------------------------------------------------------------------

constexpr std::uint32_t storage_id(std::size_t index) {
    return 0x00010001u + static_cast<std::uint32_t>(index) * 0x00010000u;
}

const StorageConfig* storage_of(const libusb_device& d, std::uint32_t id) {
    for (std::size_t i = 0; i < d.cfg.storages.size(); ++i)
        if (storage_id(i) == id) return &d.cfg.storages[i];
    return nullptr;
}

// Returns the known handle or assigns the next one. Handles start at 1 because 0 is used for "no
// object". Adding an object may move the elements of `objects`, which ends the validity of every
// pointer from object_of().
std::uint32_t handle_for(libusb_device& d, std::uint32_t storage, const std::string& rel) {
    auto key = std::make_pair(storage, rel);
    if (auto it = d.handles.find(key); it != d.handles.end()) return it->second;
    d.objects.push_back(Object{storage, rel});
    const auto h = static_cast<std::uint32_t>(d.objects.size());
    d.handles[key] = h;
    return h;
}

// Returns null for 0 and for handles never given out. The pointer lasts only until handle_for()
// adds an object; callers that go on to children(), parent_of() or prop_value() therefore copy the
// object first.
const Object* object_of(const libusb_device& d, std::uint32_t h) {
    if (h == 0 || h > d.objects.size()) return nullptr;
    return &d.objects[h - 1];
}

// Empty when the object's storage is no longer part of the description.
std::string full_path(const libusb_device& d, const Object& o) {
    const StorageConfig* s = storage_of(d, o.storage);
    return s ? s->root + "/" + o.rel : std::string();
}

// The state on disk at this moment. lstat does not follow symbolic links, and anything other than
// a regular file or folder counts as absent.
std::optional<struct stat> stat_of(const libusb_device& d, const Object& o) {
    struct stat st {};
    const std::string p = full_path(d, o);
    if (p.empty() || ::lstat(p.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::nullopt;
    return st;
}

// The handles of one folder's direct entries; `rel` is empty for the storage root. The disk is
// read each time, so a test can change the tree while the phone is attached. A folder that cannot
// be opened looks empty.
std::vector<std::uint32_t> children(libusb_device& d, std::uint32_t storage, const std::string& rel) {
    std::vector<std::uint32_t> out;
    const StorageConfig* s = storage_of(d, storage);
    if (!s) return out;
    const std::string dir = rel.empty() ? s->root : s->root + "/" + rel;
    DIR* dp = ::opendir(dir.c_str());
    if (!dp) return out;
    std::vector<std::string> names;
    while (dirent* de = ::readdir(dp)) {
        std::string n = de->d_name;
        if (n == "." || n == "..") continue;
        names.push_back(n);
    }
    ::closedir(dp);
    // readdir gives no fixed order; sorting makes listings and the numbering of new handles
    // repeatable.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
        const std::string r = rel.empty() ? n : rel + "/" + n;
        struct stat st {};
        if (::lstat((s->root + "/" + r).c_str(), &st) != 0) continue;
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
        out.push_back(handle_for(d, storage, r));
    }
    return out;
}

// Appends everything under a folder, each entry before its own contents. Symbolic links are left
// out by stat_of() and children(), so the descent cannot run in circles.
void all_below(libusb_device& d, std::uint32_t storage, const std::string& rel,
               std::vector<std::uint32_t>& out) {
    for (auto h : children(d, storage, rel)) {
        out.push_back(h);
        // A copy, because o.rel is passed by reference into the recursion, which may add objects
        // and move the vector.
        const Object o = d.objects[h - 1];
        if (auto st = stat_of(d, o); st && S_ISDIR(st->st_mode)) all_below(d, storage, o.rel, out);
    }
}

// The size the phone gives in its listings: the file's, unless a fault
// makes it give another.
std::uint64_t listed_size_of(const libusb_device& d, const Object& o, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return 0;
    // Affects listings and properties only. read_object() goes by the real size, so the size
    // announced and the bytes sent can be made to differ.
    if (const Fault* f = fault_for(d, "listed_size", o.rel)) return f->a;
    return static_cast<std::uint64_t>(st.st_size);
}

// The format follows from the ending alone, without regard to case: "DCIM/A.JPG" gives 0x3801. A
// name without a dot yields an empty ending and the general 0x3000.
std::uint16_t format_of(const std::string& rel, bool dir) {
    if (dir) return 0x3001;
    std::string ext = rel.substr(rel.find_last_of('.') == std::string::npos ? rel.size() : rel.find_last_of('.'));
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".jpg" || ext == ".jpeg") return 0x3801;
    if (ext == ".png") return 0x380B;
    if (ext == ".mp4") return 0xB982;
    if (ext == ".mov") return 0x300D;
    return 0x3000;
}

// Written in UTC, so the result does not depend on the time zone of the test machine. Time 0 gives
// "19700101T000000".
std::string date_text(time_t t) {
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
    return buf;
}

std::string base_name(const std::string& rel) {
    const auto slash = rel.find_last_of('/');
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// "DCIM/Camera/a.jpg" gives the handle of "DCIM/Camera", and an entry directly below the root
// gives 0. A parent that was never listed gets its handle here, so this call can grow `objects`.
std::uint32_t parent_of(libusb_device& d, const Object& o) {
    const auto slash = o.rel.find_last_of('/');
    if (slash == std::string::npos) return 0;
    return handle_for(d, o.storage, o.rel.substr(0, slash));
}

// The properties offered for each object. A code added here also needs its type in prop_type() and
// its value in prop_value().
const std::vector<std::uint16_t> kObjectProps = {0xDC01, 0xDC02, 0xDC03, 0xDC04, 0xDC05, 0xDC06,
                                                 0xDC07, 0xDC08, 0xDC09, 0xDC0B, 0xDC44};

// Must agree with what prop_value() writes: 0x0004 goes with 16 bits, 0x0006 with 32, 0x0008 with
// 64 and 0xFFFF with a string. The receiver finds the next element by this type, so a mismatch
// would garble the rest of a property list.
std::uint16_t prop_type(std::uint16_t p) {
    switch (p) {
        case 0xDC01: case 0xDC06: case 0xDC0B: return 0x0006;
        case 0xDC02: case 0xDC03: case 0xDC05: return 0x0004;
        case 0xDC04: return 0x0008;
        default: return 0xFFFF;
    }
}

// One property's value, written as its type says.
void prop_value(libusb_device& d, const Object& o, const struct stat& st, std::uint16_t p, Writer& w) {
    const bool dir = S_ISDIR(st.st_mode);
    switch (p) {
        case 0xDC01: w.u32(o.storage); break;
        case 0xDC02: w.u16(format_of(o.rel, dir)); break;
        case 0xDC03: w.u16(0); break;
        case 0xDC04: w.u64(listed_size_of(d, o, st)); break;
        case 0xDC05: w.u16(dir ? 1 : 0); break;
        case 0xDC06: w.u32(0); break;
        case 0xDC07: case 0xDC44: w.str(base_name(o.rel)); break;
        case 0xDC08: case 0xDC09: w.str(date_text(st.st_mtime)); break;
        case 0xDC0B: w.u32(parent_of(d, o)); break;
        default: break;
    }
}

// Appends one element per property, made of handle, code, type and value, and raises `count` for
// each. `prop` picks a single property, or all of them with 0xFFFFFFFF. An object that has
// vanished from the disk adds nothing.
void prop_list_of(libusb_device& d, std::uint32_t h, const Object& o, std::uint32_t prop, Writer& w,
                  std::uint32_t& count) {
    auto st = stat_of(d, o);
    if (!st) return;
    for (auto p : kObjectProps) {
        if (prop != 0xFFFFFFFFu && prop != p) continue;
        w.u32(h);
        w.u16(p);
        w.u16(prop_type(p));
        prop_value(d, o, *st, p, w);
        ++count;
    }
}

// ---- the responder ----------------------------------------------------------------------

std::vector<std::uint16_t> operations(const libusb_device& d) {
    std::vector<std::uint16_t> ops = {0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1007, 0x1008,
                                      0x1009, 0x1014, 0x1015, 0x9801, 0x9802, 0x9803};
    if (d.cfg.partial32) ops.push_back(0x101B);
    if (d.cfg.partial64) ops.push_back(0x95C1);
    if (d.cfg.proplist) ops.push_back(0x9805);
    return ops;
}

// The fields are read by position, so empty lists are written as well, as a count of 0.
Bytes device_info(const libusb_device& d) {
    Writer w;
    w.u16(100);
    w.u32(6);
    w.u16(100);
    w.str(d.cfg.extensions);
    w.u16(0);
    w.u16s(operations(d));
    w.u16s({});
    w.u16s({0xD402});
    w.u16s({});
    w.u16s({0x3000, 0x3001, 0x3801, 0x380B, 0x300D, 0xB982});
    w.str(d.cfg.manufacturer);
    w.str(d.cfg.model);
    w.str(d.cfg.version);
    w.str(d.cfg.serial);
    return w.b;
}

// Queues the data and response of one object read. Mutex held.
void read_object(libusb_device& d, std::uint16_t op, std::uint32_t tid, std::uint32_t h,
                 std::uint64_t offset, std::uint64_t length) {
    const Object* o = object_of(d, h);
    if (!o) { queue_response(d, 0x2009, tid); return; }
    const Object obj = *o;
    const std::string path = full_path(d, obj);
    ++d.reads;
    const std::uint32_t nth = ++d.reads_of[obj.rel];
    // With N = 2 the first two reads are served and the third unplugs the phone. Nothing is queued
    // for it, and the pending libusb_bulk_transfer() reports the missing device.
    if (const Fault* f = fault(d, "unplug_after_reads"); f && d.reads > f->a) {
        unplug(d, "after reads");
        return;
    }
    // The file is removed before it is opened, so this very read fails with 0x2009.
    if (nth == 1 && fault_for(d, "vanish_on_read", obj.rel)) {
        ::unlink(path.c_str());
        trace("vanished %s", obj.rel.c_str());
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        queue_response(d, 0x2009, tid);
        return;
    }
    auto size = static_cast<std::uint64_t>(st.st_size);
    // A phone that ends the file early: nothing past its first N bytes is
    // ever sent, whatever the listing said.
    if (const Fault* f = fault_for(d, "end_early", obj.rel)) size = std::min<std::uint64_t>(size, f->a);
    // Both ends are clamped to the file. With a size of 1000, offset 900 and length 512 give off =
    // 900 and n = 100; an offset past the end gives n = 0. Comparing length with size - off
    // instead of adding offset and length keeps the all-ones length from overflowing.
    const std::uint64_t off = std::min(offset, size);
    const std::uint64_t n = std::min(length, size - off);
    // A file counts as soon as a read reaching its end is queued, and only once however often it
    // is read. The number of these files triggers the faults that wait for N files.
    if (off + n == size && d.read_to_end.insert(obj.rel).second)
        trace("read to end %s (%zu files)", obj.rel.c_str(), d.read_to_end.size());
    InTransfer t;
    t.head = container(2, op, tid, {}, n);
    // The deleter closes the file however the transfer leaves the queue: sent in full, cancelled,
    // or dropped by an unplug.
    t.fd = std::shared_ptr<int>(new int(fd), [](int* p) { ::close(*p); delete p; });
    t.file_off = off;
    t.file_len = n;
    t.rel = obj.rel;
    d.in.push_back(std::move(t));
    // Partial reads report the number of bytes in the response, while the read of a whole object
    // has no parameters.
    if (op == 0x1009) queue_response(d, 0x2001, tid);
    else queue_response(d, 0x2001, tid, {static_cast<std::uint32_t>(n)});
    trace("read %s offset=%llu bytes=%llu", obj.rel.c_str(), static_cast<unsigned long long>(off),
          static_cast<unsigned long long>(n));
    if (nth == 1 && fault_for(d, "change_on_read", obj.rel)) {
        // The phone rewrites the file while it is being read: the data
        // queued above is already on its way, the file becomes another,
        // shorter one with a new date.
        std::string now;
        if (FILE* in = std::fopen(path.c_str(), "rb")) {
            char buf[65536];
            for (std::size_t k; (k = std::fread(buf, 1, sizeof buf, in)) > 0;) now.append(buf, k);
            std::fclose(in);
        }
        // Three fifths of the old length: 1000 bytes become 600. Inverting the bits below makes
        // every remaining byte differ from the one it replaces.
        now.resize(now.size() * 3 / 5);
        for (auto& c : now) c = static_cast<char>(~c);
        // This truncates and rewrites the same file that the queued transfer holds open. Bytes
        // fetched from then on come from the new content, and libusb_bulk_transfer() fills up with
        // zeros past its end.
        if (FILE* out = std::fopen(path.c_str(), "wb")) {
            std::fwrite(now.data(), 1, now.size(), out);
            std::fclose(out);
        }
        // The access time is left alone, and the modification time is set an hour past the old
        // one, so that the new date differs however quickly the test runs.
        struct timespec ts[2] = {{0, UTIME_OMIT}, {st.st_mtime + 3600, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
        trace("changed %s", obj.rel.c_str());
    }
}

void answer(libusb_device& d, std::uint16_t op, std::uint32_t tid, const std::vector<std::uint32_t>& p) {
    // Commands may carry fewer parameters than an operation looks at; those missing read as 0.
    auto param = [&](std::size_t i) { return i < p.size() ? p[i] : 0u; };
    trace("op %s 0x%04x tid=%u p1=0x%x p2=0x%x p3=0x%x", d.cfg.name.c_str(), op, tid, param(0),
          param(1), param(2));
    // Nothing is queued, so the command itself succeeds and the reads that follow time out until
    // another command arrives.
    if (const Fault* f = fault(d, "stall_op"); f && f->a == op) {
        d.stalled = true;
        trace("stalled 0x%04x", op);
        return;
    }
    // Every directive is examined, so several operations can fail independently. With a count of 2
    // the first two calls are refused and the third goes on to the normal answer. The count is
    // kept per operation and starts again on a replug.
    for (const auto& f : d.cfg.faults)
        if (f.key == "fail_op" && f.a == op) {
            const std::uint32_t times = f.path.empty() ? 0xFFFFFFFFu : number(f.path);
            if (d.failures_of[op] < times) {
                ++d.failures_of[op];
                queue_response(d, static_cast<std::uint16_t>(f.b), tid);
                return;
            }
        }
    for (const auto& f : d.cfg.faults)
        if (f.key == "fail_op_after_files" && f.b == op && d.read_to_end.size() >= f.a) {
            // Unlike for fail_op, a count of 0 here is the same as none given: the refusals do not
            // end.
            const std::uint32_t times = f.d ? f.d : 0xFFFFFFFFu;
            if (d.late_failures_of[op] < times) {
                ++d.late_failures_of[op];
                trace("refused 0x%04x after files", op);
                queue_response(d, static_cast<std::uint16_t>(f.c), tid);
                return;
            }
        }
    Writer w;
    // A case that ends in break gets the success response after the switch, behind any data it
    // queued. A case that sends its own response, or leaves it to read_object(), has to return, or
    // the host would receive two responses for one command.
    switch (op) {
        case 0x1001:
            queue_data(d, op, tid, device_info(d));
            break;
        case 0x1002: case 0x1003:
            break;
        case 0x1004: {
            std::vector<std::uint32_t> ids;
            for (std::size_t i = 0; i < d.cfg.storages.size(); ++i) ids.push_back(storage_id(i));
            w.u32s(ids);
            queue_data(d, op, tid, w.b);
            break;
        }
        case 0x1005: {
            const StorageConfig* s = storage_of(d, param(0));
            if (!s) { queue_response(d, 0x2008, tid); return; }
            // Zeroed first, so that a root which cannot be examined reports 0 for capacity and
            // free space unless the description gives them.
            struct statvfs vfs {};
            ::statvfs(s->root.c_str(), &vfs);
            w.u16(s->removable ? 4 : 3);
            w.u16(2);
            w.u16(0);
            w.u64(s->capacity.value_or(static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize));
            w.u64(s->free.value_or(static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize));
            w.u32(0xFFFFFFFFu);
            w.str(s->description);
            w.str("");
            queue_data(d, op, tid, w.b);
            break;
        }
        // The third parameter chooses the scope: 0xFFFFFFFF asks for the top level of the
        // storages, 0 for everything at any depth, and any other value for the direct contents of
        // that folder. The first parameter limits the first two forms to one storage, or allows
        // all with 0xFFFFFFFF.
        case 0x1007: {
            std::vector<std::uint32_t> out;
            const std::uint32_t storage = param(0), parent = param(2);
            // The folder on disk whose listing this is, for fail_listing.
            std::string dir;
            // `dir` stays empty when the listing covers no single folder, such as the top level of
            // all storages at once or a whole tree. The faults tied to a folder do not apply then.
            if (parent == 0xFFFFFFFFu) {
                if (const StorageConfig* s = storage_of(d, storage)) dir = s->root;
            } else if (const Object* o = object_of(d, parent)) {
                dir = full_path(d, *o);
            }
            // Once that many files were read to their end, no listing is
            // answered any more.
            if (const Fault* f = fault(d, "fail_listings_after_files"); f && d.read_to_end.size() >= f->a) {
                trace("refused listing after files %s", dir.c_str());
                queue_response(d, 0x2002, tid);
                return;
            }
            if (const Fault* f = dir.empty() ? nullptr : fault_for(d, "fail_listing", dir)) {
                // TIMES = 0 refuses for good. Refusals are counted per folder, apart from the
                // answered listings in listings_of.
                const std::uint32_t times = f->a ? f->a : 0xFFFFFFFFu;
                if (d.refusals_of[dir] < times) {
                    ++d.refusals_of[dir];
                    trace("refused listing %s", dir.c_str());
                    queue_response(d, 0x2002, tid);
                    return;
                }
            }
            for (std::size_t i = 0; i < d.cfg.storages.size(); ++i) {
                const std::uint32_t sid = storage_id(i);
                if (storage != 0xFFFFFFFFu && storage != sid) continue;
                if (parent == 0xFFFFFFFFu) {
                    auto c = children(d, sid, "");
                    out.insert(out.end(), c.begin(), c.end());
                } else if (parent == 0) {
                    all_below(d, sid, "", out);
                }
            }
            if (parent != 0 && parent != 0xFFFFFFFFu) {
                const Object* o = object_of(d, parent);
                if (!o || !stat_of(d, *o)) { queue_response(d, 0x201A, tid); return; }
                // Copied because children() may add objects, which would leave `o` pointing at
                // freed memory.
                const Object obj = *o;
                out = children(d, obj.storage, obj.rel);
            }
            // A phone free to answer the same children in another order, or
            // to name one twice, and one that leaves a child out.
            if (!dir.empty()) {
                // Only listings that get this far are counted; refused ones returned earlier. The
                // changes apply in the order reverse, repeat, drop, so the entry repeated or
                // dropped is the one at that end after reversing.
                const std::uint32_t nth = ++d.listings_of[dir];
                if (fault_for(d, "reorder_listing", dir) && nth % 2 == 0) {
                    std::reverse(out.begin(), out.end());
                    trace("reordered listing %s", dir.c_str());
                }
                // Listings N, N+2, N+4 and so on.
                auto every_second_from = [nth](const Fault* f) { return f && nth >= f->a && (nth - f->a) % 2 == 0; };
                if (const Fault* f = fault_for(d, "repeat_in_listing", dir); every_second_from(f) && !out.empty()) {
                    out.push_back(out.front());
                    trace("repeated in listing %s", dir.c_str());
                }
                if (const Fault* f = fault_for(d, "drop_from_listing", dir); every_second_from(f) && !out.empty()) {
                    out.pop_back();
                    trace("dropped from listing %s", dir.c_str());
                }
            }
            w.u32s(out);
            queue_data(d, op, tid, w.b);
            break;
        }
        case 0x1008: {
            const Object* o = object_of(d, param(0));
            auto st = o ? stat_of(d, *o) : std::nullopt;
            if (!st) { queue_response(d, 0x2009, tid); return; }
            const Object obj = *o;
            const bool dir = S_ISDIR(st->st_mode);
            const auto size = listed_size_of(d, obj, *st);
            w.u32(obj.storage);
            w.u16(format_of(obj.rel, dir));
            w.u16(0);
            // The field has 32 bits, so larger sizes are written as 0xFFFFFFFF. Property 0xDC04
            // carries the full 64-bit size.
            w.u32(size >= 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(size));
            w.u16(0);
            for (int i = 0; i < 6; ++i) w.u32(0);
            w.u32(parent_of(d, obj));
            w.u16(dir ? 1 : 0);
            w.u32(0);
            w.u32(0);
            w.str(base_name(obj.rel));
            w.str(date_text(st->st_mtime));
            w.str(date_text(st->st_mtime));
            w.str("");
            queue_data(d, op, tid, w.b);
            break;
        }
        case 0x1009:
            read_object(d, op, tid, param(0), 0, ~0ull);
            return;
        case 0x101B:
            // A length of 0xFFFFFFFF is taken as "up to the end", which also covers files larger
            // than 4 GiB.
            read_object(d, op, tid, param(0), param(1), param(2) == 0xFFFFFFFFu ? ~0ull : param(2));
            return;
        case 0x95C1:
            // The offset comes in two halves, the low one first: 0x10 and 1 give 0x100000010.
            read_object(d, op, tid, param(0), (static_cast<std::uint64_t>(param(2)) << 32) | param(1),
                        param(3));
            return;
        case 0x1014:
            if (param(0) != 0xD402) { queue_response(d, 0x200A, tid); return; }
            w.u16(0xD402);
            w.u16(0xFFFF);
            w.u8(0);
            w.str(d.cfg.friendly);
            w.str(d.cfg.friendly);
            w.u8(0);
            queue_data(d, op, tid, w.b);
            break;
        case 0x1015:
            if (param(0) != 0xD402) { queue_response(d, 0x200A, tid); return; }
            w.str(d.cfg.friendly);
            queue_data(d, op, tid, w.b);
            break;
        case 0x9801:
            w.u16s(kObjectProps);
            queue_data(d, op, tid, w.b);
            break;
        case 0x9802: {
            const auto p0 = static_cast<std::uint16_t>(param(0));
            if (std::find(kObjectProps.begin(), kObjectProps.end(), p0) == kObjectProps.end()) {
                queue_response(d, 0xA801, tid);
                return;
            }
            w.u16(p0);
            const std::uint16_t t = prop_type(p0);
            w.u16(t);
            w.u8(0);
            // The default value must have the width of the type announced just before it, or the
            // fields behind it shift. For a string, the single 0 is an empty one.
            if (t == 0x0004) w.u16(0);
            else if (t == 0x0006) w.u32(0);
            else if (t == 0x0008) w.u64(0);
            else w.u8(0);
            w.u32(0);
            w.u8(0);
            queue_data(d, op, tid, w.b);
            break;
        }
        case 0x9803: {
            const Object* o = object_of(d, param(0));
            auto st = o ? stat_of(d, *o) : std::nullopt;
            if (!st) { queue_response(d, 0x2009, tid); return; }
            const auto p1 = static_cast<std::uint16_t>(param(1));
            if (std::find(kObjectProps.begin(), kObjectProps.end(), p1) == kObjectProps.end()) {
                queue_response(d, 0xA80A, tid);
                return;
            }
            const Object obj = *o;
            prop_value(d, obj, *st, p1, w);
            queue_data(d, op, tid, w.b);
            break;
        }
        case 0x9805: {
            const std::uint32_t h = param(0), prop = param(2), depth = param(4);
            // The number of elements goes first but is known only at the end, so they are
            // collected separately and appended after the count.
            Writer items;
            std::uint32_t count = 0;
            if (h == 0xFFFFFFFFu || h == 0) {
                // Only two forms are served: all objects of the phone, with a depth of 0xFFFFFFFF,
                // or a single object with depth 0. Other combinations are refused with 0xA808.
                if (depth != 0xFFFFFFFFu) { queue_response(d, 0xA808, tid); return; }
                std::vector<std::uint32_t> all;
                for (std::size_t i = 0; i < d.cfg.storages.size(); ++i) all_below(d, storage_id(i), "", all);
                for (auto x : all) {
                    // Copied because writing the parent property can add objects while the loop
                    // runs.
                    const Object obj = d.objects[x - 1];
                    prop_list_of(d, x, obj, prop, items, count);
                }
            } else {
                const Object* o = object_of(d, h);
                if (!o || !stat_of(d, *o)) { queue_response(d, 0x2009, tid); return; }
                if (depth != 0) { queue_response(d, 0xA808, tid); return; }
                const Object obj = *o;
                prop_list_of(d, h, obj, prop, items, count);
            }
            w.u32(count);
            w.b.insert(w.b.end(), items.b.begin(), items.b.end());
            queue_data(d, op, tid, w.b);
            break;
        }
        default:
            queue_response(d, 0x2005, tid);
            return;
    }
    queue_response(d, 0x2001, tid);
}

// Counts one bulk transfer and unplugs when a fault says so. Mutex held.
bool count_transfer(libusb_device& d) {
    // With N = 3, three transfers pass and the fourth unplugs the phone. Commands, reads and
    // zero-length packets all count; waiting on the interrupt endpoint does not.
    ++d.transfers;
    if (const Fault* f = fault(d, "unplug_after_transfers"); f && d.transfers > f->a)
        unplug(d, "after transfers");
    return d.plugged;
}

}  // namespace

// ---- the exported functions ---------------------------------------------------------------

KV_EXPORT int kvemu_present() {
    return 1;
}

std::vector<kvemu::UdevView> kvemu::udev_devices() {
    // Uses the same devices and the same reload as the libusb side, so both views agree on which
    // phones are attached.
    std::lock_guard g(emu().mutex);
    reload();
    std::vector<kvemu::UdevView> out;
    char buf[64];
    for (auto* d : emu().devices) {
        if (!d->plugged) continue;
        kvemu::UdevView v;
        // Bus 1 and port 4 give "1-4", the form the kernel uses for USB devices.
        v.sysname = std::to_string(d->cfg.bus) + "-" + d->cfg.port;
        v.syspath = d->cfg.syspath.empty() ? "/sys/devices/kv-emulator/usb" + v.sysname : d->cfg.syspath;
        std::snprintf(buf, sizeof buf, "%04x", d->cfg.vid);
        v.properties["ID_VENDOR_ID"] = v.sysattrs["idVendor"] = buf;
        std::snprintf(buf, sizeof buf, "%04x", d->cfg.pid);
        v.properties["ID_MODEL_ID"] = v.sysattrs["idProduct"] = buf;
        // The properties pad the numbers to three digits, "001", while the attributes below hold
        // them plain, "1".
        std::snprintf(buf, sizeof buf, "%03u", d->cfg.bus);
        v.properties["BUSNUM"] = buf;
        v.sysattrs["busnum"] = std::to_string(d->cfg.bus);
        std::snprintf(buf, sizeof buf, "%03u", d->cfg.address);
        v.properties["DEVNUM"] = buf;
        v.sysattrs["devnum"] = std::to_string(d->cfg.address);
        if (!d->cfg.serial.empty()) v.properties["ID_SERIAL_SHORT"] = d->cfg.serial;
        // udev's encoding: blanks and other unsafe bytes as \xHH, valid
        // UTF-8 kept as it is.
        std::string enc, plain;
        // Builds both spellings of the model: "Pixel 7" becomes Pixel\x207 in the encoded one and
        // Pixel_7 in the plain one.
        for (char c : d->cfg.model) {
            const auto u = static_cast<unsigned char>(c);
            if (u == ' ' || u == '\\' || u == '"' || u == '\'' || u < 0x20) {
                std::snprintf(buf, sizeof buf, "\\x%02x", u);
                enc += buf;
            } else {
                enc += c;
            }
            plain += u == ' ' ? '_' : c;
        }
        if (!enc.empty()) {
            v.properties["ID_MODEL_ENC"] = enc;
            v.properties["ID_MODEL"] = plain;
        }
        v.properties["ID_MTP_DEVICE"] = "1";
        v.properties["DEVTYPE"] = "usb_device";
        v.properties["SUBSYSTEM"] = "usb";
        out.push_back(std::move(v));
    }
    return out;
}

KV_EXPORT int libusb_init(libusb_context** ctx) {
    // Every caller shares this one context; the devices hang on the emulator and not on a context.
    static libusb_context the_context;
    std::lock_guard g(emu().mutex);
    reload();
    if (ctx) *ctx = &the_context;
    return 0;
}

KV_EXPORT int libusb_set_option(libusb_context*, enum libusb_option, ...) {
    return 0;
}

KV_EXPORT ssize_t libusb_get_device_list(libusb_context*, libusb_device*** list) {
    std::lock_guard g(emu().mutex);
    reload();
    std::vector<libusb_device*> plugged;
    for (auto* d : emu().devices)
        if (d->plugged) plugged.push_back(d);
    // One element more than needed: calloc zeroes it, and that gives the null pointer which ends a
    // libusb device list. The memory goes back through libusb_free_device_list().
    auto** out = static_cast<libusb_device**>(std::calloc(plugged.size() + 1, sizeof(libusb_device*)));
    if (!out) return LIBUSB_ERROR_NO_MEM;
    for (std::size_t i = 0; i < plugged.size(); ++i) out[i] = plugged[i];
    *list = out;
    trace("list %zu", plugged.size());
    return static_cast<ssize_t>(plugged.size());
}

// Only the array is freed. Devices are not reference counted here, so the request to unreference
// them has nothing to act on.
KV_EXPORT void libusb_free_device_list(libusb_device** list, int) {
    std::free(list);
}

KV_EXPORT int libusb_get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc) {
    std::lock_guard g(emu().mutex);
    *desc = {};
    desc->bLength = 18;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->bcdUSB = 0x0200;
    desc->bMaxPacketSize0 = 64;
    desc->idVendor = dev->cfg.vid;
    desc->idProduct = dev->cfg.pid;
    desc->bcdDevice = 0x0100;
    // These indexes select the strings in libusb_get_string_descriptor_ascii().
    desc->iManufacturer = 1;
    desc->iProduct = 2;
    desc->iSerialNumber = 3;
    desc->bNumConfigurations = 1;
    return 0;
}

KV_EXPORT uint8_t libusb_get_bus_number(libusb_device* dev) {
    std::lock_guard g(emu().mutex);
    return dev->cfg.bus;
}

KV_EXPORT uint8_t libusb_get_device_address(libusb_device* dev) {
    std::lock_guard g(emu().mutex);
    return dev->cfg.address;
}

KV_EXPORT int libusb_get_config_descriptor(libusb_device* dev, uint8_t index,
                                           libusb_config_descriptor** config) {
    if (index != 0) return LIBUSB_ERROR_NOT_FOUND;
    *config = &dev->config;
    return 0;
}

KV_EXPORT int libusb_get_active_config_descriptor(libusb_device* dev, libusb_config_descriptor** config) {
    *config = &dev->config;
    return 0;
}

// The trees belong to their devices, which live as long as the process.
KV_EXPORT void libusb_free_config_descriptor(libusb_config_descriptor*) {}

KV_EXPORT int libusb_open(libusb_device* dev, libusb_device_handle** handle) {
    std::lock_guard g(emu().mutex);
    // A pointer from an earlier list stays valid after an unplug, but the phone behind it can no
    // longer be opened.
    if (!dev->plugged) return LIBUSB_ERROR_NO_DEVICE;
    *handle = new libusb_device_handle{dev};
    trace("open %s", dev->cfg.name.c_str());
    return 0;
}

KV_EXPORT void libusb_close(libusb_device_handle* handle) {
    std::lock_guard g(emu().mutex);
    trace("close %s", handle->dev->cfg.name.c_str());
    delete handle;
}

KV_EXPORT libusb_device* libusb_get_device(libusb_device_handle* handle) {
    return handle->dev;
}

KV_EXPORT int libusb_get_string_descriptor_ascii(libusb_device_handle* handle, uint8_t index,
                                                 unsigned char* data, int length) {
    std::lock_guard g(emu().mutex);
    libusb_device* d = handle->dev;
    if (!d->plugged) return LIBUSB_ERROR_NO_DEVICE;
    std::string s;
    switch (index) {
        case 1: s = d->cfg.manufacturer; break;
        case 2: s = d->cfg.model; break;
        case 3: s = d->cfg.serial; break;
        case 4: s = "MTP"; break;
        default: return LIBUSB_ERROR_INVALID_PARAM;
    }
    // Replaced byte by byte, so a character of two bytes in UTF-8 turns into two question marks.
    for (char& c : s)
        if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    if (length <= 0) return LIBUSB_ERROR_INVALID_PARAM;
    // Leaves room for the NUL, which the returned length does not include: with length 5, "Pixel
    // 7" gives "Pixe" and 4.
    const int n = std::min(static_cast<int>(s.size()), length - 1);
    std::memcpy(data, s.data(), static_cast<std::size_t>(n));
    data[n] = 0;
    return n;
}

KV_EXPORT int libusb_kernel_driver_active(libusb_device_handle*, int) {
    return 0;
}

KV_EXPORT int libusb_detach_kernel_driver(libusb_device_handle*, int) {
    return 0;
}

KV_EXPORT int libusb_set_configuration(libusb_device_handle*, int) {
    return 0;
}

KV_EXPORT int libusb_claim_interface(libusb_device_handle* handle, int) {
    std::lock_guard g(emu().mutex);
    libusb_device* d = handle->dev;
    if (!d->plugged) return LIBUSB_ERROR_NO_DEVICE;
    // Stands for an interface that another program holds: opening works, claiming is refused.
    if (fault(*d, "busy")) {
        trace("claim %s busy", d->cfg.name.c_str());
        return LIBUSB_ERROR_BUSY;
    }
    d->claimed = true;
    trace("claim %s", d->cfg.name.c_str());
    return 0;
}

KV_EXPORT int libusb_release_interface(libusb_device_handle* handle, int) {
    std::lock_guard g(emu().mutex);
    handle->dev->claimed = false;
    trace("release %s", handle->dev->cfg.name.c_str());
    return handle->dev->plugged ? 0 : LIBUSB_ERROR_NO_DEVICE;
}

KV_EXPORT int libusb_clear_halt(libusb_device_handle* handle, unsigned char) {
    std::lock_guard g(emu().mutex);
    return handle->dev->plugged ? 0 : LIBUSB_ERROR_NO_DEVICE;
}

KV_EXPORT int libusb_reset_device(libusb_device_handle* handle) {
    std::lock_guard g(emu().mutex);
    libusb_device* d = handle->dev;
    trace("reset %s", d->cfg.name.c_str());
    if (!d->plugged) return LIBUSB_ERROR_NO_DEVICE;
    // Only the pipe is emptied. Fault counters and object handles go on, so a reset is not a
    // replug.
    drop_unsent(*d);
    d->zlp_pending = false;
    d->stalled = false;
    return 0;
}

KV_EXPORT int libusb_control_transfer(libusb_device_handle* handle, uint8_t type, uint8_t request,
                                      uint16_t value, uint16_t index, unsigned char* data,
                                      uint16_t length, unsigned int) {
    std::lock_guard g(emu().mutex);
    libusb_device* d = handle->dev;
    if (!d->plugged) return LIBUSB_ERROR_NO_DEVICE;
    // An all-zero status says that the endpoint is not halted.
    if (type == 0x82 && request == LIBUSB_REQUEST_GET_STATUS) {
        const int n = std::min<int>(2, length);
        std::memset(data, 0, static_cast<std::size_t>(n));
        return n;
    }
    if (type == 0xA1 && request == 0x67 && length >= 4) {
        const unsigned char status[4] = {4, 0, 0x01, 0x20};
        std::memcpy(data, status, 4);
        return 4;
    }
    if (type == 0x21 && request == 0x64) {
        // The transaction's data and response are dropped, as phones do.
        trace("cancel request %s", d->cfg.name.c_str());
        // The response is dropped along with the data, so a read after the cancel finds an empty
        // pipe and times out.
        drop_unsent(*d);
        d->zlp_pending = false;
        return length;
    }
    (void)value;
    (void)index;
    // No Microsoft OS descriptor: the interface string says "MTP".
    return LIBUSB_ERROR_PIPE;
}

KV_EXPORT int libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint,
                                   unsigned char* data, int length, int* transferred,
                                   unsigned int timeout) {
    if (transferred) *transferred = 0;
    Emulator& e = emu();
    std::unique_lock lock(e.mutex);
    // Checked on every transfer, so a test can unplug or change a phone in the middle of a session
    // just by rewriting the description.
    reload();
    libusb_device* d = handle->dev;
    if (!d->plugged) return LIBUSB_ERROR_NO_DEVICE;
    // Waits the way an idle endpoint would, but no longer than the cap: a timeout of 20000 ms with
    // a cap of 200 takes 200 ms, and 0, which means no limit in libusb, takes the cap. The mutex
    // is released meanwhile so that other threads can go on, and the phone may be gone afterwards.
    auto time_out = [&]() {
        const std::uint32_t cap = e.config.timeout_cap_ms;
        const unsigned int wait = timeout == 0 ? cap : std::min<unsigned int>(timeout, cap);
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        lock.lock();
        return d->plugged ? LIBUSB_ERROR_TIMEOUT : LIBUSB_ERROR_NO_DEVICE;
    };
    if (endpoint == 0x82) return time_out();  // no events are ever sent
    if (!count_transfer(*d)) return LIBUSB_ERROR_NO_DEVICE;
    // Fires once per plug-in: the first transfer after N good ones fails, and later ones work
    // again on an empty pipe.
    if (const Fault* f = fault(*d, "usb_error_after_transfers");
        f && !d->usb_error_sent && d->transfers > f->a) {
        // One garbled transfer of a phone that stays attached: what is in
        // the pipe is lost with it.
        d->usb_error_sent = true;
        d->in.clear();
        d->zlp_pending = false;
        trace("usb error %s", d->cfg.name.c_str());
        return LIBUSB_ERROR_IO;
    }
    if (endpoint == 0x01) {
        if (length == 0) return 0;
        // Shorter than the container header, so there is no complete command to read.
        if (length < 12) return LIBUSB_ERROR_IO;
        auto u32 = [&](int at) {
            return static_cast<std::uint32_t>(data[at]) | static_cast<std::uint32_t>(data[at + 1]) << 8 |
                   static_cast<std::uint32_t>(data[at + 2]) << 16 | static_cast<std::uint32_t>(data[at + 3]) << 24;
        };
        const std::uint16_t type = static_cast<std::uint16_t>(data[4] | data[5] << 8);
        const std::uint16_t code = static_cast<std::uint16_t>(data[6] | data[7] << 8);
        const std::uint32_t tid = u32(8);
        if (type != 1) return LIBUSB_ERROR_IO;  // no operation used here sends data
        std::vector<std::uint32_t> params;
        // At most five parameters, and only whole ones: a command of 24 bytes carries (24 - 12) /
        // 4 = 3.
        for (int at = 12; at + 4 <= length && params.size() < 5; at += 4) params.push_back(u32(at));
        // A new command drops what an earlier one left unread.
        drop_unsent(*d);
        d->zlp_pending = false;
        d->stalled = false;
        answer(*d, code, tid, params);
        *transferred = length;
        // The answer is already queued; the write that brought the command is what takes longer.
        // The mutex is released during the sleep, so the phone's state is checked again
        // afterwards.
        if (d->delay_ms) {
            const auto ms = d->delay_ms;
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            lock.lock();
        }
        return d->plugged ? 0 : LIBUSB_ERROR_NO_DEVICE;
    }
    if (endpoint != 0x81) return LIBUSB_ERROR_INVALID_PARAM;
    // Comes before the queue is looked at, so the empty packet ends the data phase before the
    // response behind it is delivered.
    if (d->zlp_pending) {
        d->zlp_pending = false;
        return 0;
    }
    if (length == 0) return 0;
    if (d->in.empty()) return time_out();
    if (const Fault* f = fault_for(*d, "hold_read", d->in.front().rel);
        f && !d->in.front().rel.empty() && ::access(f->flag.c_str(), F_OK) == 0) {
        // A phone that sends this object very slowly: each transfer of its
        // content waits for the flag to go, never as long as libmtp waits
        // for an answer, and is then answered in full (a short transfer
        // would end the data phase for libmtp).
        if (!d->in.front().held) {
            d->in.front().held = true;
            trace("held %s", d->in.front().rel.c_str());
        }
        const std::string flag = f->flag;  // the description may be read again meanwhile
        // Half of the caller's timeout and at most one second: a timeout of 600 ms holds each
        // transfer for up to 300 ms.
        const unsigned int most = timeout == 0 ? 1000u : std::min(timeout / 2, 1000u);
        lock.unlock();
        for (unsigned int waited = 0; waited < most && ::access(flag.c_str(), F_OK) == 0; waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        lock.lock();
        // A cancel request or a re-plug may have emptied the pipe meanwhile.
        if (!d->plugged) return LIBUSB_ERROR_NO_DEVICE;
        if (d->in.empty()) return time_out();
    }
    // Taken only now, because during the wait above another thread may have replaced the entry at
    // the front.
    InTransfer& t = d->in.front();
    const std::uint64_t remaining = t.size() - t.pos;
    const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(length), remaining);
    std::uint64_t done = 0;
    // A single read may span the header and the file. With a 12-byte head and a length of 512, the
    // first call copies 12 bytes and then 500 from the file, and the second goes on at file offset
    // 500. The loop also makes up for a pread that returns less than asked.
    while (done < n) {
        const std::uint64_t at = t.pos + done;
        if (at < t.head.size()) {
            const std::uint64_t k = std::min<std::uint64_t>(n - done, t.head.size() - at);
            std::memcpy(data + done, t.head.data() + at, k);
            done += k;
        } else {
            const ssize_t r = ::pread(*t.fd, data + done, n - done,
                                      static_cast<off_t>(t.file_off + at - t.head.size()));
            if (r <= 0) {
                // The file shrank under the read: the rest is zeros, as a
                // phone would send whatever its buffer held.
                std::memset(data + done, 0, n - done);
                done = n;
            } else {
                done += static_cast<std::uint64_t>(r);
            }
        }
    }
    t.pos += n;
    // A transfer ends with a short packet. A 500-byte file makes a container of 512: read with
    // length 512 it fills the buffer, so an empty packet must follow, while with length 1024 the
    // result is already short. Both values are worked out here because pop_front() below destroys
    // `t`.
    const bool exact = n == static_cast<std::uint64_t>(length);
    const bool multiple = t.size() % kPacket == 0;
    if (t.pos == t.size()) {
        d->in.pop_front();
        if (exact && multiple) d->zlp_pending = true;
    }
    *transferred = static_cast<int>(n);
    return 0;
}

KV_EXPORT libusb_transfer* libusb_alloc_transfer(int iso_packets) {
    // The struct ends in a variable array of packet descriptors, hence one allocation for both. A
    // negative count is treated as none.
    const std::size_t size = sizeof(libusb_transfer) +
                             sizeof(libusb_iso_packet_descriptor) * static_cast<std::size_t>(std::max(iso_packets, 0));
    return static_cast<libusb_transfer*>(std::calloc(1, size));
}

KV_EXPORT int libusb_submit_transfer(libusb_transfer*) {
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

KV_EXPORT int libusb_handle_events_timeout_completed(libusb_context*, struct timeval* tv, int*) {
    // There are never events to handle, as no transfer can be submitted. Sleeping up to 50 ms
    // keeps a caller that polls in a loop from using the processor fully, while still returning
    // soon.
    if (tv) std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long>(tv->tv_sec * 1000 + tv->tv_usec / 1000, 50)));
    return 0;
}
