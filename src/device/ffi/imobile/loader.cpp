#include "device/ffi/imobile/loader.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/io_error.h"
#include "lib/log/log.h"

namespace kv::imobile {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNotFoundHint = "see Docs/build/libimobiledevice-windows.md";

bool owned_safely(const struct stat& st) {
    const bool trusted_owner = st.st_uid == 0 || st.st_uid == geteuid();
    const bool writable_by_others = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return trusted_owner && !writable_by_others;
}

// A candidate counts when it is a regular file after following links (Debian
// ships the soname as a link) and neither the file nor its folder can be
// replaced by another user: code found there runs inside this process.
bool usable_candidate(const fs::path& candidate) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    struct stat dir {};
    const fs::path folder = candidate.parent_path();
    if (::stat(folder.empty() ? "." : folder.c_str(), &dir) != 0) return false;
    if (!owned_safely(st) || !owned_safely(dir)) {
        log::warn(kLogTarget, "ignoring libimobiledevice candidate writable by other users",
                  {log::f("path", candidate.string())});
        return false;
    }
    return true;
}

template <class Fn>
bool resolve(const DynamicLibrary& lib, const char* name, Fn& slot, std::string& error) {
    auto sym = lib.symbol(name);
    if (!sym) {
        error = fmt::format("GetProcAddress({}): {}", name, sym.error());
        return false;
    }
    slot = reinterpret_cast<Fn>(*sym);
    return true;
}

DeviceResult<ImobileApi> resolve_entries(ImobileApi api) {
    std::string err;
    const DynamicLibrary& imd = *api.imobile_library;
    const DynamicLibrary& pl = *api.plist_library;
    const DynamicLibrary& crt = *api.c_runtime;
    // Looked up one by one in table order: the first missing name is the one
    // the error names.
    const bool ok = resolve(imd, "idevice_get_device_list_extended",
                            api.idevice_get_device_list_extended, err) &&
                    resolve(imd, "idevice_device_list_extended_free",
                            api.idevice_device_list_extended_free, err) &&
                    resolve(imd, "idevice_new", api.idevice_new, err) &&
                    resolve(imd, "idevice_free", api.idevice_free, err) &&
                    resolve(imd, "lockdownd_client_new", api.lockdownd_client_new, err) &&
                    resolve(imd, "lockdownd_client_new_with_handshake",
                            api.lockdownd_client_new_with_handshake, err) &&
                    resolve(imd, "lockdownd_get_device_name", api.lockdownd_get_device_name, err) &&
                    resolve(imd, "lockdownd_get_value", api.lockdownd_get_value, err) &&
                    resolve(imd, "lockdownd_client_free", api.lockdownd_client_free, err) &&
                    resolve(imd, "lockdownd_start_service", api.lockdownd_start_service, err) &&
                    resolve(imd, "lockdownd_service_descriptor_free",
                            api.lockdownd_service_descriptor_free, err) &&
                    resolve(imd, "afc_client_new", api.afc_client_new, err) &&
                    resolve(imd, "afc_client_free", api.afc_client_free, err) &&
                    resolve(imd, "afc_read_directory", api.afc_read_directory, err) &&
                    resolve(imd, "afc_get_file_info", api.afc_get_file_info, err) &&
                    resolve(imd, "afc_dictionary_free", api.afc_dictionary_free, err) &&
                    resolve(imd, "afc_file_open", api.afc_file_open, err) &&
                    resolve(imd, "afc_file_read", api.afc_file_read, err) &&
                    resolve(imd, "afc_file_close", api.afc_file_close, err) &&
                    resolve(pl, "plist_dict_get_item", api.plist_dict_get_item, err) &&
                    resolve(pl, "plist_get_uint_val", api.plist_get_uint_val, err) &&
                    resolve(pl, "plist_free", api.plist_free, err) &&
                    resolve(crt, "free", api.free, err);
    if (!ok) return fail(DeviceError::ffi(err));
    return api;
}

// libimobiledevice ends its TLS sessions through OpenSSL's socket BIO, which
// writes with plain write(): when the phone has already closed the stream
// (unplugged, or a lockdown connection it dropped while idle) that write
// raises SIGPIPE, whose default action ends the whole program. Ignored, the
// write fails with EPIPE and the library carries on as with any lost device.
void ignore_broken_pipes() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

DeviceError load_failed(const std::string& what, const std::string& why) {
    return DeviceError::ffi(fmt::format("LoadLibrary({}) failed: {}", what, why));
}

}  // namespace

std::vector<fs::path> imobile_candidates(const fs::path& program_dir) {
    const fs::path first = program_dir / kImobileLibraryName;
    const fs::path parent = program_dir.parent_path();
    // "/" is its own parent: the second candidate is then the first again.
    if (parent.empty() || parent == program_dir) return {first, first};
    return {first, parent / kImobileLibraryName};
}

DeviceResult<ImobileApi> load_imobile_api(const ImobileSearch& search) {
    std::optional<fs::path> chosen;
    for (const auto& candidate : imobile_candidates(search.program_dir)) {
        if (usable_candidate(candidate)) {
            chosen = candidate;
            break;
        }
    }

    ImobileApi api;
    if (chosen) {
        log::debug(kLogTarget, "loading libimobiledevice DLL", {log::f("path", chosen->string())});
        // libplist first: libimobiledevice's own need for libplist is then met
        // by this copy (same soname) instead of a second one from the system,
        // whose plist_free must never see the first copy's nodes.
        const std::string plist_path = (chosen->parent_path() / kPlistLibraryName).string();
        auto plist = open_dynamic_library(plist_path);
        if (!plist) return fail(load_failed(plist_path, plist.error()));
        auto imd = open_dynamic_library(chosen->string());
        if (!imd) return fail(load_failed(chosen->string(), imd.error()));
        api.imobile_library = std::move(*imd);
        api.plist_library = std::move(*plist);
    } else {
        // Nothing beside the program: the system's own copy, found by soname
        // (the distribution's packages install it there).
        auto imd = open_dynamic_library(search.system_imobile_soname);
        if (!imd) {
            log::debug(kLogTarget, "system libimobiledevice not loadable",
                       {log::f("err", imd.error())});
            return fail(
                DeviceError::ffi(fmt::format("{} not found near {} — {}", kImobileLibraryName,
                                             search.program_dir.string(), kNotFoundHint)));
        }
        log::debug(kLogTarget, "loading libimobiledevice DLL",
                   {log::f("path", search.system_imobile_soname)});
        auto plist = open_dynamic_library(search.system_plist_soname);
        if (!plist) return fail(load_failed(search.system_plist_soname, plist.error()));
        api.imobile_library = std::move(*imd);
        api.plist_library = std::move(*plist);
    }

    auto crt = open_program_scope();
    if (!crt)
        return fail(
            DeviceError::ffi(fmt::format("LoadLibrary(msvcrt.dll) failed: {}", crt.error())));
    api.c_runtime = std::move(*crt);
    auto resolved = resolve_entries(std::move(api));
    if (resolved) ignore_broken_pipes();
    return resolved;
}

DeviceResult<ImobileApi> load_imobile_api() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return fail(DeviceError::ffi(fmt::format("current_exe: {}", io_error_from(ec).display())));
    if (!exe.has_parent_path()) return fail(DeviceError::ffi("current_exe has no parent"));
    return load_imobile_api(ImobileSearch{exe.parent_path()});
}

}  // namespace kv::imobile
