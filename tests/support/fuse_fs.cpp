// A small FUSE filesystem for the durability tests, run in the foreground
// until it is unmounted.
//
//   kv_test_fuse disk MOUNT BACKING MARKER FLAG
//     One file, "disk.img", stored in BACKING, to hold a loop-mounted
//     filesystem. While the file FLAG exists, every write whose bytes contain
//     MARKER fails with EIO and stores nothing: the disk under that
//     filesystem fails the writeback of the files that carry the marker, and
//     only theirs. Opened for direct I/O, so no page of it is cached above
//     the daemon and what is read back is what the daemon stored.
//
//   kv_test_fuse mirror MOUNT UNDER LOG
//     The folder UNDER, seen through MOUNT, with every create, write, fsync,
//     fsyncdir, mkdir, rename, link and unlink appended to LOG as one line
//     ("<op> <path> [<path>]", paths from MOUNT's root) before it is done, so
//     that the log's order is the order in which the daemon saw them. A
//     test appends its own lines to LOG between them.
//
//   kv_test_fuse quirks MOUNT UNDER FAULTS
//     The folder UNDER, seen through MOUNT, lacking what FAULTS (a comma list)
//     names, as the FUSE drivers of other systems' disks and of network
//     shares lack it:
//       hidden        a file unlinked while open stays as ".fuse_hidden..."
//                     until it is closed (libfuse's default, which sshfs,
//                     ntfs-3g, exfat-fuse and fusefat keep)
//       no-write-open an existing file cannot be opened for writing
//                     (EOPNOTSUPP, as gvfs's bridge answers)
//       no-chmod      modes cannot be changed (ENOSYS, as fusefat answers)
//       no-exclusive  renameat2(RENAME_NOREPLACE) answers EINVAL and link(2)
//                     EPERM (as exfat-fuse does)
//       write-locks   flock(2) reaches the daemon, which locks the file it
//                     holds open, and refuses (EBADF) to lock a file not
//                     open for writing (as NFS does)
//       no-locks      flock(2) answers ENOLCK (an NFS client whose lock
//                     service does not answer)
//       no-fcntl-locks fcntl(2) record locks, open-file-description ones
//                     too, answer ENOLCK (with no-locks: a share that
//                     keeps no lock of any kind)
//       cached        the kernel keeps names and attributes for a minute
//                     instead of asking every time, as the drivers do
//                     (libfuse's default keeps them a second: sshfs,
//                     exfat-fuse): once the daemon dies, stat and fstat
//                     still answer from that cache while everything else
//                     fails with ENOTCONN
//
//   kv_test_fuse mirror MOUNT UNDER LOG MARKER FLAG
//     The same, and while the file FLAG exists every name that holds MARKER
//     is refused with EACCES: such a folder cannot be opened, and any other
//     entry's attributes cannot be read. A card whose folder or file the
//     system will not read, without a permission a root process passes.
//
//   kv_test_fuse slow MOUNT UNDER LOG MARKER FLAG
//     The folder UNDER, seen through MOUNT and logged to LOG as the mirror
//     mode does, and while the file FLAG exists every read of a file whose
//     name holds MARKER is held: it is answered once FLAG is gone (or after
//     two minutes, so that a test that forgot it does not hang), and logged
//     as "held <path>" when it begins. A card that takes as long as the test
//     wants over one long video. Unlike the other modes the daemon answers
//     several requests at once, so the other files are read meanwhile (and
//     the log's order is only the order in which requests began). The held
//     files are opened for direct I/O: every read reaches the daemon, none
//     is answered from the page cache or read ahead.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse3/fuse.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace {

std::string g_backing;
std::string g_marker;
std::string g_flag;
int g_backing_fd = -1;

std::string g_under;
int g_log_fd = -1;

void log_op(const char* op, const char* path, const char* other = nullptr) {
    if (g_log_fd < 0) return;
    std::string line = std::string(op) + " " + path;
    if (other) line += std::string(" ") + other;
    line += "\n";
    (void)!::write(g_log_fd, line.data(), line.size());
}

std::string real(const char* path) { return g_under + path; }

bool g_keep_hidden = false;
bool g_no_write_open = false;
bool g_no_chmod = false;
bool g_no_exclusive = false;
bool g_write_locks = false;
bool g_no_locks = false;
bool g_no_fcntl_locks = false;
bool g_cached = false;

std::string g_refuse_marker;
std::string g_refuse_flag;

std::string g_slow_marker;
std::string g_slow_flag;

bool holds_slow_marker(const char* path) {
    if (g_slow_marker.empty() || !path) return false;
    const char* base = strrchr(path, '/');
    return strstr(base ? base + 1 : path, g_slow_marker.c_str()) != nullptr;
}

