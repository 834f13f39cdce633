// Reading a card's folders ahead of the listing that walks them.
//
// The listing walks folders one after another on its own thread; most of
// its time is the kernel's answer to one lstat per entry. A few threads read
// the folders the listing will come to next (their names, and an lstat of
// each entry that is not hidden), so that by the time the listing reaches a
// folder its entries are usually known.
//
// What the listing sees does not change: it still opens each folder from the
// mount point when it reaches it, and takes a folder read ahead only when the
// folder it opened then is the one that was read (same device and inode, same
// modification and change times) and the read succeeded; otherwise it reads
// the folder itself, as it would have without help.
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/expected.h"
#include "device/ffi/storage/volume_files.h"

namespace kv::storage {

// What lstat answered for one entry of a folder.
struct EntryStat {
    int error = 0;  // errno; 0: `st` holds the answer
    struct stat st {};
};

// One folder as read: its names in byte order and, for each name that does
// not start with "." or "$" (entries the listing leaves out unread), what
// lstat answered; hidden names keep an empty answer.
struct FolderEntries {
    std::vector<std::string> names;
    std::vector<EntryStat> stats;  // one per name
};

// Reads the open folder `dir`: read_folder_names, then an lstat of each
// entry relative to `dir` (for a folder of a thousand entries or more, on a
// few threads of its own besides the caller's, all joined before it
// answers). Fails with read_folder_names' errno, or with ECANCELED when
// `stop` fires.
Expected<FolderEntries, int> read_folder_entries(int dir, const std::stop_token& stop);

// True when the two answers describe one folder in one state.
bool same_folder_state(const struct stat& a, const struct stat& b);

// Opens a folder of the volume by its relative path, as the listing does.
using OpenFolderFn = std::function<Expected<UniqueFd, OpenFailure>(const std::string& rel)>;

// Threads: `want` and `take` are called from the listing's thread only; the
// opener is called from the helper threads and must be safe to call from
// several at once. The destructor stops the helpers (a read in progress
// ends at its next entry) and joins them; so does the listing's cancel.
class FolderReadAhead {
  public:
    struct Job;

    // At most `threads` helpers, started only once two or more folders are
    // waiting; at most `most_ahead` folders read (or being read) and not yet
    // taken.
    // `cancel`: the listing's; once it fires, a read in progress ends at its
    // next entry (its folder is then not taken) and nothing more is read.
    FolderReadAhead(OpenFolderFn open, unsigned threads, std::size_t most_ahead,
                    std::stop_token cancel = {});
    ~FolderReadAhead();
    FolderReadAhead(const FolderReadAhead&) = delete;
    FolderReadAhead& operator=(const FolderReadAhead&) = delete;

    // The listing will reach `rel`; folders wanted last are read first, as a
    // depth-first walk over a stack reaches them.
    std::shared_ptr<Job> want(std::string rel);
    // The folder's entries when a helper read it (waits while one is reading
    // it) and `now`, the listing's own look at the folder, matches what the
    // helper saw; nothing when no helper got to it (it will not be read
    // afterwards), when its read failed or when the folder changed since.
    std::optional<FolderEntries> take(Job& job, const struct stat& now);
    // The listing will not take `job` (it could not open the folder): a
    // helper does not read it, or lets go of what it read.
    void drop(Job& job);

  private:
    void help();
    void unqueue_locked(Job& job);

    OpenFolderFn open_;
    const unsigned most_threads_;
    const std::size_t most_ahead_;
    std::stop_source stop_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<Job>> waiting_;  // newest last
    std::size_t queued_ = 0;                     // jobs in `waiting_` no one has taken
    std::size_t ahead_ = 0;                      // read or being read, not yet taken
    // Stops the helpers when the listing is cancelled.
    std::optional<std::stop_callback<std::function<void()>>> on_cancel_;
    std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

}  // namespace kv::storage
