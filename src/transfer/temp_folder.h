// A transfer run's private temporary folder: ".kestrovan-tmp-XXXXXX" (six
// random letters and digits) made exclusively (mode 0700) inside the
// destination root, so that finished files reach their place by a rename on
// the same file system and no other run or user shares its names. The run
// holds an flock on the lock file inside it for its whole life where the
// filesystem keeps locks (where it refuses them the folder is made all the
// same: see below why a lock proves little anyway); a later run into the same destination
// removes the folders no run can be using any more (see
// `remove_dead_run_folders`), never a live one's. Every file made in it is
// created exclusively (`create_exclusive`). The names a run reserved in the
// destination (see publish.h) are recorded in it; removing the folder
// removes those a run left empty.
//
// The lock file names the process of the run that made it, because flock
// proves little: on sshfs, gvfs and SMB it holds only between the programs
// of one computer, and on FUSE mounts only within one mount, so two mounts
// of one share on this computer do not see each other's locks, and some
// filesystems refuse locks altogether (ENOLCK). A folder is taken as this
// computer's dead run only when the process it names is proven gone: the
// same boot and pid namespace as the cleaner's, and no process of that pid,
// or one that started at another time; or, where the lock file names this
// computer by its machine id and host name both, a process of an earlier
// boot. Its text is a few lines of
// "<key> <value>":
//
//   machine-id 0123456789abcdef0123456789abcdef   (/etc/machine-id)
//   host studio-pc                                 (the host name)
//   boot-id 5c1b0c7e-...                           (/proc/sys/kernel/random/boot_id)
//   pid-namespace pid:[4026531836]                 (/proc/self/ns/pid)
//   pid 4242
//   start-time 1234567                             (/proc/<pid>/stat, field 22)
//
// any line missing when the computer does not tell it (the process lines
// all together: where /proc is not mounted a run names no process, and its
// folder is then never proven dead); a lock file of an older version names
// no process, or is empty. A folder whose run is not proven gone nor alive
// is taken only once it has been untouched for `kForeignRunStaleAfter`: while
// a run lives, a thread it owns touches the lock file (its modification time)
// every `kRunTouchEvery`, so that a run on another computer or another mount
// can tell a folder in use from one left by a crash.
//
// Removal walks by descriptor (openat, unlinkat, never following a link),
// never into another mount, and removes only what a run makes there: its
// downloads and conversions ("kv-stream-<n>.<ext>", with ".part" while
// written), its reservation records, its lock file and the hidden names a
// FUSE driver gives those while open. Anything else (a folder, a link, a
// file of another name, a mount) is left, and with it the folder: it is not
// known to be a run's. The run's own folder is removed through descriptors
// held from its creation, so that it goes also where its path no longer
// leads to it (a lazily unmounted disk, a destination reached without
// /proc).
//
// Ownership: move-only; the destructor stops the touching thread, then
// removes the folder: its contents while the lock is held, then the lock file
// once closed (FUSE drivers keep a file deleted while open as
// ".fuse_hidden…", which would keep the folder), then the folder. Not shared
// between threads without the owner's synchronisation (the run only reads
// `path()` after construction); the touching thread uses only what it owns
// and the lock descriptor, which is closed only after the thread is joined.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.h"
#include "core/io_error.h"
#include "core/unique_fd.h"

namespace kv {

// The name prefix of every run's folder and the lock file inside it.
inline constexpr std::string_view kRunFolderPrefix = ".kestrovan-tmp-";
inline constexpr std::string_view kRunLockName = ".lock";

// A folder of a run that may live on another computer is taken only once it
// has been untouched this long; a live run touches its lock file far more
// often. Long, because the two computers' clocks may disagree.
inline constexpr std::chrono::hours kForeignRunStaleAfter{24};
inline constexpr std::chrono::minutes kRunTouchEvery{15};

// The computer a run folder's lock file names.
struct RunHost {
    std::string machine_id;  // empty when unknown
    std::string host_name;   // empty when unknown

    // This computer: /etc/machine-id when it can be read, and the host name.
    static RunHost this_machine();
    // What a lock file's text names (nothing known for an older version's
    // empty file, or a text that is not a lock file's).
    static RunHost from_lock_text(std::string_view text);
    std::string lock_text() const;
    // True when both name one computer: every name both know agrees, and
    // they share at least one. A computer that names nothing is never this
    // one.
    bool same_machine_as(const RunHost& other) const;
};

// The process of a run, as its lock file names it.
struct RunProcess {
    std::string boot_id;
    std::string pid_namespace;
    long long pid = 0;
    unsigned long long start_time = 0;  // clock ticks after boot
    // The run within its process: one process makes many runs, and one that
    // ended while its disk was away leaves a folder naming a process that
    // still lives. Empty in an older version's file.
    std::string run;

