// A replacement libudev for tests: the functions the portable-device layer
// calls, answering with the phones the replacement libusb presents, so that
// bus numbers, addresses, ids and serials always agree between the two.
//
// Only USB devices matched on ID_MTP_DEVICE=1 are listed, as the layer asks;
// every string handed out lives as long as the object it came from.
#include <string>
#include <vector>

#include "emulator.h"

#define KV_EXPORT extern "C" __attribute__((visibility("default")))

struct udev {
    int refs = 1;
};

struct udev_list_entry {
    std::string name;
    udev_list_entry* next = nullptr;
};

struct udev_enumerate {
    int refs = 1;
    std::string subsystem;
    std::vector<std::pair<std::string, std::string>> properties;
    std::vector<kvemu::UdevView> found;
    std::vector<udev_list_entry> entries;
};

struct udev_device {
    int refs = 1;
    kvemu::UdevView view;
    std::string devtype = "usb_device";
};

KV_EXPORT udev* udev_new() {
    return new udev;
}

KV_EXPORT udev* udev_unref(udev* u) {
    if (u && --u->refs == 0) delete u;
    return nullptr;
}

KV_EXPORT udev_enumerate* udev_enumerate_new(udev* u) {
    return u ? new udev_enumerate : nullptr;
}

KV_EXPORT udev_enumerate* udev_enumerate_unref(udev_enumerate* e) {
    if (e && --e->refs == 0) delete e;
    return nullptr;
}

KV_EXPORT int udev_enumerate_add_match_subsystem(udev_enumerate* e, const char* subsystem) {
    if (!e || !subsystem) return -22;
    e->subsystem = subsystem;
    return 0;
}

KV_EXPORT int udev_enumerate_add_match_property(udev_enumerate* e, const char* key, const char* value) {
    if (!e || !key) return -22;
    e->properties.emplace_back(key, value ? value : "");
    return 0;
}

KV_EXPORT int udev_enumerate_scan_devices(udev_enumerate* e) {
    if (!e) return -22;
    e->found.clear();
    e->entries.clear();
    for (auto& v : kvemu_udev_devices()) {
        if (!e->subsystem.empty() && e->subsystem != "usb") continue;
        bool match = true;
        for (const auto& [k, val] : e->properties) {
            auto it = v.properties.find(k);
            if (it == v.properties.end() || it->second != val) match = false;
        }
        if (match) e->found.push_back(std::move(v));
    }
    e->entries.resize(e->found.size());
    for (std::size_t i = 0; i < e->found.size(); ++i) {
        e->entries[i].name = e->found[i].syspath;
        e->entries[i].next = i + 1 < e->found.size() ? &e->entries[i + 1] : nullptr;
    }
    return 0;
}

KV_EXPORT udev_list_entry* udev_enumerate_get_list_entry(udev_enumerate* e) {
    return e && !e->entries.empty() ? &e->entries[0] : nullptr;
}

KV_EXPORT udev_list_entry* udev_list_entry_get_next(udev_list_entry* l) {
    return l ? l->next : nullptr;
}

KV_EXPORT const char* udev_list_entry_get_name(udev_list_entry* l) {
    return l ? l->name.c_str() : nullptr;
}

// Looks the phone up again, as udev reads sysfs again: a phone unplugged
// since the scan is gone.
KV_EXPORT udev_device* udev_device_new_from_syspath(udev* u, const char* syspath) {
    if (!u || !syspath) return nullptr;
    for (auto& v : kvemu_udev_devices())
        if (v.syspath == syspath) {
            auto* d = new udev_device;
            d->view = std::move(v);
            return d;
        }
    return nullptr;
}

KV_EXPORT udev_device* udev_device_unref(udev_device* d) {
    if (d && --d->refs == 0) delete d;
    return nullptr;
}

KV_EXPORT const char* udev_device_get_devtype(udev_device* d) {
    return d ? d->devtype.c_str() : nullptr;
}

KV_EXPORT const char* udev_device_get_property_value(udev_device* d, const char* key) {
    if (!d || !key) return nullptr;
    auto it = d->view.properties.find(key);
    return it == d->view.properties.end() ? nullptr : it->second.c_str();
}

KV_EXPORT const char* udev_device_get_sysattr_value(udev_device* d, const char* attr) {
    if (!d || !attr) return nullptr;
    auto it = d->view.sysattrs.find(attr);
    return it == d->view.sysattrs.end() ? nullptr : it->second.c_str();
}

KV_EXPORT const char* udev_device_get_sysname(udev_device* d) {
    return d ? d->view.sysname.c_str() : nullptr;
}
