/*
 * Answers whether a package is installed by reading the whole dpkg status file and parsing it, or
 * by looking for an executable when that file does not exist. The parser walks the text line by
 * line, gathers the fields of a stanza, and judges them when the stanza ends; a rank decides
 * between several matching stanzas. It works on views into the text, so the text must outlive the
 * parse. Nothing is cached: each query reads the file again.
 */
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "core/io_error.h"
#include "platform/pkgstatus/package_status.h"

namespace kv::pkgstatus {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // Without the cast, a byte above 127 could reach `tolower` as a negative value,
               // which is undefined.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

// "install ok installed" and the like.
PackageState state_of(std::string_view status) {
    const auto w = words(status);
    // A status without exactly three words cannot be judged, so the package counts as Partial
    // rather than absent. Of the well-formed ones, "deinstall ok config-files" gives NotInstalled
    // and "install reinstreq installed" gives Partial.
    if (w.size() != 3) return PackageState::Partial;
    const std::string_view flag = w[1];
    const std::string_view st = w[2];
    if (st == "not-installed" || st == "config-files") return PackageState::NotInstalled;
    // "reinstreq" marks a package dpkg itself considers broken.
    if (st == "installed" && flag == "ok") return PackageState::Installed;
    return PackageState::Partial;
}

// Orders the states by how installed they are; the enum's own order does not.
int rank(PackageState s) {
    switch (s) {
        case PackageState::Installed:
            return 2;
        case PackageState::Partial:
            return 1;
        case PackageState::NotInstalled:
            return 0;
    }
    return 0;
}

Expected<std::string, int> read_all(const std::filesystem::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first because `close` may overwrite `errno`.
            const int err = errno;
            ::close(fd);
            return fail(err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

bool is_executable_file(const std::filesystem::path& p) {
    struct stat st {};
    // `stat` follows symbolic links, so a link to a program counts. One execute bit is enough,
    // whether or not this process may use it.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

std::vector<std::filesystem::path> standard_program_folders() {
    return {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"};
}

PackageState parse_dpkg_status(std::string_view text, std::string_view package) {
    PackageState best = PackageState::NotInstalled;
    bool in_package = false;
    std::optional<std::string_view> status;
    auto end_stanza = [&] {
        if (in_package) {
            // A stanza that names the package but has no status field counts as Partial.
            const PackageState s = status ? state_of(*status) : PackageState::Partial;
            if (rank(s) > rank(best)) best = s;
        }
        // Both are reset so that no field leaks into the next stanza.
        in_package = false;
        status.reset();
    };
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        // Must come before the continuation test: a line of blanks alone ends the stanza, though
        // it starts with a space. It also ensures that `line.front()` below has a character to
        // read.
        if (trim(line).empty()) {
            end_stanza();
            continue;
        }
        if (line.front() == ' ' || line.front() == '\t') continue;  // continuation
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trim(line.substr(colon + 1));
        if (iequals(name, "Package")) {
            in_package = value == package;
        } else if (iequals(name, "Status")) {
            // Kept whichever package the stanza names, since the status may come before the
            // package field; `end_stanza` decides whether it matters.
            status = value;
        }
    }
    // The last stanza may end with the text instead of a blank line.
    end_stanza();
    return best;
}

DpkgPackageStatus::DpkgPackageStatus(std::filesystem::path status_file,
                                     std::vector<std::filesystem::path> program_folders)
    : status_file_(std::move(status_file)), program_folders_(std::move(program_folders)) {}

Expected<PackageState, std::string> DpkgPackageStatus::state(std::string_view package,
                                                             std::string_view executable) {
    auto text = read_all(status_file_);
    if (text) return parse_dpkg_status(*text, package);
    // Only a missing file leads to the search by executable. Another error, such as EACCES, is
    // reported, because the database may exist and say otherwise.
    if (text.error() != ENOENT)
        return fail(fmt::format("{}: {}", status_file_.string(),
                                io_error_from_errno(text.error()).display()));
    // No package database on this system: the program's presence decides.
    for (const auto& folder : program_folders_)
        if (is_executable_file(folder / std::string(executable))) return PackageState::Installed;
    return PackageState::NotInstalled;
}

}  // namespace kv::pkgstatus
