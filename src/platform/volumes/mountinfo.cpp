/*
 * Splits the table into lines, each line into fields, and turns the well-formed ones into entries.
 * The fields are views into the caller's text, and only the values kept in a MountEntry are
 * copied. Escapes are decoded after splitting, since a space decoded earlier would cut a path in
 * two.
 */
#include "platform/volumes/mountinfo.h"

#include <charconv>
#include <optional>

#include "platform/volumes/volume_text.h"

namespace kv {

namespace {

std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

std::optional<unsigned> parse_unsigned(std::string_view s) {
    unsigned v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The end check refuses trailing characters such as "17x"; from_chars itself refuses empty and
    // overflowing input.
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<MountEntry> parse_line(std::string_view line) {
    const auto f = split_fields(line);
    // id parent maj:min root mount-point options [optional...] - type source super-options
    if (f.size() < 10) return std::nullopt;
    // Optional fields vary in number, so the type and source are found from the "-" after them. In
    // "36 35 8:17 / /media/card rw shared:1 - vfat /dev/sdb1 rw" it is field 7, counted from 0,
    // with the type at 8 and the source at 9; without "shared:1" it is field 6.
    std::size_t sep = 6;
    while (sep < f.size() && f[sep] != "-") ++sep;
    if (sep + 2 >= f.size()) return std::nullopt;
    const auto colon = f[2].find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto major = parse_unsigned(f[2].substr(0, colon));
    const auto minor = parse_unsigned(f[2].substr(colon + 1));
    if (!major || !minor) return std::nullopt;
    MountEntry e;
    e.major = *major;
    e.minor = *minor;
    e.root = decode_octal_escapes(f[3]);
    e.mount_point = decode_octal_escapes(f[4]);
    e.fs_type = std::string(f[sep + 1]);
    e.source = decode_octal_escapes(f[sep + 2]);
    return e;
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
    std::vector<MountEntry> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (auto e = parse_line(line)) out.push_back(std::move(*e));
    }
    return out;
}

}  // namespace kv