bool refused(const char* path) {
    if (g_refuse_marker.empty() || ::access(g_refuse_flag.c_str(), F_OK) != 0) return false;
    const char* base = strrchr(path, '/');
    return strstr(base ? base + 1 : path, g_refuse_marker.c_str()) != nullptr;
}

bool slow_flag_set() { return ::access(g_slow_flag.c_str(), F_OK) == 0; }

void* init_common(struct fuse_conn_info*, struct fuse_config* cfg) {
    // Every question reaches the daemon: nothing the test looks for is
    // answered from the kernel's caches.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    if (g_cached) {
        // Long enough that no test depends on how soon it acts.
        cfg->entry_timeout = 60;
        cfg->attr_timeout = 60;
    }
    cfg->hard_remove = g_keep_hidden ? 0 : 1;
    cfg->use_ino = 1;
    return nullptr;
}

// disk -------------------------------------------------------------------

constexpr const char* kDiskName = "/disk.img";

int disk_getattr(const char* path, struct stat* st, struct fuse_file_info*) {
    memset(st, 0, sizeof *st);
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (strcmp(path, kDiskName) != 0) return -ENOENT;
    struct stat b {};
    if (::fstat(g_backing_fd, &b) != 0) return -errno;
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = b.st_size;
    st->st_blocks = b.st_blocks;
    st->st_blksize = 4096;
    return 0;
}

int disk_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
                 enum fuse_readdir_flags) {
    if (strcmp(path, "/") != 0) return -ENOENT;
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, kDiskName + 1, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int disk_open(const char* path, struct fuse_file_info* fi) {
    if (strcmp(path, kDiskName) != 0) return -ENOENT;
    fi->direct_io = 1;
    return 0;
}

int disk_read(const char*, char* buf, size_t size, off_t off, struct fuse_file_info*) {
    const ssize_t n = ::pread(g_backing_fd, buf, size, off);
    return n < 0 ? -errno : static_cast<int>(n);
}

int disk_write(const char*, const char* buf, size_t size, off_t off, struct fuse_file_info*) {
    if (::access(g_flag.c_str(), F_OK) == 0 &&
        memmem(buf, size, g_marker.data(), g_marker.size()) != nullptr) {
        fprintf(stderr, "kv_test_fuse: failing a write of %zu bytes at %lld\n", size,
                static_cast<long long>(off));
        return -EIO;
    }
    const ssize_t n = ::pwrite(g_backing_fd, buf, size, off);
    return n < 0 ? -errno : static_cast<int>(n);
}

int disk_fsync(const char*, int, struct fuse_file_info*) {
    return ::fdatasync(g_backing_fd) == 0 ? 0 : -errno;
}

int disk_truncate(const char*, off_t size, struct fuse_file_info*) {
    return ::ftruncate(g_backing_fd, size) == 0 ? 0 : -errno;
}

// mirror -----------------------------------------------------------------

int m_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    const int r = fi ? ::fstat(static_cast<int>(fi->fh), st) : ::lstat(real(path).c_str(), st);
    if (r != 0) return -errno;
    return !S_ISDIR(st->st_mode) && refused(path) ? -EACCES : 0;
}

int m_access(const char* path, int mask) {
    return ::access(real(path).c_str(), mask) == 0 ? 0 : -errno;
}

int m_readlink(const char* path, char* buf, size_t size) {
    const ssize_t n = ::readlink(real(path).c_str(), buf, size - 1);
    if (n < 0) return -errno;
    buf[n] = '\0';
    return 0;
}

int m_opendir(const char* path, struct fuse_file_info* fi) {
    if (refused(path)) return -EACCES;
    DIR* d = ::opendir(real(path).c_str());
    if (!d) return -errno;
    fi->fh = reinterpret_cast<std::uintptr_t>(d);
    return 0;
}

int m_readdir(const char*, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info* fi,
              enum fuse_readdir_flags) {
    DIR* d = reinterpret_cast<DIR*>(fi->fh);
    ::rewinddir(d);
    while (struct dirent* e = ::readdir(d)) {
        struct stat st {};
        st.st_ino = e->d_ino;
        st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
        if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
    }
    return 0;
}

int m_releasedir(const char*, struct fuse_file_info* fi) {
    ::closedir(reinterpret_cast<DIR*>(fi->fh));
    return 0;
}

int m_fsyncdir(const char* path, int, struct fuse_file_info* fi) {
    log_op("fsyncdir", path);
    return ::fsync(::dirfd(reinterpret_cast<DIR*>(fi->fh))) == 0 ? 0 : -errno;
}

