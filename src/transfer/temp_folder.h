// A transfer run's private temporary folder: ".kestrovan-tmp-XXXXXX" made
// with mkdtemp (mode 0700) inside the destination root, so that finished
// files reach their place by a rename on the same file system and no other
// run or user shares its names. The run holds an flock on the lock file
// inside it for its whole life; a later run into the same destination
// removes the folders whose lock it can take (a crashed run's), never a live
// one's. Every file made in it is created exclusively (`create_exclusive`).
// The names a run reserved in the destination (see publish.h) are recorded
// in it; removing the folder removes those a run left empty.
//
// Ownership: move-only; the destructor removes the folder: its contents
// while the lock is held, then the lock file once closed (FUSE drivers keep
// a file deleted while open as ".fuse_hidden…", which would keep the folder),
// then the folder. Not shared between threads without the owner's
// synchronisation (the run only reads `path()` after construction).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "core/expected.h"
#include "core/io_error.h"
#include "core/unique_fd.h"

namespace kv {

// The name prefix of every run's folder and the lock file inside it.
inline constexpr std::string_view kRunFolderPrefix = ".kestrovan-tmp-";
inline constexpr std::string_view kRunLockName = ".lock";

// Creates a new file with O_CREAT|O_EXCL|O_NOFOLLOW (mode 0600), open for
// writing: never an existing file, never through a symbolic link.
Expected<UniqueFd, IoError> create_exclusive(const std::filesystem::path& path);

class RunTempFolder {
  public:
    // Removes the dead runs' folders in `parent`, then makes this run's
    // folder there and locks it.
    static Expected<RunTempFolder, IoError> create_in(const std::filesystem::path& parent);

    RunTempFolder(RunTempFolder&& other) noexcept;
    RunTempFolder& operator=(RunTempFolder&& other) noexcept;
    RunTempFolder(const RunTempFolder&) = delete;
    RunTempFolder& operator=(const RunTempFolder&) = delete;
    ~RunTempFolder();

    const std::filesystem::path& path() const { return path_; }

    // Removes the folder now (the destructor then does nothing).
    void remove();

  private:
    RunTempFolder(std::filesystem::path path, UniqueFd lock);
    std::filesystem::path path_;
    UniqueFd lock_;
};

// Removes every "<prefix>*" folder directly in `parent` that this user owns
// and whose lock file can be locked (no live run holds it), and those
// without a lock file that are empty or hold only files a FUSE driver hid
// (what a run removing its folder leaves once its lock file is gone; a run
// whose new folder is taken so makes another). A folder without a lock
// file that holds anything else is left alone. Answers the number of
// folders removed.
std::size_t remove_dead_run_folders(const std::filesystem::path& parent);

}  // namespace kv
