// A transfer run's private temporary folder: ".kestrovan-tmp-XXXXXX" made
// with mkdtemp (mode 0700) inside the destination root, so that finished
// files reach their place by a rename on the same file system and no other
// run or user shares its names. The run holds an flock on the lock file
// inside it for its whole life; a later run into the same destination
// removes the folders whose lock it can take (a crashed run's), never a live
// one's. Every file made in it is created exclusively (`create_exclusive`).
//
// Ownership: move-only; the destructor removes the folder with its contents
// and then releases the lock. Not shared between threads without the owner's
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
// and whose lock file can be locked (no live run holds it). A folder without
// a lock file is left alone (a run may be between making it and locking it).
// Answers the number of folders removed.
std::size_t remove_dead_run_folders(const std::filesystem::path& parent);

}  // namespace kv