int m_mkdir(const char* path, mode_t mode) {
    log_op("mkdir", path);
    return ::mkdir(real(path).c_str(), mode) == 0 ? 0 : -errno;
}

int m_rmdir(const char* path) {
    log_op("rmdir", path);
    return ::rmdir(real(path).c_str()) == 0 ? 0 : -errno;
}

int m_unlink(const char* path) {
    log_op("unlink", path);
    return ::unlink(real(path).c_str()) == 0 ? 0 : -errno;
}

int m_symlink(const char* target, const char* path) {
    log_op("symlink", path);
    return ::symlink(target, real(path).c_str()) == 0 ? 0 : -errno;
}

int m_rename(const char* from, const char* to, unsigned int flags) {
    log_op("rename", from, to);
    if (g_no_exclusive && (flags & RENAME_NOREPLACE)) return -EINVAL;
    return ::renameat2(AT_FDCWD, real(from).c_str(), AT_FDCWD, real(to).c_str(), flags) == 0
               ? 0
               : -errno;
}

int m_link(const char* from, const char* to) {
    log_op("link", from, to);
    if (g_no_exclusive) return -EPERM;
    return ::link(real(from).c_str(), real(to).c_str()) == 0 ? 0 : -errno;
}

int m_chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
    if (g_no_chmod) return -ENOSYS;
    const int r = fi ? ::fchmod(static_cast<int>(fi->fh), mode) : ::chmod(real(path).c_str(), mode);
    return r == 0 ? 0 : -errno;
}

int m_chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
    const int r = fi ? ::fchown(static_cast<int>(fi->fh), uid, gid)
                     : ::lchown(real(path).c_str(), uid, gid);
    return r == 0 ? 0 : -errno;
}

int m_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
    const int r =
        fi ? ::ftruncate(static_cast<int>(fi->fh), size) : ::truncate(real(path).c_str(), size);
    return r == 0 ? 0 : -errno;
}

int m_utimens(const char* path, const struct timespec ts[2], struct fuse_file_info* fi) {
    const int r = fi ? ::futimens(static_cast<int>(fi->fh), ts)
                     : ::utimensat(AT_FDCWD, real(path).c_str(), ts, AT_SYMLINK_NOFOLLOW);
    return r == 0 ? 0 : -errno;
}

int m_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
    log_op("create", path);
    const int fd = ::open(real(path).c_str(), fi->flags, mode);
    if (fd < 0) return -errno;
    fi->fh = static_cast<std::uint64_t>(fd);
    return 0;
}

int m_open(const char* path, struct fuse_file_info* fi) {
    // Only files that exist come here; new ones are created by m_create.
    if (g_no_write_open && (fi->flags & O_ACCMODE) != O_RDONLY) return -EOPNOTSUPP;
    const int fd = ::open(real(path).c_str(), fi->flags);
    if (fd < 0) return -errno;
    fi->fh = static_cast<std::uint64_t>(fd);
    if (holds_slow_marker(path)) fi->direct_io = 1;
    return 0;
}

int m_read(const char* path, char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
    if (holds_slow_marker(path) && slow_flag_set()) {
        log_op("held", path);
        for (int waited_ms = 0; waited_ms < 120'000 && slow_flag_set(); waited_ms += 10)
            ::usleep(10 * 1000);
    }
    const ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, off);
    return n < 0 ? -errno : static_cast<int>(n);
}

int m_write(const char* path, const char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
    log_op("write", path);
    const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buf, size, off);
    return n < 0 ? -errno : static_cast<int>(n);
}

int m_statfs(const char* path, struct statvfs* st) {
    return ::statvfs(real(path).c_str(), st) == 0 ? 0 : -errno;
}

int m_flush(const char*, struct fuse_file_info*) { return 0; }

int m_release(const char*, struct fuse_file_info* fi) {
    ::close(static_cast<int>(fi->fh));
    return 0;
}

