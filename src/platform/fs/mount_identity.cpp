#include "platform/fs/mount_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstddef>

namespace kv::fileops {

// For kernels whose statx does not give the mount (before 5.8). The kernel reports it with
// EOVERFLOW too, when the handle does not fit; a filesystem that gives no handles at all answers
// EOPNOTSUPP before telling the mount.
std::optional<std::uint64_t> mount_from_handle(int dirfd, const char* name) {
    struct {
        struct file_handle h;
        unsigned char room[MAX_HANDLE_SZ];
    } handle{};
    handle.h.handle_bytes = MAX_HANDLE_SZ;
    int mount_id = -1;
    const int flags = name[0] == '\0' ? AT_EMPTY_PATH : 0;
    if (::name_to_handle_at(dirfd, name, &handle.h, &mount_id, flags) == 0 ||
        (errno == EOVERFLOW && mount_id >= 0))
        return static_cast<std::uint64_t>(mount_id);
    return std::nullopt;
}

std::optional<NodeAt> node_at(int dirfd, const char* name) {
    struct statx sx {};
    int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_SYNC_AS_STAT;
    if (name[0] == '\0') flags |= AT_EMPTY_PATH;
    const unsigned want = STATX_TYPE | STATX_MODE | STATX_UID | STATX_SIZE | STATX_MNT_ID;
    if (::statx(dirfd, name, flags, want, &sx) != 0) return std::nullopt;
    NodeAt n;
    n.mode = sx.stx_mode;
    n.size = sx.stx_size;
    n.uid = sx.stx_uid;
    n.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    if (sx.stx_mask & STATX_MNT_ID)
        n.mount = sx.stx_mnt_id;
    else
        n.mount = mount_from_handle(dirfd, name);  // without AT_SYMLINK_FOLLOW: the link itself
    return n;
}

bool same_mount(const NodeAt& a, const NodeAt& b) {
    // The mount id alone: a device number is the filesystem's word, and an
    // overlay gives its folders its own but its files their layer's.
    if (a.mount && b.mount) return *a.mount == *b.mount;
    // Two folders an overlay numbers alike; a bind mount of this filesystem
    // stays unseen here, as it is on such a kernel to any program.
    if (S_ISDIR(a.mode) && S_ISDIR(b.mode)) return a.dev == b.dev;
    // A file's device number tells nothing of its mount on an overlay. The
    // cleaners only unlink files, and a file mounted over a name cannot be
    // unlinked (EBUSY): whatever is behind it stays.
    return true;
}

}  // namespace kv::fileops