    // This process; nothing where /proc does not tell all of it.
    static std::optional<RunProcess> this_process();
    // What a lock file's text names; nothing unless every process line is
    // there.
    static std::optional<RunProcess> from_lock_text(std::string_view text);
    std::string lock_text() const;
};

// What can be told of a named process from here.
enum class ProcessFate {
    Alive,    // this boot and pid namespace, and running with that start time (for
              // this very process: the named run is one it still has)
    Gone,     // this boot and pid namespace, and no such process any more
    Unknown,  // another boot, namespace or computer, or nothing to ask
};
// `self`: the asking process (`RunProcess::this_process()`).
ProcessFate fate_of(const RunProcess& named, const std::optional<RunProcess>& self);
// The same, knowing the computer that wrote the lock file (`writer`) and the
// asking one (`here`): a process of another boot of this very computer (its
// machine id and host name both named and equal) ended with that boot, and
// is Gone. Any other boot's stays Unknown.
ProcessFate fate_of(const RunProcess& named, const RunHost& writer,
                    const std::optional<RunProcess>& self, const RunHost& here);

// How `remove_dead_run_folders` tells a dead run's folder.
struct RunFolderCleaning {
    std::optional<RunHost> host;  // this computer; nothing: `RunHost::this_machine()`
    std::chrono::seconds stale_after = kForeignRunStaleAfter;
    // The time now; nothing: the system clock.
    std::function<std::chrono::system_clock::time_point()> now;
};

struct RunFolderOptions {
    RunFolderCleaning cleaning;  // for the dead runs' folders, and `host` for the lock file
    std::chrono::milliseconds touch_every = kRunTouchEvery;
    // Called on the touching thread after each touch (tests). It must outlive
    // the folder.
    std::function<void()> after_touch;
};

// Creates a new file with O_CREAT|O_EXCL|O_NOFOLLOW (mode 0600), open for
// writing: never an existing file, never through a symbolic link.
Expected<UniqueFd, IoError> create_exclusive(const std::filesystem::path& path);

class RunTempFolder {
  public:
    // Removes the dead runs' folders in `parent`, then makes this run's
    // folder there, locks it (where the filesystem offers locks: its lock
    // file's text is the proof that counts) and starts touching it.
    static Expected<RunTempFolder, IoError> create_in(const std::filesystem::path& parent);
    static Expected<RunTempFolder, IoError> create_in_with(const std::filesystem::path& parent,
                                                           const RunFolderOptions& options);

    RunTempFolder(RunTempFolder&& other) noexcept;
    RunTempFolder& operator=(RunTempFolder&& other) noexcept;
    RunTempFolder(const RunTempFolder&) = delete;
    RunTempFolder& operator=(const RunTempFolder&) = delete;
    ~RunTempFolder();

    const std::filesystem::path& path() const { return path_; }

    // Removes the folder now (the destructor then does nothing).
    void remove();

  private:
    class Toucher;
    RunTempFolder(std::filesystem::path path, UniqueFd parent, UniqueFd folder, UniqueFd lock,
                  std::unique_ptr<Toucher> toucher);
    std::filesystem::path path_;
    UniqueFd parent_;  // the folder it was made in
    UniqueFd folder_;  // the folder itself
    UniqueFd lock_;
    std::unique_ptr<Toucher> toucher_;  // uses `lock_`'s descriptor; stopped before it closes
    std::string run_;  // this process's id of the run, known live until the folder goes
};

// Removes the "<prefix>*" folders directly in `parent` that this user owns
// and that no run can be using any more, and answers how many:
// - a lock file that cannot be locked (EWOULDBLOCK) is a live run's: never;
// - a lock file naming a process of this boot that still runs: never;
// - a lock file naming a process of this boot that is gone: at once;
// - a lock file of this computer (machine id and host name both) naming a
//   process of another boot: at once, that boot has ended;
// - any other lock file (naming another computer, another pid namespace of
//   this boot, an older
//   version's, none at all, or one locked by nobody on a mount whose locks
//   another mount of the same share does not see): only once the folder and
//   its lock file have been untouched for `stale_after`;
// - no lock file, and the folder empty or holding only files a FUSE driver
//   hid (what a run removing its folder leaves once its lock file is gone; a
//   run whose new folder is taken so makes another): at once;
// - anything else (no lock file and something in it, a link, another
//   user's, a mount point): never.
// Lock files are opened for writing (NFS locks only those), read-only when
// the filesystem refuses that (gvfs opens no existing file for writing).
std::size_t remove_dead_run_folders(const std::filesystem::path& parent,
                                    const RunFolderCleaning& cleaning = {});

}  // namespace kv
