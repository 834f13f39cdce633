// Putting a finished file under its final name.
//
// `publish_no_replace` moves a file into the destination and never replaces
// anything already there: on the same filesystem it is one rename that fails
// when the name exists (or a hard link, where such a rename is not offered;
// where links are not offered either, see below); across filesystems the content is copied into a
// hidden sibling of the target, flushed to disk, and that sibling is then
// published the same way before the source is removed. A taken name is
// reported as such (so the caller can pick the next collision name); on any
// failure the target is as it was, the source is kept, and no temporary file
// is left behind.
//
// Filesystems that offer neither (exfat-fuse) can still create a name
// exclusively. Given a folder for `records` (the run's private folder, which
// lies in the destination), the file is placed in three steps: the target is
// recorded there, the target is created empty and exclusively as a
// reservation, and the file is renamed over that reservation, which is the
// program's own. A crash between the steps leaves an empty file at the target
// that is no photo: the record lets `release_reservations` remove it, and
// only it, later. Without a `records` folder, or for a target that does not
// lie in the folder holding `records` (by the paths' texts, or with their
// links resolved), such a filesystem places nothing, and the error says why
// (with the errno of the refused link).
//
// A record ("reserved-XXXXXX") holds the target's path relative to the folder
// that holds the records' folder, "/" between its names, and a newline that
// ends it: "DCIM/IMG_0001.JPG\n". Relative, because a disk is often mounted
// elsewhere the next time (another mount point, another user, another
// computer), and the path it had then may lead to another disk by now.
// Records of older versions hold an absolute path instead.
//
// `replace_with_part` is for one file written as "<target>.part" beside its
// target: one rename(2) over the target, so the target is never missing or
// partial.
//
// Thread safety: the functions share no state; the syscall table passed in
// must be safe to use from the calling thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "core/io_error.h"

namespace kv::fileops {

// The calls the publisher makes that tests replace to simulate filesystems.
// Each answers 0 or an errno value.
class PublishSyscalls {
  public:
    virtual ~PublishSyscalls() = default;
    // renameat2(RENAME_NOREPLACE).
    virtual int rename_noreplace(const std::filesystem::path& from,
                                 const std::filesystem::path& to) = 0;
    // link(2).
    virtual int link(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // rename(2) over the program's own reservation of `to`.
    virtual int rename_over(const std::filesystem::path& from, const std::filesystem::path& to);
};

// The name prefix of a reservation's record in a run's private folder.
inline constexpr std::string_view kReservationRecordPrefix = "reserved-";

// The system's calls.
PublishSyscalls& system_publish_syscalls();

struct PublishError {
    enum class Kind {
        NameTaken,  // something already has the target's name; nothing was touched
        Io,         // any other failure; `io` holds it (ENOSPC/EDQUOT: disk full)
    };
    Kind kind = Kind::Io;
    IoError io;  // NameTaken: the EEXIST error

    bool name_taken() const { return kind == Kind::NameTaken; }
};

Expected<void, PublishError> publish_no_replace(const std::filesystem::path& source,
                                                const std::filesystem::path& target,
                                                PublishSyscalls& calls = system_publish_syscalls(),
                                                const std::filesystem::path& records = {});

// For each reservation recorded in `folder`: removes the reserved name when
// it is still an empty regular file (never one that holds data, or anything
// else), then the record. Names are resolved only below the folder that
// holds `folder` (the destination, wherever it is mounted now), from a
// descriptor of it, following no link and crossing no mount; a record that
// names anything outside (an absolute path, "..") acts on nothing. An older
// record's absolute path is acted on only when it lies, by its text, below
// the destination's path as given or with its links resolved; other paths
// are never looked at. For a folder no live run uses: a dead run's, or a
// run's own as it ends.
void release_reservations(const std::filesystem::path& folder);
// The same for the records' folder open as `records` (any descriptor of a
// folder, kept by the caller), `folder` its path as the run named it (for
// an older record's absolute path only): it works where that path no longer
// leads there, a destination lazily unmounted or reached without /proc.
void release_reservations(int records, const std::filesystem::path& folder);

// The names in the folder open as `folder` ("." and ".." left out), read
// through a descriptor of its own, so that `folder`'s offset is untouched;
// empty when it cannot be read.
std::vector<std::string> names_in_folder(int folder);

Expected<void, IoError> replace_with_part(const std::filesystem::path& part,
                                          const std::filesystem::path& target);

}  // namespace kv::fileops
