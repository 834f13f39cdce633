// A destination folder held open for a whole run, so that everything the run
// makes inside it is made below the very folder it started in.
//
// A path is looked up anew at every use: when the disk under a mount point
// goes away (a lazy unmount, a dropped network share), the mount point's
// empty folder on the computer's own disk answers in its place, and a run
// that went on by path would make its folders, files and ledger rows there.
// A descriptor of the folder instead keeps naming the folder it was opened
// on. `PinnedFolder` opens the root once and offers:
//   - `path()`, the kernel's own path of the descriptor ("/proc/self/fd/<n>/."),
//     for the code that works with paths (publishing, hashing, file times,
//     flushes, the private folder): every lookup below it starts at the
//     descriptor and never at the user's path. Such a path means something
//     in this process only and only while the object lives; it is never
//     shown, logged or stored: `shown()` and `shown_text()` give the user's
//     path back for that. Where /proc is not mounted, `path()` is the folder
//     the user's path named at the start, every link resolved, and only
//     `still_there()` guards the run.
//   - `make_folders`, which makes the missing folders of a path below the
//     root relative to the descriptor, never the root or anything above it.
//   - `remove_file`, relative to the descriptor.
//   - `still_there()`: whether the user's path still names the folder that
//     was opened (same device and inode, and the folder not deleted), as the
//     filesystem answers now: never the kernel's cached attributes, which
//     outlive a FUSE share whose daemon died. On a network share or a FUSE
//     filesystem each call is a round trip to it (blocking while it does not
//     answer).
//
// Ownership: move-only; owns the descriptor, closed by the destructor. Every
// path made from `path()` must be out of use before then. Threads: every
// member is const and safe to call from several threads at once.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/expected.h"
#include "core/io_error.h"
#include "core/unique_fd.h"

namespace kv::fileops {

class PinnedFolder {
  public:
    // Opens `root` (a link to a folder is followed: the folder it names is
    // the root); fails with the error of the open when it is no folder.
    static Expected<PinnedFolder, IoError> open(const std::filesystem::path& root);

    PinnedFolder(PinnedFolder&&) noexcept = default;
    PinnedFolder& operator=(PinnedFolder&&) noexcept = default;
    PinnedFolder(const PinnedFolder&) = delete;
    PinnedFolder& operator=(const PinnedFolder&) = delete;
    ~PinnedFolder() = default;

    int fd() const { return fd_.get(); }
    // The root as the user gave it.
    const std::filesystem::path& shown() const { return shown_; }
    // The root for path-typed operations (see above). In-process only.
    const std::filesystem::path& path() const { return path_; }

    // `p` with `path()` in front replaced by `shown()`; anything else as it is.
    std::filesystem::path shown_for(const std::filesystem::path& p) const;
    // `text` with every mention of `path()` replaced by `shown()`: for error
    // texts that may name a file below the root.
    std::string shown_text(std::string text) const;

    // Makes every missing folder of `relative` (a folder below the root,
    // e.g. "2024/05"), top down, relative to the descriptor. Answers the
    // folders it made, relative, top down. Links on the way are followed as
    // mkdir follows them.
    Expected<std::vector<std::filesystem::path>, IoError> make_folders(
        const std::filesystem::path& relative) const;
    // Removes the file `relative` below the root; absent is no error.
    Expected<void, IoError> remove_file(const std::filesystem::path& relative) const;

    // True while the user's path (links followed) names the opened folder
    // and the folder is not deleted, both asked of the filesystem itself.
    bool still_there() const;

  private:
    PinnedFolder(UniqueFd fd, std::filesystem::path shown, std::filesystem::path path, dev_t dev,
                 ino_t ino);
    UniqueFd fd_;
    std::filesystem::path shown_;
    std::filesystem::path path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

}  // namespace kv::fileops
