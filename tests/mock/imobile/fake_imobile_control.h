// The control surface of the fake device library (fake_imobile.cpp), which
// stands in for libimobiledevice in tests. The library is loaded by the real
// loader from a test's program folder; tests reach these functions by looking
// their names up in the loaded library.
//
// Scenario (JSON, every key optional):
// {
//   "list_rc": 0, "list_null": false, "list_free_rc": 0,
//   "devices": [ null | {
//     "udid": "...", "conn_type": 1, "new_rc": 0,
//     "handshake_rc": 0, "handshake_client_on_error": false,
//     "client_rc": 0, "client_on_error": false,
//     "name": "Anna's iPhone" | null (answers success without a name), "name_rc": 0,
//     "disk_usage_rc": 0, "disk_usage_null": false,
//     "disk_usage": { "TotalDataCapacity": 64000000000, "TotalDiskCapacity": "text" },
//     "start_service_rc": 0, "afc_client_rc": 0,
//     "read_dir_rc": { "DCIM/101APPLE": 10 },
//     "dirs": ["DCIM/100APPLE/Sub"],
//     "files": [ {
//       "path": "DCIM/100APPLE/IMG_0001.HEIC",
//       "content": "bytes" | "fill": 3000000 (bytes from fake_fill_content),
//       "size": 123 | "size_text": "+12" | "size": null (no st_size key),
//       "mtime": "1700000000000000000" | 1700000000000000000 (absent: no key),
//       "ifmt": "S_IFREG" (default) | "S_IFLNK" | null (no key),
//       "info_rc": 0, "info_null": false, "open_rc": 0,
//       "read_fail_after": 3145728, "read_fail_rc": 10 } ] } ]
// }
// Folders are the parents of the files plus "dirs"; a folder lists its
// children in order of first appearance, after "." and "..".
#pragma once

#include <cstddef>
#include <string>

extern "C" {
// Replaces the scenario and clears every counter and the call log.
// 0 on success, -1 when the JSON is not understood (see kvfake_last_error).
typedef int (*kvfake_set_scenario_fn)(const char* json);
typedef const char* (*kvfake_last_error_fn)();
// Handles opened and released per kind: "device", "lockdown", "service",
// "afc", "file", "device_list", "afc_list", "name", "plist". The counter names
// are "<kind>.opened" and "<kind>.released"; "call.<function>" counts calls.
typedef long long (*kvfake_counter_fn)(const char* name);
// Handles still open over all kinds the fake itself releases (not "name",
// released with free, nor "plist", released with libplist's plist_free).
typedef long long (*kvfake_open_handles_fn)();
// The calls so far, one per line: "<function> <argument>".
typedef const char* (*kvfake_call_log_fn)();
// Called (without the fake's lock) at the start of afc_get_file_info (n = the
// number of earlier info calls) and of afc_file_read (n = the read offset).
typedef void (*kvfake_hook_fn)(void* ctx, const char* call, const char* path, unsigned long long n);
typedef void (*kvfake_set_hook_fn)(kvfake_hook_fn hook, void* ctx);
}

// The bytes of a file scripted with "fill": n.
inline std::string fake_fill_content(const std::string& path, std::size_t n) {
    std::string out(n, '\0');
    const std::size_t seed = path.size();
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + seed) % 251);
    return out;
}
