// Run-time loading of libimobiledevice and libplist, and the table of the 23
// functions the Apple backend calls through.
//
// The program is not linked against the Apple libraries: a machine without
// them must still start (the device service then puts its stand-by backend in
// the Apple slot). The types come from the Debian headers, so every pointer in
// the table has the library's own signature.
//
// Ownership and threads: an `ImobileApi` keeps the three libraries loaded for
// as long as any copy of it lives (the service keeps one for the life of the
// process). It is never changed after loading and is read from any thread
// without a lock.
#pragma once

#include <libimobiledevice/afc.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <plist/plist.h>

#include <filesystem>
#include <memory>
#include <string>

#include "device/model/backend.h"
#include "platform/dynlib/dynlib.h"

namespace kv::imobile {

inline constexpr const char* kLogTarget = "kestrovan_lib::device::ffi::imobile::loader";

inline constexpr const char* kImobileLibraryName = "libimobiledevice-1.0.so.6";
inline constexpr const char* kPlistLibraryName = "libplist-2.0.so.3";

struct ImobileApi {
    std::shared_ptr<DynamicLibrary> imobile_library;
    std::shared_ptr<DynamicLibrary> plist_library;
    std::shared_ptr<DynamicLibrary> c_runtime;

    // libimobiledevice, in lookup order.
    decltype(&::idevice_get_device_list_extended) idevice_get_device_list_extended = nullptr;
    decltype(&::idevice_device_list_extended_free) idevice_device_list_extended_free = nullptr;
    decltype(&::idevice_new) idevice_new = nullptr;
    decltype(&::idevice_free) idevice_free = nullptr;
    decltype(&::lockdownd_client_new) lockdownd_client_new = nullptr;
    decltype(&::lockdownd_client_new_with_handshake) lockdownd_client_new_with_handshake = nullptr;
    decltype(&::lockdownd_get_device_name) lockdownd_get_device_name = nullptr;
    decltype(&::lockdownd_get_value) lockdownd_get_value = nullptr;
    decltype(&::lockdownd_client_free) lockdownd_client_free = nullptr;
    decltype(&::lockdownd_start_service) lockdownd_start_service = nullptr;
    decltype(&::lockdownd_service_descriptor_free) lockdownd_service_descriptor_free = nullptr;
    decltype(&::afc_client_new) afc_client_new = nullptr;
    decltype(&::afc_client_free) afc_client_free = nullptr;
    decltype(&::afc_read_directory) afc_read_directory = nullptr;
    decltype(&::afc_get_file_info) afc_get_file_info = nullptr;
    decltype(&::afc_dictionary_free) afc_dictionary_free = nullptr;
    decltype(&::afc_file_open) afc_file_open = nullptr;
    decltype(&::afc_file_read) afc_file_read = nullptr;
    decltype(&::afc_file_close) afc_file_close = nullptr;
    // libplist.
    decltype(&::plist_dict_get_item) plist_dict_get_item = nullptr;
    decltype(&::plist_get_uint_val) plist_get_uint_val = nullptr;
    decltype(&::plist_free) plist_free = nullptr;
    // The process allocator's free: releases the device name the library
    // returns.
    void (*free)(void*) = nullptr;
};

// Where to look. Production uses the running program's folder and the real
// sonames; tests point the folder at a temporary tree and may name sonames
// that do not exist to take the system away.
struct ImobileSearch {
    std::filesystem::path program_dir;
    std::string system_imobile_soname = kImobileLibraryName;
    std::string system_plist_soname = kPlistLibraryName;
};

// The search, in order: "libimobiledevice-1.0.so.6" in the program folder,
// then in the folder above it (each must be a regular file after following
// links, and neither it nor its folder writable by other users); libplist is
// then loaded from the same folder first, so that libimobiledevice binds to
// that copy and not to a second one from the system. With no such file the
// system's default search by soname is used. The first failure ends loading
// with `DeviceError::Ffi`. Once loaded, SIGPIPE is ignored in the whole
// process: the library's TLS writes to a phone that closed its stream would
// otherwise end the program.
DeviceResult<ImobileApi> load_imobile_api(const ImobileSearch& search);

// The same search around the running program (/proc/self/exe).
DeviceResult<ImobileApi> load_imobile_api();

// The candidate files of the folder search, in order (for tests and logs).
std::vector<std::filesystem::path> imobile_candidates(const std::filesystem::path& program_dir);

}  // namespace kv::imobile