int m_fsync(const char* path, int datasync, struct fuse_file_info* fi) {
    log_op("fsync", path);
    const int fd = static_cast<int>(fi->fh);
    return (datasync ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : -errno;
}

int m_flock(const char*, struct fuse_file_info* fi, int op) {
    const int fd = static_cast<int>(fi->fh);
    if ((op & LOCK_UN) == 0) {
        if (g_no_locks) return -ENOLCK;
        const int mode = ::fcntl(fd, F_GETFL);
        if (mode < 0) return -errno;
        if (g_write_locks && (mode & O_ACCMODE) == O_RDONLY) return -EBADF;
    }
    return ::flock(fd, op) == 0 ? 0 : -errno;
}

// Reached only with no-fcntl-locks: without it the kernel keeps record
// locks itself. Letting go is granted, as there is nothing to let go of.
int m_lock(const char*, struct fuse_file_info*, int cmd, struct flock* lock) {
    return cmd != F_GETLK && lock->l_type == F_UNLCK ? 0 : -ENOLCK;
}

int usage() {
    fprintf(stderr,
            "usage: kv_test_fuse disk MOUNT BACKING MARKER FLAG\n"
            "       kv_test_fuse mirror MOUNT UNDER LOG [MARKER FLAG]\n"
            "       kv_test_fuse slow MOUNT UNDER LOG MARKER FLAG\n"
            "       kv_test_fuse quirks MOUNT UNDER "
            "hidden,no-write-open,no-chmod,no-exclusive,write-locks,no-locks,no-fcntl-locks,"
            "cached\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string mode = argv[1];
    struct fuse_operations ops {};
    ops.init = init_common;
    if (mode == "disk" && argc == 6) {
        g_backing = argv[3];
        g_marker = argv[4];
        g_flag = argv[5];
        g_backing_fd = ::open(g_backing.c_str(), O_RDWR | O_CLOEXEC);
        if (g_backing_fd < 0 || g_marker.empty()) return usage();
        ops.getattr = disk_getattr;
        ops.readdir = disk_readdir;
        ops.open = disk_open;
        ops.read = disk_read;
        ops.write = disk_write;
        ops.fsync = disk_fsync;
        ops.truncate = disk_truncate;
    } else if ((mode == "mirror" && (argc == 5 || argc == 7)) || (mode == "quirks" && argc == 5) ||
               (mode == "slow" && argc == 7)) {
        g_under = argv[3];
        if (mode == "slow") {
            g_slow_marker = argv[5];
            g_slow_flag = argv[6];
            if (g_slow_marker.empty()) return usage();
        }
        if (mode == "quirks") {
            std::string faults = std::string(argv[4]) + ",";
            for (std::size_t at; (at = faults.find(',')) != std::string::npos;
                 faults.erase(0, at + 1)) {
                const std::string fault = faults.substr(0, at);
                if (fault == "hidden")
                    g_keep_hidden = true;
                else if (fault == "no-write-open")
                    g_no_write_open = true;
                else if (fault == "no-chmod")
                    g_no_chmod = true;
                else if (fault == "no-exclusive")
                    g_no_exclusive = true;
                else if (fault == "write-locks")
                    g_write_locks = true;
                else if (fault == "no-locks")
                    g_no_locks = true;
                else if (fault == "no-fcntl-locks")
                    g_no_fcntl_locks = true;
                else if (fault == "cached")
                    g_cached = true;
                else if (!fault.empty())
                    return usage();
            }
        }
        if (mode == "mirror" && argc == 7) {
            g_refuse_marker = argv[5];
            g_refuse_flag = argv[6];
            if (g_refuse_marker.empty()) return usage();
        }
        if (mode != "quirks") {
            g_log_fd = ::open(argv[4], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (g_log_fd < 0) return usage();
        }
        ops.getattr = m_getattr;
        ops.access = m_access;
        ops.readlink = m_readlink;
        ops.opendir = m_opendir;
        ops.readdir = m_readdir;
        ops.releasedir = m_releasedir;
        ops.fsyncdir = m_fsyncdir;
        ops.mkdir = m_mkdir;
        ops.rmdir = m_rmdir;
        ops.unlink = m_unlink;
        ops.symlink = m_symlink;
        ops.rename = m_rename;
        ops.link = m_link;
        ops.chmod = m_chmod;
        ops.chown = m_chown;
        ops.truncate = m_truncate;
        ops.utimens = m_utimens;
        ops.create = m_create;
        ops.open = m_open;
        ops.read = m_read;
        ops.write = m_write;
        ops.statfs = m_statfs;
        ops.flush = m_flush;
        ops.release = m_release;
        ops.fsync = m_fsync;
        // Without it the kernel keeps flock(2) locks itself, as most drivers
        // leave it to.
        if (g_write_locks || g_no_locks) ops.flock = m_flock;
        if (g_no_fcntl_locks) ops.lock = m_lock;
    } else {
        return usage();
    }
    // Foreground, one request at a time (-s): the log's order is the
    // daemon's. The slow mode answers on several threads instead, so that a
    // held read does not hold up every other request.
    char* fuse_argv[] = {argv[0],
                         argv[2],
                         const_cast<char*>("-f"),
                         const_cast<char*>("-o"),
                         const_cast<char*>("fsname=kvtest"),
                         const_cast<char*>("-s"),
                         nullptr};
    return fuse_main(mode == "slow" ? 5 : 6, fuse_argv, &ops, nullptr);
}
