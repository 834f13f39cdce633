/*
 * Loads and stores the preferences record as a JSON file. Loading passes the bytes through a raw
 * read, a UTF-8 check and the parser, and a failure at any of these stages ends in a default
 * record plus a log line, so callers get no error. Saving runs the other way and reports its first
 * error: folders, temporary file, flush, rename. The two command functions only add the path
 * lookup and an entry log line, and the file itself is all they share.
 */
#include "prefs/prefs_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/unique_fd.h"
#include "core/utf8.h"
#include "lib/log/log.h"
#include "paths/redact.h"

namespace kv {
namespace {

constexpr const char* kTarget = "kestrovan_lib::prefs";

enum class ReadOutcome { Ok, NotFound, Failed };

// `bytes` counts only when `outcome` is Ok: a read that fails midway leaves the part already read
// in it. `error` is filled for NotFound too.
struct ReadResult {
    ReadOutcome outcome = ReadOutcome::Ok;
    std::string bytes;
    IoError error;
};

ReadResult read_whole_file(const std::filesystem::path& path) {
    ReadResult out;
    // Without O_NONBLOCK a named pipe would hold the open until a writer
    // came, and every command behind this one with it.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        // Copied at once, since later calls may overwrite errno. ENOENT also covers a missing
        // folder on the way to the file.
        int e = errno;
        out.outcome = e == ENOENT ? ReadOutcome::NotFound : ReadOutcome::Failed;
        out.error = io_error_from_errno(e);
        return out;
    }
    struct stat st {};
    // Asks the open descriptor, not the path, so the check holds for the very file that is read
    // below.
    if (::fstat(fd.get(), &st) != 0) {
        out.outcome = ReadOutcome::Failed;
        out.error = last_io_error();
        return out;
    }
    if (!S_ISREG(st.st_mode)) {
        // A pipe, socket or device would block or never end; only a regular
        // file is read.
        out.outcome = ReadOutcome::Failed;
        // Opening a folder read-only succeeds, so a folder is caught here and not at the open.
        out.error = S_ISDIR(st.st_mode) ? io_error_from_errno(EISDIR)
                                        : io_error_custom("not a regular file");
        return out;
    }
    char buf[8192];
    // A short read is not the end; only 0 is. A file of 10000 bytes may come as 8192, 1808, then
    // 0.
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            out.outcome = ReadOutcome::Failed;
            out.error = last_io_error();
            return out;
        }
        if (n == 0) break;
        out.bytes.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Creates `dir` and every missing folder above it with mode 0700; an existing
// folder is no error.
Expected<void, IoError> create_folders(const std::filesystem::path& dir) {
    if (dir.empty()) return {};
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return fail(io_error_from_errno(ENOTDIR));
    }
    if (errno != ENOENT) return fail(last_io_error());
    // The root is its own parent, so the comparison ends the recursion there. With only /a
    // present, /a/b/c recurses to /a, then makes /a/b and last /a/b/c.
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        auto parent = create_folders(dir.parent_path());
        if (!parent) return parent;
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(last_io_error());
    return {};
}

std::filesystem::path prefs_path(const DataDirEnvironment& env) {
    return app_data_dir_or_panic(env) / kPrefsFileName;
}

}  // namespace

Prefs load_prefs(const std::filesystem::path& path) {
    const std::string shown = redact_path(path);
    auto read = read_whole_file(path);
    if (read.outcome == ReadOutcome::NotFound) {
        log::debug(kTarget, "prefs.json: not found, using defaults", {log::f("path", shown)});
        return Prefs{};
    }
    // Bytes that the lossy conversion would alter are not valid UTF-8. Testing this before parsing
    // logs them as a read failure, not a parse failure.
    if (read.outcome == ReadOutcome::Ok && lossy_utf8(read.bytes) != read.bytes) {
        read.outcome = ReadOutcome::Failed;
        read.error = io_error_custom("stream did not contain valid UTF-8");
    }
    if (read.outcome == ReadOutcome::Failed) {
        log::warn(kTarget, "prefs.json: read failed, using defaults",
                  {log::f("error", read.error.display()), log::f("path", shown)});
        return Prefs{};
    }
    auto prefs = ipc::parse_prefs_text(read.bytes);
    // One bad value costs the whole record: all ten keys fall back, not just the faulty one.
    if (!prefs) {
        log::warn(kTarget, "prefs.json: parse failed, using defaults",
                  {log::f("error", prefs.error()), log::f("path", shown)});
        return Prefs{};
    }
    return *prefs;
}

Expected<void, IoError> save_prefs(const std::filesystem::path& path, const Prefs& prefs) {
    if (path.has_parent_path()) {
        auto made = create_folders(path.parent_path());
        if (!made) return made;
    }
    auto temp = path;
    // Swaps ".json" for ".json.tmp" in the same folder, which keeps the rename within one file
    // system.
    temp.replace_extension("json.tmp");
    const std::string text = prefs_pretty_text(prefs);

    // Never through a link standing at the temporary name.
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return fail(last_io_error());
    // A temporary file left by another program may carry a wider mode; the
    // renamed file keeps whatever this one has.
    if (::fchmod(fd.get(), 0600) != 0) return fail(last_io_error());
    if (int code = write_all_fd(fd.get(), text.data(), text.size()))
        return fail(io_error_from_errno(code));
    // Must come before the rename, or a crash could leave the final name on content that never
    // reached the disk.
    if (::fsync(fd.get()) != 0) return fail(last_io_error());
    if (auto e = fd.close()) return fail(*e);

    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(last_io_error());
    return {};
}

Prefs prefs_get(const DataDirEnvironment& env) {
    log::debug(kTarget, "prefs_get IPC invoked");
    return load_prefs(prefs_path(env));
}

Expected<void, std::string> prefs_set(const DataDirEnvironment& env, const Prefs& prefs) {
    log::debug(kTarget, "prefs_set IPC invoked");
    auto saved = save_prefs(prefs_path(env), prefs);
    if (!saved) return fail(saved.error().display());
    return {};
}

}  // namespace kv
