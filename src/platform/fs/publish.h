// Putting a finished file under its final name.
//
// `publish_no_replace` moves a file into the destination and never replaces
// anything already there: on the same filesystem it is one rename that fails
// when the name exists; across filesystems the content is copied into a
// hidden sibling of the target, flushed to disk, and that sibling is then
// published the same way before the source is removed. A taken name is
// reported as such (so the caller can pick the next collision name); on any
// failure the target is as it was, the source is kept, and no temporary file
// is left behind.
//
// `replace_with_part` is for one file written as "<target>.part" beside its
// target: one rename(2) over the target, so the target is never missing or
// partial.
//
// Thread safety: the functions share no state; the syscall table passed in
// must be safe to use from the calling thread.
#pragma once

#include <filesystem>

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
};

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
                                                PublishSyscalls& calls = system_publish_syscalls());

Expected<void, IoError> replace_with_part(const std::filesystem::path& part,
                                          const std::filesystem::path& target);

}  // namespace kv::fileops
