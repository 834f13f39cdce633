// What a name is, and through which mount it is reached, asked of the kernel
// without following a link or triggering an automount.
//
// Cleaners that remove what a run left must never act on another
// filesystem, nor on the same filesystem reached through a bind mount, which
// shares the device number of the folder it is mounted in. The mount is
// told by statx's STATX_MNT_ID (Linux 5.8 and later); where the kernel does
// not give it, by the mount id name_to_handle_at reports. The device number
// does not tell the mount: an overlay without `xino` gives its folders the
// overlay's device number and its files their layer's. Where no mount id
// can be had, `same_mount` compares device numbers of folders only.
//
// Thread safety: no state; safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace kv::fileops {

struct NodeAt {
    mode_t mode = 0;
    std::uint64_t size = 0;
    uid_t uid = 0;
    dev_t dev = 0;
    std::optional<std::uint64_t> mount;  // nothing when the kernel does not tell
};

// `name` relative to the folder `dirfd`, never through a link; "" for
// `dirfd` itself. Nothing when it cannot be asked.
std::optional<NodeAt> node_at(int dirfd, const char* name);

// The mount id name_to_handle_at reports for `name` in `dirfd` ("" for
// `dirfd` itself), the way `node_at` tells the mount where statx does not;
// nothing where the filesystem gives no handles.
std::optional<std::uint64_t> mount_from_handle(int dirfd, const char* name);

// Both reached through one mount: the same mount id where both are known;
// else, for two folders, the same device; else (a file, where the kernel
// tells no mount) taken as one mount, which is safe only for unlinking it,
// since a file mounted over a name cannot be unlinked.
bool same_mount(const NodeAt& a, const NodeAt& b);

}  // namespace kv::fileops
