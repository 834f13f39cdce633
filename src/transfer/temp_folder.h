// A transfer run's private temporary folder: ".kestrovan-tmp-XXXXXX" made
// with mkdtemp (mode 0700) inside the destination root, so that finished
// files reach their place by a rename on the same file system and no other
// run or user shares its names. The run holds an flock on the lock file
// inside it for its whole life; a later run into the same destination
// removes the folders no run can be using any more (see
// `remove_dead_run_folders`), never a live one's. Every file made in it is
// created exclusively (`create_exclusive`). The names a run reserved in the
// destination (see publish.h) are recorded in it; removing the folder
// removes those a run left empty.
//
// The lock file names the computer of the run that made it, because flock
// on sshfs, gvfs and SMB holds only between the programs of one computer: a
// lock taken there says nothing about a run on another computer that writes
// into the same shared folder. Its text is a few lines of "<key> <value>":
//
//   machine-id 0123456789abcdef0123456789abcdef   (/etc/machine-id)
//   host studio-pc                                 (the host name)
//
// either line missing when the computer does not tell it; a lock file of an
// older version is empty. While a run lives, a thread it owns touches the
// lock file (its modification time) every `kRunTouchEvery`, so that a run on
// another computer can tell a folder in use from one left by a crash.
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
    // folder there, locks it and starts touching it.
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
    RunTempFolder(std::filesystem::path path, UniqueFd lock, std::unique_ptr<Toucher> toucher);
    std::filesystem::path path_;
    UniqueFd lock_;
    std::unique_ptr<Toucher> toucher_;  // uses `lock_`'s descriptor; stopped before it closes
};

// Removes the "<prefix>*" folders directly in `parent` that this user owns
// and that no run can be using any more, and answers how many:
// - a lock file that cannot be locked (EWOULDBLOCK) is a live run's: never;
// - a lock file this computer's run made, locked here: at once (the lock
//   proves that run ended);
// - a lock file naming another computer or none (an older version's, which
//   may be another computer's), or one that cannot be locked for another
//   reason (a filesystem without locks; one that locks only files open for
//   writing and refuses to open this one so): only once the folder and its
//   lock file have been untouched for `stale_after`;
// - no lock file, and the folder empty or holding only files a FUSE driver
//   hid (what a run removing its folder leaves once its lock file is gone; a
//   run whose new folder is taken so makes another): at once;
// - anything else (no lock file and something in it, a link, another
//   user's): never.
// Lock files are opened for writing (NFS locks only those), read-only when
// the filesystem refuses that (gvfs opens no existing file for writing).
std::size_t remove_dead_run_folders(const std::filesystem::path& parent,
                                    const RunFolderCleaning& cleaning = {});

}  // namespace kv
