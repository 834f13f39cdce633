// A replacement libudev for tests: the MTP lookup the portable-device layer
// makes (USB devices with ID_MTP_DEVICE=1) is answered with the phones the
// replacement libusb presents, so that bus numbers, addresses, ids and serials
// always agree between the two. Everything else goes to the real libudev,
// opened by its path: GTK, GStreamer and WebKit in the same process use udev
// for their own devices and must keep working.
//
// Objects are the real library's, except the list entries of an MTP lookup
// and the devices made from an emulated phone's syspath, which are the
// emulator's own; every served function tells them apart by address. Every
// string handed out lives as long as the object it came from.
#include <dlfcn.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "emulator.h"

#define KV_EXPORT extern "C" __attribute__((visibility("default")))

struct udev;
struct udev_enumerate;
struct udev_list_entry;
struct udev_device;

// ---- the real library ------------------------------------------------------------------

#define KV_FORWARD(name) extern "C" __attribute__((visibility("hidden"))) void* kv_fw_##name;
#include "libudev_forward.inc"
#undef KV_FORWARD

// Each forwarded function jumps through its pointer with the caller's
// registers untouched, whatever its signature.
#define KV_FORWARD(name)                                                  \
    void* kv_fw_##name = nullptr;                                         \
    __asm__(".text\n.globl " #name "\n.type " #name ", @function\n" #name \
            ":\n\tjmp *kv_fw_" #name "(%rip)\n.size " #name ", .-" #name "\n");
#include "libudev_forward.inc"
#undef KV_FORWARD

namespace {

void* real_library() {
    static void* handle = [] {
        for (const char* p : {"/lib/x86_64-linux-gnu/libudev.so.1", "/usr/lib/x86_64-linux-gnu/libudev.so.1"})
            if (void* h = dlopen(p, RTLD_NOW | RTLD_LOCAL)) return h;
        return static_cast<void*>(nullptr);
    }();
    return handle;
}

template <class F>
F real(const char* name) {
    void* lib = real_library();
    return lib ? reinterpret_cast<F>(dlsym(lib, name)) : nullptr;
}

__attribute__((constructor)) void resolve_forwards() {
    void* lib = real_library();
    if (!lib) return;
#define KV_FORWARD(name) kv_fw_##name = dlsym(lib, #name);
#include "libudev_forward.inc"
#undef KV_FORWARD
}

struct EmuEntry {
    std::string name;
    EmuEntry* next = nullptr;
};

struct EmuDevice {
    int refs = 1;
    kvemu::UdevView view;
    std::string devtype = "usb_device";
};

// An enumeration that asked for MTP devices: served from the emulator.
struct MtpLookup {
    std::vector<std::unique_ptr<EmuEntry>> entries;
};

struct State {
    std::mutex mutex;
    std::map<udev_enumerate*, MtpLookup> lookups;
    std::set<const void*> entries;
    std::set<const void*> devices;
};

State& state() {
    static State* s = new State;  // never destroyed: calls may come late
    return *s;
}

bool is_entry(const udev_list_entry* l) {
    std::lock_guard g(state().mutex);
    return state().entries.count(l) != 0;
}

EmuDevice* emu_device(udev_device* d) {
    std::lock_guard g(state().mutex);
    return state().devices.count(d) ? reinterpret_cast<EmuDevice*>(d) : nullptr;
}

}  // namespace

KV_EXPORT udev_enumerate* udev_enumerate_unref(udev_enumerate* e) {
    {
        std::lock_guard g(state().mutex);
        if (auto it = state().lookups.find(e); it != state().lookups.end()) {
            for (const auto& entry : it->second.entries) state().entries.erase(entry.get());
            state().lookups.erase(it);
        }
    }
    static auto f = real<udev_enumerate* (*)(udev_enumerate*)>("udev_enumerate_unref");
    return f ? f(e) : nullptr;
}

KV_EXPORT udev_enumerate* udev_enumerate_new(udev* u) {
    static auto f = real<udev_enumerate* (*)(udev*)>("udev_enumerate_new");
    return f ? f(u) : nullptr;
}

KV_EXPORT int udev_enumerate_add_match_subsystem(udev_enumerate* e, const char* subsystem) {
    static auto f = real<int (*)(udev_enumerate*, const char*)>("udev_enumerate_add_match_subsystem");
    return f ? f(e, subsystem) : -38;
}

KV_EXPORT int udev_enumerate_add_match_property(udev_enumerate* e, const char* key, const char* value) {
    if (e && key && value && std::string(key) == "ID_MTP_DEVICE" && std::string(value) == "1") {
        std::lock_guard g(state().mutex);
        state().lookups[e];
    }
    static auto f = real<int (*)(udev_enumerate*, const char*, const char*)>("udev_enumerate_add_match_property");
    return f ? f(e, key, value) : -38;
}

KV_EXPORT int udev_enumerate_scan_devices(udev_enumerate* e) {
    {
        std::lock_guard g(state().mutex);
        auto it = state().lookups.find(e);
        if (it != state().lookups.end()) {
            MtpLookup& lookup = it->second;
            for (const auto& entry : lookup.entries) state().entries.erase(entry.get());
            lookup.entries.clear();
            for (const auto& v : kvemu::udev_devices()) {
                lookup.entries.push_back(std::make_unique<EmuEntry>());
                lookup.entries.back()->name = v.syspath;
                state().entries.insert(lookup.entries.back().get());
            }
            for (std::size_t i = 0; i + 1 < lookup.entries.size(); ++i)
                lookup.entries[i]->next = lookup.entries[i + 1].get();
            return 0;
        }
    }
    static auto f = real<int (*)(udev_enumerate*)>("udev_enumerate_scan_devices");
    return f ? f(e) : -38;
}

KV_EXPORT udev_list_entry* udev_enumerate_get_list_entry(udev_enumerate* e) {
    {
        std::lock_guard g(state().mutex);
        if (auto it = state().lookups.find(e); it != state().lookups.end())
            return it->second.entries.empty() ? nullptr
                                              : reinterpret_cast<udev_list_entry*>(it->second.entries[0].get());
    }
    static auto f = real<udev_list_entry* (*)(udev_enumerate*)>("udev_enumerate_get_list_entry");
    return f ? f(e) : nullptr;
}

KV_EXPORT udev_list_entry* udev_list_entry_get_next(udev_list_entry* l) {
    if (is_entry(l)) return reinterpret_cast<udev_list_entry*>(reinterpret_cast<EmuEntry*>(l)->next);
    static auto f = real<udev_list_entry* (*)(udev_list_entry*)>("udev_list_entry_get_next");
    return f ? f(l) : nullptr;
}

KV_EXPORT const char* udev_list_entry_get_name(udev_list_entry* l) {
    if (is_entry(l)) return reinterpret_cast<EmuEntry*>(l)->name.c_str();
    static auto f = real<const char* (*)(udev_list_entry*)>("udev_list_entry_get_name");
    return f ? f(l) : nullptr;
}

// Looks the phone up again, as udev reads sysfs again: a phone unplugged
// since the scan is gone.
KV_EXPORT udev_device* udev_device_new_from_syspath(udev* u, const char* syspath) {
    if (u && syspath)
        for (auto& v : kvemu::udev_devices())
            if (v.syspath == syspath) {
                auto* d = new EmuDevice;
                d->view = std::move(v);
                std::lock_guard g(state().mutex);
                state().devices.insert(d);
                return reinterpret_cast<udev_device*>(d);
            }
    static auto f = real<udev_device* (*)(udev*, const char*)>("udev_device_new_from_syspath");
    return f ? f(u, syspath) : nullptr;
}

KV_EXPORT udev_device* udev_device_unref(udev_device* d) {
    if (EmuDevice* e = emu_device(d)) {
        if (--e->refs == 0) {
            std::lock_guard g(state().mutex);
            state().devices.erase(e);
            delete e;
        }
        return nullptr;
    }
    static auto f = real<udev_device* (*)(udev_device*)>("udev_device_unref");
    return f ? f(d) : nullptr;
}

KV_EXPORT const char* udev_device_get_devtype(udev_device* d) {
    if (EmuDevice* e = emu_device(d)) return e->devtype.c_str();
    static auto f = real<const char* (*)(udev_device*)>("udev_device_get_devtype");
    return f ? f(d) : nullptr;
}

KV_EXPORT const char* udev_device_get_property_value(udev_device* d, const char* key) {
    if (EmuDevice* e = emu_device(d)) {
        if (!key) return nullptr;
        auto it = e->view.properties.find(key);
        return it == e->view.properties.end() ? nullptr : it->second.c_str();
    }
    static auto f = real<const char* (*)(udev_device*, const char*)>("udev_device_get_property_value");
    return f ? f(d, key) : nullptr;
}

KV_EXPORT const char* udev_device_get_sysattr_value(udev_device* d, const char* attr) {
    if (EmuDevice* e = emu_device(d)) {
        if (!attr) return nullptr;
        auto it = e->view.sysattrs.find(attr);
        return it == e->view.sysattrs.end() ? nullptr : it->second.c_str();
    }
    static auto f = real<const char* (*)(udev_device*, const char*)>("udev_device_get_sysattr_value");
    return f ? f(d, attr) : nullptr;
}

KV_EXPORT const char* udev_device_get_sysname(udev_device* d) {
    if (EmuDevice* e = emu_device(d)) return e->view.sysname.c_str();
    static auto f = real<const char* (*)(udev_device*)>("udev_device_get_sysname");
    return f ? f(d) : nullptr;
}
