// A stand-in for libimobiledevice: the functions the Apple backend looks up,
// with the Debian headers' signatures, serving a scripted scenario of devices
// and camera-roll files (see fake_imobile_control.h). Built as a shared
// library under another soname, so that loading it never hides the real
// library from a later lookup by soname in the same process.
//
// Every allocation it hands out is a real heap block released by the matching
// *_free call, so LeakSanitizer reports whatever the caller forgets; counters
// show the same per handle kind. Thread-safe: one lock over all state.
#include <libimobiledevice/afc.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <plist/plist.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mock/imobile/fake_imobile_control.h"

namespace {

using nlohmann::json;

// One scripted file. The optional texts become key/value pairs in the file info answer, and an
// empty optional leaves its key out, so a test can present incomplete metadata.
struct FakeFile {
    std::string path;
    std::string content;
    std::optional<std::string> size_text;  // none: no "st_size" key
    std::optional<std::string> mtime;
    std::optional<std::string> ifmt = std::string("S_IFREG");
    int info_rc = 0;
    // Makes the info call report success while handing out no list.
    bool info_null = false;
    int open_rc = 0;
    // Byte offset from which reads fail with read_fail_rc; bytes before it are still served.
    std::optional<std::uint64_t> read_fail_after;
    int read_fail_rc = AFC_E_IO_ERROR;
};

// One scripted device. Each *_rc field is the code its library call returns, with 0 meaning
// success. The *_on_error flags make a failing client call hand out a client all the same, which
// the caller then has to free.
struct FakeDevice {
    std::string udid;
    int conn_type = CONNECTION_USBMUXD;
    int new_rc = 0;
    int handshake_rc = 0;
    bool handshake_client_on_error = false;
    int client_rc = 0;
    bool client_on_error = false;
    std::optional<std::string> name = std::string("iPhone");
    int name_rc = 0;
    int disk_usage_rc = 0;
    bool disk_usage_null = false;
    json disk_usage = json::object();
    int start_service_rc = 0;
    int afc_client_rc = 0;
    // Return codes of directory reads, by exact folder path.
    std::map<std::string, int> read_dir_rc;
    // Folders that exist without needing a file below them, such as an empty camera folder.
    std::vector<std::string> dirs;
    std::vector<FakeFile> files;
};

struct Scenario {
    int list_rc = 0;
    bool list_null = false;
    int list_free_rc = 0;
    // An empty optional is a NULL position in the device list handed to the caller, still included
    // in its count.
    std::vector<std::optional<FakeDevice>> devices;
};

// Everything the exported functions share. The scenario is replaced as a whole, so pointers into
// it are used only while the mutex is held.
struct State {
    std::mutex mutex;
    Scenario scenario;
    std::map<std::string, long long> counters;
    std::vector<std::string> calls;
    std::string last_error;
    // Backing store for the text returned by kvfake_call_log, which hands out a plain pointer.
    std::string log_text;
    kvfake_hook_fn hook = nullptr;
    void* hook_ctx = nullptr;
    // Starts at 1 because afc_file_open sets the handle to 0 when it fails. A new scenario does
    // not reset it, so old handle numbers are not given out again.
    std::uint64_t next_file_handle = 1;
    unsigned long long info_calls = 0;
};

// Destroyed when the library is unloaded, so that nothing of the fake's own
// outlives it (LeakSanitizer would otherwise report it once the library and
// its globals are gone).
State& state() {
    static State s;
    return s;
}

// Counts and logs one library call; the caller must hold the lock. The functions call it before
// checking their arguments, so rejected calls are counted too. A call with an argument is logged
// as "idevice_new A", one without as the bare name.
void note(State& s, const char* fn, const std::string& arg = {}) {
    ++s.counters[std::string("call.") + fn];
    s.calls.push_back(arg.empty() ? std::string(fn) : std::string(fn) + " " + arg);
}
// Called only once a handle has really been given out, and released() only once one has really
// been freed, so that the difference of the two counters is the number still open.
void opened(State& s, const char* kind) {
    ++s.counters[std::string(kind) + ".opened"];
}
void released(State& s, const char* kind) {
    ++s.counters[std::string(kind) + ".released"];
}

// The result points into the scenario and is valid only under the lock. Empty list positions are
// passed over.
const FakeDevice* find_device(const Scenario& sc, const std::string& udid) {
    for (const auto& d : sc.devices)
        if (d && d->udid == udid) return &*d;
    return nullptr;
}

// Uses malloc because the copies are released with free(), in this library or, for device names,
// by the caller.
char* dup(const std::string& s) {
    char* p = static_cast<char*>(malloc(s.size() + 1));
    memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// ---- scenario parsing ----

std::optional<std::string> text_or_number(const json& v) {
    // JSON null means "leave this value out". Text is taken without its quotes and other values as
    // their JSON form, so 1000 and "1000" both give 1000, while "abc" allows a value that is no
    // number.
    if (v.is_null()) return std::nullopt;
    if (v.is_string()) return v.get<std::string>();
    return v.dump();
}

// Only "path" is required; at() throws without it, which makes the whole scenario fail to load.
FakeFile parse_file(const json& j) {
    FakeFile f;
    f.path = j.at("path").get<std::string>();
    if (j.contains("content")) f.content = j["content"].get<std::string>();
    // Generated content replaces "content" when both are given.
    if (j.contains("fill")) f.content = fake_fill_content(f.path, j["fill"].get<std::size_t>());
    // The reported size follows the content unless overridden, and later keys win. With 10 bytes
    // of content and "size": 99 the info says 99 while reads still deliver 10; "size": null drops
    // the key altogether.
    f.size_text = std::to_string(f.content.size());
    if (j.contains("size")) f.size_text = text_or_number(j["size"]);
    if (j.contains("size_text")) f.size_text = j["size_text"].get<std::string>();
    if (j.contains("mtime")) f.mtime = text_or_number(j["mtime"]);
    if (j.contains("ifmt")) f.ifmt = text_or_number(j["ifmt"]);
    f.info_rc = j.value("info_rc", 0);
    f.info_null = j.value("info_null", false);
    f.open_rc = j.value("open_rc", 0);
    if (j.contains("read_fail_after"))
        f.read_fail_after = j["read_fail_after"].get<std::uint64_t>();
    f.read_fail_rc = j.value("read_fail_rc", static_cast<int>(AFC_E_IO_ERROR));
    return f;
}

// Requires only "udid"; other keys fall back to a device that answers every call with success and
// has an empty camera roll.
FakeDevice parse_device(const json& j) {
    FakeDevice d;
    d.udid = j.at("udid").get<std::string>();
    d.conn_type = j.value("conn_type", 1);
    d.new_rc = j.value("new_rc", 0);
    d.handshake_rc = j.value("handshake_rc", 0);
    d.handshake_client_on_error = j.value("handshake_client_on_error", false);
    d.client_rc = j.value("client_rc", 0);
    d.client_on_error = j.value("client_on_error", false);
    // A null name makes the name call succeed without delivering a name, whereas a missing key
    // keeps the default one.
    if (j.contains("name")) d.name = text_or_number(j["name"]);
    d.name_rc = j.value("name_rc", 0);
    d.disk_usage_rc = j.value("disk_usage_rc", 0);
    d.disk_usage_null = j.value("disk_usage_null", false);
    if (j.contains("disk_usage")) d.disk_usage = j["disk_usage"];
    d.start_service_rc = j.value("start_service_rc", 0);
    d.afc_client_rc = j.value("afc_client_rc", 0);
    if (j.contains("read_dir_rc"))
        for (auto& [k, v] : j["read_dir_rc"].items()) d.read_dir_rc[k] = v.get<int>();
    if (j.contains("dirs"))
        for (auto& v : j["dirs"]) d.dirs.push_back(v.get<std::string>());
    if (j.contains("files"))
        for (auto& v : j["files"]) d.files.push_back(parse_file(v));
    return d;
}

// ---- the AFC tree ----

// Every folder named by a file's path or by "dirs", and its children in order
// of first appearance.
std::vector<std::string> children_of(const FakeDevice& d, const std::string& dir, bool* exists) {
    // Folders are derived from path prefixes instead of being stored. For "/DCIM" and a file
    // "/DCIM/100X/a.jpg" the prefix is "/DCIM/", the rest "100X/a.jpg" and the child "100X". A
    // second file in 100X adds nothing, as names are listed once.
    std::vector<std::string> out;
    *exists = false;
    auto consider = [&](const std::string& path) {
        // The slash belongs to the prefix so that "/DCIM" does not match a path like
        // "/DCIM2/a.jpg".
        const std::string prefix = dir + "/";
        if (path.compare(0, prefix.size(), prefix) != 0) return;
        *exists = true;
        const std::string rest = path.substr(prefix.size());
        const std::string child = rest.substr(0, rest.find('/'));
        if (!child.empty() && std::find(out.begin(), out.end(), child) == out.end())
            out.push_back(child);
    };
    for (const auto& f : d.files) consider(f.path);
    for (const auto& p : d.dirs) {
        // A folder listed in "dirs" exists even with no children; its own path does not match the
        // prefix, so consider() alone would miss it.
        if (p == dir) *exists = true;
        consider(p);
    }
    return out;
}

// Matches the full path exactly. As with find_device, the pointer is good only while the lock is
// held.
const FakeFile* find_file(const FakeDevice& d, const std::string& path) {
    for (const auto& f : d.files)
        if (f.path == path) return &f;
    return nullptr;
}

}  // namespace

// The handles: the headers only declare these structures.
struct idevice_private {
    // Handles carry the udid instead of a pointer into the scenario. Each later call looks the
    // device up again, so a handle outlives a scenario change, and a device missing from the new
    // scenario makes calls on its old handles fail as if it had been unplugged.
    std::string udid;
};
struct lockdownd_client_private {
    std::string udid;
};
struct afc_client_private {
    std::string udid;
};

namespace {
// Read position of one open file. It names device and file by text for the same reason the handles
// do: the scenario may be replaced between two reads.
struct OpenFile {
    std::string udid;
    std::string path;
    std::uint64_t offset = 0;
};
// Guarded by the state mutex, which callers must hold. Setting a scenario does not empty it, so
// open files stay open across the change.
std::map<std::uint64_t, OpenFile>& open_files() {
    static std::map<std::uint64_t, OpenFile> m;
    return m;
}
}  // namespace

// ---- control ----

extern "C" __attribute__((visibility("default"))) int kvfake_set_scenario(const char* text) {
    State& s = state();
    // The text is parsed into a local scenario without the lock. If anything throws, the current
    // scenario, counters and log stay as they were and only the error text changes.
    Scenario sc;
    try {
        json j = json::parse(text);
        sc.list_rc = j.value("list_rc", 0);
        sc.list_null = j.value("list_null", false);
        sc.list_free_rc = j.value("list_free_rc", 0);
        if (j.contains("devices"))
            for (auto& d : j["devices"]) {
                if (d.is_null())
                    sc.devices.push_back(std::nullopt);
                else
                    sc.devices.push_back(parse_device(d));
            }
    } catch (const std::exception& e) {
        std::lock_guard g(s.mutex);
        s.last_error = e.what();
        return -1;
    }
    std::lock_guard g(s.mutex);
    s.scenario = std::move(sc);
    // Counting starts anew with each scenario. A handle opened before this point and closed after
    // it adds only to the released side, so tests that check the balance should close their
    // handles first.
    s.counters.clear();
    s.calls.clear();
    // Restarts the call number passed to the hook by afc_get_file_info at 0. The hook itself stays
    // installed.
    s.info_calls = 0;
    return 0;
}

extern "C" __attribute__((visibility("default"))) const char* kvfake_last_error() {
    return state().last_error.c_str();
}

extern "C" __attribute__((visibility("default"))) long long kvfake_counter(const char* name) {
    State& s = state();
    std::lock_guard g(s.mutex);
    auto it = s.counters.find(name);
    // A name that was never counted reads as 0 and is not added to the map.
    return it == s.counters.end() ? 0 : it->second;
}

extern "C" __attribute__((visibility("default"))) long long kvfake_open_handles() {
    State& s = state();
    std::lock_guard g(s.mutex);
    // Sums opened minus released over the remaining kinds: two devices opened, one freed and one
    // AFC client still open give 2 - 1 + 1 = 2.
    long long n = 0;
    for (const auto& [k, v] : s.counters) {
        // Names and plist values are released outside the fake (free,
        // plist_free); tests count those through the table.
        if (k.rfind("name.", 0) == 0 || k.rfind("plist.", 0) == 0) continue;
        // The length check comes first because the subtraction is unsigned and would wrap around
        // for a key shorter than the suffix.
        if (k.size() > 7 && k.compare(k.size() - 7, 7, ".opened") == 0) n += v;
        if (k.size() > 9 && k.compare(k.size() - 9, 9, ".released") == 0) n -= v;
    }
    return n;
}

extern "C" __attribute__((visibility("default"))) const char* kvfake_call_log() {
    State& s = state();
    std::lock_guard g(s.mutex);
    // The text is rebuilt on each call, which ends the life of the pointer returned by the
    // previous one. Callers copy it if they need it longer.
    s.log_text.clear();
    for (const auto& c : s.calls) s.log_text += c + "\n";
    return s.log_text.c_str();
}

extern "C" __attribute__((visibility("default"))) void kvfake_set_hook(kvfake_hook_fn hook,
                                                                       void* ctx) {
    State& s = state();
    // Hook and context are set under one lock, so a library call never pairs a new hook with an
    // old context. A null hook turns the callbacks off.
    std::lock_guard g(s.mutex);
    s.hook = hook;
    s.hook_ctx = ctx;
}

// ---- device list ----

#ifndef KVFAKE_WITHOUT_LIST_EXTENDED
idevice_error_t idevice_get_device_list_extended(idevice_info_t** devices, int* count) {
    // Defining KVFAKE_WITHOUT_LIST_EXTENDED leaves this function out of the library, so looking up
    // its name fails as it would in a library that lacks it.
    State& s = state();
    std::lock_guard g(s.mutex);
    note(s, "idevice_get_device_list_extended");
    *devices = nullptr;
    *count = 0;
    if (s.scenario.list_rc != 0) return static_cast<idevice_error_t>(s.scenario.list_rc);
    // Success with a null list and count 0. Nothing is counted as opened, since there is nothing
    // to free.
    if (s.scenario.list_null) return IDEVICE_E_SUCCESS;
    const auto& devs = s.scenario.devices;
    // Zeroed memory supplies both the NULL for empty positions and one NULL after the last entry.
    // Devices A, null, B give count 3 with a NULL at index 1. Without devices the list is still a
    // real block that has to be freed.
    auto* list = static_cast<idevice_info_t*>(calloc(devs.size() + 1, sizeof(idevice_info_t)));
    for (std::size_t i = 0; i < devs.size(); ++i) {
        if (!devs[i]) continue;  // an empty position inside the count
        auto* rec = static_cast<idevice_info_t>(calloc(1, sizeof(struct idevice_info)));
        rec->udid = dup(devs[i]->udid);
        rec->conn_type = static_cast<idevice_connection_type>(devs[i]->conn_type);
        list[i] = rec;
    }
    opened(s, "device_list");
    *devices = list;
    *count = static_cast<int>(devs.size());
    return IDEVICE_E_SUCCESS;
}
#endif

idevice_error_t idevice_device_list_extended_free(idevice_info_t* devices) {
    State& s = state();
    std::lock_guard g(s.mutex);
    note(s, "idevice_device_list_extended_free");
    if (!devices) return IDEVICE_E_INVALID_ARG;
    // The count is not passed: free up to the scenario's size (empty positions
    // are NULL inside it).
    for (std::size_t i = 0; i < s.scenario.devices.size(); ++i) {
        if (!devices[i]) continue;
        free(devices[i]->udid);
        free(devices[i]);
    }
    free(devices);
    released(s, "device_list");
    // The scripted code is returned after the memory is already gone, so an error here does not
    // mean the list must be freed again.
    return static_cast<idevice_error_t>(s.scenario.list_free_rc);
}

// Hands out a handle only on success; an unknown or null udid reports no device. The caller owns
// the handle and returns it through idevice_free.
idevice_error_t idevice_new(idevice_t* device, const char* udid) {
    State& s = state();
    std::lock_guard g(s.mutex);
    note(s, "idevice_new", udid ? udid : "(null)");
    *device = nullptr;
    const FakeDevice* d = udid ? find_device(s.scenario, udid) : nullptr;
    if (!d) return IDEVICE_E_NO_DEVICE;
    if (d->new_rc != 0) return static_cast<idevice_error_t>(d->new_rc);
    *device = new idevice_private{udid};
    opened(s, "device");
    return IDEVICE_E_SUCCESS;
}

idevice_error_t idevice_free(idevice_t device) {
    State& s = state();
    std::lock_guard g(s.mutex);
    note(s, "idevice_free");
    if (!device) return IDEVICE_E_INVALID_ARG;
    delete device;
    released(s, "device");
    return IDEVICE_E_SUCCESS;
}

// ---- lockdown ----

namespace {
// Shared body of both client constructors, which differ only in the logged name and the scenario
// fields they read. It takes the lock itself, so the wrappers must not hold it.
lockdownd_error_t new_client(idevice_t device, lockdownd_client_t* client, const char* label,
                             bool handshake) {
    State& s = state();
    std::lock_guard g(s.mutex);
    note(s, handshake ? "lockdownd_client_new_with_handshake" : "lockdownd_client_new",
         label ? label : "(null)");
    *client = nullptr;
    if (!device) return LOCKDOWN_E_INVALID_ARG;
    const FakeDevice* d = find_device(s.scenario, device->udid);
    if (!d) return LOCKDOWN_E_MUX_ERROR;
    const int rc = handshake ? d->handshake_rc : d->client_rc;
    const bool give_anyway = handshake ? d->handshake_client_on_error : d->client_on_error;
    // An error code and a client can come together. With handshake_rc set and
    // handshake_client_on_error true, the caller gets the error and a client that counts as open
    // until it is freed.
    if (rc == 0 || give_anyway) {
        *client = new lockdownd_client_private{d->udid};
        opened(s, "lockdown");
    }
    return static_cast<lockdownd_error_t>(rc);
}
}  // namespace

lockdownd_error_t lockdownd_client_new(idevice_t device, lockdownd_client_t* client,
                                       const char* label) {
    return new_client(device, client, label, false);
}

lockdownd_error_t lockdownd_client_new_with_handshake(idevice_t device, lockdownd_client_t* client,
                                                      const char* label) {
    return new_client(device, client, label, true);
}

// Three outcomes can be scripted: an error code, success with a name the caller must free, and
// success with the pointer left null.
lockdownd_error_t lockdownd_get_device_name(lockdownd_client_t client, char** device_name) {
    State& s = state();
    std::lock_guard g(s.mutex);
    note(s, "lockdownd_get_device_name");
    *device_name = nullptr;
    const FakeDevice* d = client ? find_device(s.scenario, client->udid) : nullptr;
    if (!d) return LOCKDOWN_E_INVALID_ARG;
    if (d->name_rc != 0) return static_cast<lockdownd_error_t>(d->name_rc);
    if (d->name) {
        *device_name = dup(*d->name);
        opened(s, "name");  // released by the caller's free(), which the fake cannot see
    }
    return LOCKDOWN_E_SUCCESS;
}

lockdownd_error_t lockdownd_get_value(lockdownd_client_t client, const char* domain,
                                      const char* key, plist_t* value) {
    State& s = state();
    std::lock_guard g(s.mutex);
    note(s, "lockdownd_get_value",
         std::string(domain ? domain : "(null)") + (key ? std::string(" ") + key : ""));
    *value = nullptr;
    const FakeDevice* d = client ? find_device(s.scenario, client->udid) : nullptr;
    if (!d) return LOCKDOWN_E_INVALID_ARG;
    // Only the disk usage domain as a whole is served; a null domain, another domain or a request
    // for a single key is refused.
    if (!domain || std::string(domain) != "com.apple.disk_usage" || key)
        return LOCKDOWN_E_UNKNOWN_ERROR;
    if (d->disk_usage_rc != 0) return static_cast<lockdownd_error_t>(d->disk_usage_rc);
    // Success without a value, so the caller has to check the pointer as well as the code.
    if (d->disk_usage_null) return LOCKDOWN_E_SUCCESS;
    plist_t dict = plist_new_dict();
    for (auto& [k, v] : d->disk_usage.items()) {
        // Non-negative integers become integer nodes. Other values become string nodes holding
        // their JSON text, so -5 arrives as the string "-5", which lets a test present a wrongly
        // typed entry.
        if (v.is_number_unsigned())
            plist_dict_set_item(dict, k.c_str(), plist_new_uint(v.get<std::uint64_t>()));
        else
            plist_dict_set_item(dict, k.c_str(), plist_new_string(v.dump().c_str()));
    }
    *value = dict;
    opened(s, "plist");  // released by the caller's plist_free, from libplist itself
    return LOCKDOWN_E_SUCCESS;
}

lockdownd_error_t lockdownd_client_free(lockdownd_client_t client) {
    State& s = state();
    std::lock_guard g(s.mutex);
    note(s, "lockdownd_client_free");
    if (!client) return LOCKDOWN_E_INVALID_ARG;
    delete client;
    released(s, "lockdown");
    return LOCKDOWN_E_SUCCESS;
}

// Only the AFC service exists here. The descriptor is a separate allocation with its own copy of
// the identifier, and the client remains the caller's to free.
lockdownd_error_t lockdownd_start_service(lockdownd_client_t client, const char* identifier,
                                          lockdownd_service_descriptor_t* service) {
    State& s = state();
    std::lock_guard g(s.mutex);
    note(s, "lockdownd_start_service", identifier ? identifier : "(null)");
    *service = nullptr;
    const FakeDevice* d = client ? find_device(s.scenario, client->udid) : nullptr;
    if (!d) return LOCKDOWN_E_INVALID_ARG;
    if (!identifier || std::string(identifier) != "com.apple.afc")
        return LOCKDOWN_E_INVALID_SERVICE;
    if (d->start_service_rc != 0) return static_cast<lockdownd_error_t>(d->start_service_rc);
    auto* desc = static_cast<lockdownd_service_descriptor_t>(
        calloc(1, sizeof(struct lockdownd_service_descriptor)));
    desc->port = 62078;
    desc->identifier = dup(identifier);
    *service = desc;
    opened(s, "service");
    return LOCKDOWN_E_SUCCESS;
}

// Frees the identifier first, since it can be reached only through the descriptor.
lockdownd_error_t lockdownd_service_descriptor_free(lockdownd_service_descriptor_t service) {
    State& s = state();
    std::lock_guard g(s.mutex);
    note(s, "lockdownd_service_descriptor_free");
    if (!service) return LOCKDOWN_E_INVALID_ARG;
    free(service->identifier);
    free(service);
    released(s, "service");
    return LOCKDOWN_E_SUCCESS;
}

// ---- AFC ----

afc_error_t afc_client_new(idevice_t device, lockdownd_service_descriptor_t service,
                           afc_client_t* client) {
    State& s = state();
    std::lock_guard g(s.mutex);
    note(s, "afc_client_new");
    *client = nullptr;
    // The descriptor only has to be present; it is neither read nor taken over, so the caller
    // still frees it.
    if (!device || !service) return AFC_E_INVALID_ARG;
    const FakeDevice* d = find_device(s.scenario, device->udid);
    if (!d) return AFC_E_MUX_ERROR;
    if (d->afc_client_rc != 0) return static_cast<afc_error_t>(d->afc_client_rc);
    *client = new afc_client_private{d->udid};
    opened(s, "afc");
    return AFC_E_SUCCESS;
}

afc_error_t afc_client_free(afc_client_t client) {
    State& s = state();
    std::lock_guard g(s.mutex);
    note(s, "afc_client_free");
    if (!client) return AFC_E_INVALID_ARG;
    delete client;
    released(s, "afc");
    return AFC_E_SUCCESS;
}

namespace {
// Builds the NULL-terminated string array used for both directory listings and file info. The
// extra zeroed slot is the terminator that afc_dictionary_free looks for.
char** make_list(const std::vector<std::string>& items) {
    auto** list = static_cast<char**>(calloc(items.size() + 1, sizeof(char*)));
    for (std::size_t i = 0; i < items.size(); ++i) list[i] = dup(items[i]);
    return list;
}
}  // namespace

afc_error_t afc_read_directory(afc_client_t client, const char* path,
                               char*** directory_information) {
    State& s = state();
    std::lock_guard g(s.mutex);
    note(s, "afc_read_directory", path ? path : "(null)");
    *directory_information = nullptr;
    const FakeDevice* d = client ? find_device(s.scenario, client->udid) : nullptr;
    if (!d || !path) return AFC_E_INVALID_ARG;
    // A scripted code is returned before the folder is looked up, so it also applies to folders
    // that don't exist. An entry of 0 gives success with a null list.
    if (auto it = d->read_dir_rc.find(path); it != d->read_dir_rc.end())
        return static_cast<afc_error_t>(it->second);
    bool exists = false;
    std::vector<std::string> names = children_of(*d, path, &exists);
    if (!exists) return AFC_E_OBJECT_NOT_FOUND;
    // The two dot entries come first, even for an empty folder, so the caller has to skip them
    // when it walks the tree.
    names.insert(names.begin(), {".", ".."});
    *directory_information = make_list(names);
    opened(s, "afc_list");
    return AFC_E_SUCCESS;
}

// Runs the hook before answering, with the 0-based number of this call. The lock is dropped for
// the hook and taken again afterwards, so the hook may use the control functions, and a scenario
// it sets is the one this call answers from.
afc_error_t afc_get_file_info(afc_client_t client, const char* path, char*** file_information) {
    kvfake_hook_fn hook;
    void* ctx;
    unsigned long long n;
    {
        State& s = state();
        std::lock_guard g(s.mutex);
        hook = s.hook;
        ctx = s.hook_ctx;
        n = s.info_calls++;
    }
    if (hook) hook(ctx, "afc_get_file_info", path ? path : "", n);
    State& s = state();
    std::lock_guard g(s.mutex);
    note(s, "afc_get_file_info", path ? path : "(null)");
    *file_information = nullptr;
    const FakeDevice* d = client ? find_device(s.scenario, client->udid) : nullptr;
    if (!d || !path) return AFC_E_INVALID_ARG;
    // Keys and values alternate in one flat list: "st_size", "1000", "st_blocks", "8" and so on.
    // Dropping an optional value drops its key with it, so the pairs stay aligned.
    std::vector<std::string> kv;
    if (const FakeFile* f = find_file(*d, path)) {
        if (f->info_rc != 0) return static_cast<afc_error_t>(f->info_rc);
        if (f->info_null) return AFC_E_SUCCESS;
        if (f->size_text) kv.insert(kv.end(), {"st_size", *f->size_text});
        kv.insert(kv.end(), {"st_blocks", "8"});
        if (f->ifmt) kv.insert(kv.end(), {"st_ifmt", *f->ifmt});
        if (f->mtime) kv.insert(kv.end(), {"st_mtime", *f->mtime});
    } else {
        bool exists = false;
        // The path is no known file, so it is tried as a folder; the child names are not needed,
        // only whether it exists.
        children_of(*d, path, &exists);
        if (!exists) return AFC_E_OBJECT_NOT_FOUND;
        // A folder has a size of its own: only its type tells it apart.
        kv = {"st_size", "96", "st_ifmt", "S_IFDIR", "st_mtime", "1700000000000000000"};
    }
    *file_information = make_list(kv);
    opened(s, "afc_list");
    return AFC_E_SUCCESS;
}

// Also releases directory listings, which is why both kinds of list share the "afc_list" counter.
// It stops at the first NULL, so the terminator must still be in place.
afc_error_t afc_dictionary_free(char** dictionary) {
    State& s = state();
    std::lock_guard g(s.mutex);
    note(s, "afc_dictionary_free");
    if (!dictionary) return AFC_E_INVALID_ARG;
    for (char** p = dictionary; *p; ++p) free(*p);
    free(dictionary);
    released(s, "afc_list");
    return AFC_E_SUCCESS;
}

afc_error_t afc_file_open(afc_client_t client, const char* filename, afc_file_mode_t file_mode,
                          uint64_t* handle) {
    State& s = state();
    std::lock_guard g(s.mutex);
    note(s, "afc_file_open", filename ? filename : "(null)");
    *handle = 0;
    const FakeDevice* d = client ? find_device(s.scenario, client->udid) : nullptr;
    if (!d || !filename) return AFC_E_INVALID_ARG;
    if (file_mode != AFC_FOPEN_RDONLY) return AFC_E_PERM_DENIED;  // the backend only ever reads
    const FakeFile* f = find_file(*d, filename);
    if (!f) return AFC_E_OBJECT_NOT_FOUND;
    if (f->open_rc != 0) return static_cast<afc_error_t>(f->open_rc);
    // Each open gets its own number and offset, so the same file can be open twice and be read
    // independently.
    const std::uint64_t h = s.next_file_handle++;
    open_files()[h] = OpenFile{d->udid, f->path, 0};
    *handle = h;
    opened(s, "file");
    return AFC_E_SUCCESS;
}

// Reads sequentially from the handle's own offset. The hook first receives the path and the offset
// before this read, without the lock, so a test can act at a chosen position in the file.
afc_error_t afc_file_read(afc_client_t client, uint64_t handle, char* data, uint32_t length,
                          uint32_t* bytes_read) {
    kvfake_hook_fn hook;
    void* ctx;
    std::string path;
    unsigned long long offset = 0;
    {
        State& s = state();
        std::lock_guard g(s.mutex);
        hook = s.hook;
        ctx = s.hook_ctx;
        // An unknown handle still reaches the hook, with no path and offset 0; the error comes
        // from the second lookup below.
        if (auto it = open_files().find(handle); it != open_files().end()) {
            path = it->second.path;
            offset = it->second.offset;
        }
    }
    if (hook) hook(ctx, "afc_file_read", path.c_str(), offset);
    State& s = state();
    std::lock_guard g(s.mutex);
    note(s, "afc_file_read", std::to_string(length));
    *bytes_read = 0;
    // Looked up again because the lock was released for the hook, which may have closed the file
    // or replaced the scenario.
    auto it = open_files().find(handle);
    if (!client || it == open_files().end()) return AFC_E_INVALID_ARG;
    const FakeDevice* d = find_device(s.scenario, it->second.udid);
    const FakeFile* f = d ? find_file(*d, it->second.path) : nullptr;
    if (!f) return AFC_E_OBJECT_NOT_FOUND;
    OpenFile& of = it->second;
    std::uint64_t limit = f->content.size();
    if (f->read_fail_after) {
        // Reads are cut short at the failure point and the next one fails. With 10 bytes of
        // content, read_fail_after 4 and a length of 8, the first read delivers 4 bytes and the
        // second returns read_fail_rc.
        if (of.offset >= *f->read_fail_after) return static_cast<afc_error_t>(f->read_fail_rc);
        limit = std::min<std::uint64_t>(limit, *f->read_fail_after);
    }
    // The inner minimum keeps the unsigned subtraction from wrapping when the offset is beyond the
    // limit. At the end of the file n is 0, so the read succeeds with no bytes, which is how the
    // caller recognises the end.
    const std::uint64_t n = std::min<std::uint64_t>(length, limit - std::min(limit, of.offset));
    memcpy(data, f->content.data() + of.offset, n);
    of.offset += n;
    *bytes_read = static_cast<uint32_t>(n);
    return AFC_E_SUCCESS;
}

afc_error_t afc_file_close(afc_client_t client, uint64_t handle) {
    State& s = state();
    std::lock_guard g(s.mutex);
    note(s, "afc_file_close");
    // A second close of the same handle finds nothing to erase and returns an error without
    // counting a release, so the balance can't be hidden by closing twice.
    if (!client || open_files().erase(handle) == 0) return AFC_E_INVALID_ARG;
    released(s, "file");
    return AFC_E_SUCCESS;
}
