/*
 * Turns what a device calls a file into a relative path under the destination root, then settles
 * which name it really gets. The wanted path is built from the inside out: the name is cleaned, a
 * HEIC name takes its JPEG form, then the date folders and the source folder go in front. The
 * choosing functions check that path against the caller's set of reserved names and, for most
 * choices, the disk, trying numbered names when it is taken. Whatever they answer is put in the
 * set first, so look-up and insertion must run as one step under the caller's lock. Only then is
 * the text split again into a native path.
 */
#include "transfer/paths.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <system_error>

#include "text/unicode.h"

namespace kv {
namespace {

char ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Folds only a to z, whatever the locale; bytes of non-ASCII letters must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
    return true;
}

bool is_reserved_device_name(std::string_view stem) {
    static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
    for (auto r : kPlain)
        if (ascii_iequals(stem, r)) return true;
    // Exactly four bytes with a digit from 1 to 9: "com1" is reserved, while "COM0" and the
    // five-byte "COM10" are ordinary names.
    if (stem.size() == 4 &&
        (ascii_iequals(stem.substr(0, 3), "COM") || ascii_iequals(stem.substr(0, 3), "LPT")))
        return stem[3] >= '1' && stem[3] <= '9';
    return false;
}

// Position of the "." that starts the extension: the last one, unless it is
// the first character of the name.
std::optional<std::size_t> extension_dot(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    // For "a.tar.gz" the answer is 5, so the extension is ".gz"; ".heic" has none and is all stem.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return dot;
}

bool is_continuation_byte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The longest prefix of `s` of at most `max_bytes` that ends at a character
// boundary (a stray continuation byte counts as a character of its own only
// when no lead byte precedes it within three bytes).
std::string_view prefix_at_boundary(std::string_view s, std::size_t max_bytes) {
    // Past this return `s` is longer than `max_bytes`, so reading `s[cut]` below stays in range.
    if (s.size() <= max_bytes) return s;
    std::size_t cut = max_bytes;
    std::size_t back = 0;
    // `s[cut]` is the first byte to be dropped. If it continues a character, the cut moves back to
    // that character's lead byte; three steps suffice because UTF-8 uses at most four bytes. With
    // the bytes 61 C3 A9 and a limit of 2, the cut moves from 2 to 1 and only "a" remains.
    while (cut > 0 && back < 3 && is_continuation_byte(s[cut])) {
        --cut;
        ++back;
    }
    if (is_continuation_byte(s[cut])) cut = max_bytes;  // not a sequence: cut bytes as they are
    return s.substr(0, cut);
}

// The earliest and latest second the calendar folders can name.
constexpr std::int64_t kCalendarFirstSecond = [] {
    using namespace std::chrono;
    return duration_cast<seconds>(sys_days(year{-32767} / January / 1).time_since_epoch()).count();
}();
constexpr std::int64_t kCalendarLastSecond = [] {
    using namespace std::chrono;
    // This is midnight at the start of the last day; the 86399 added below reaches its 23:59:59.
    return duration_cast<seconds>(sys_days(year{32767} / December / 31).time_since_epoch())
               .count() +
           86399;
}();

std::string date_folders(std::int64_t t) {
    using namespace std::chrono;
    // The year of a time outside these bounds would not fit the calendar type, so such a file goes
    // to "1970/01", as time 0 does.
    if (t < kCalendarFirstSecond || t > kCalendarLastSecond) t = 0;
    // `floor` rounds towards the past, so -1 falls on 31 December 1969 and gives "1969/12"; a
    // plain cast would round it up to 1970.
    const year_month_day ymd{floor<days>(sys_seconds{seconds{t}})};
    return fmt::format("{:04}/{:02}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()));
}

// `stem` + `tail`, the stem shortened so that the whole fits `max_bytes`.
std::string fit(std::string_view stem, std::string_view tail, std::size_t max_bytes) {
    if (stem.size() + tail.size() <= max_bytes) return std::string(stem) + std::string(tail);
    // Only the stem gives way. A 255-byte stem with ".JPG" and a limit of 255 leaves room for 251
    // bytes of it.
    const std::size_t room = tail.size() < max_bytes ? max_bytes - tail.size() : 0;
    return std::string(prefix_at_boundary(stem, room)) + std::string(tail);
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    // Going byte by byte cannot damage UTF-8 text: all bytes of a multi-byte character are 0x80 or
    // above, so none matches a case below.
    for (char c : name) {
        switch (c) {
            // A NUL left in place would end the name early once the path is handed to the system
            // as a C string.
            case '\0':
            case '"':
            case '*':
            case '/':
            case ':':
            case '<':
            case '>':
            case '?':
            case '\\':
            case '|':
                out.push_back('-');
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

std::string shorten_name(std::string_view name, std::size_t max_bytes) {
    if (name.size() <= max_bytes) return std::string(name);
    if (const auto dot = extension_dot(name)) {
        const std::string_view ext = name.substr(*dot);
        // Strictly less, so that at least one byte is left for the stem; a longer extension is cut
        // along with the rest of the name.
        if (ext.size() < max_bytes) {
            const std::string_view stem =
                prefix_at_boundary(name.substr(0, *dot), max_bytes - ext.size());
            // The stem comes back empty when its first character is wider than the room left; the
            // name is then cut as a whole and loses its extension.
            if (!stem.empty()) return std::string(stem) + std::string(ext);
        }
    }
    return std::string(prefix_at_boundary(name, max_bytes));
}

std::string sanitize_component(std::string_view name) {
    // `s` below is a view into this string, which must therefore live until `out` has been built.
    const std::string replaced = sanitize_file_name(name);
    std::string_view s = text::trim_white_space(replaced);
    while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
    if (s.empty()) return "untitled";
    const std::size_t first_dot = s.find('.');
    // The first dot counts here, not the last: "aux.tar.gz" has the stem "aux" and becomes
    // "_aux.tar.gz".
    const std::string_view stem = first_dot == std::string_view::npos ? s : s.substr(0, first_dot);
    std::string out = is_reserved_device_name(stem) ? "_" + std::string(s) : std::string(s);
    // Measured after the "_" was added, so that the extra byte counts towards the limit.
    if (out.size() > kMaxNameBytes) {
        out = shorten_name(out);
        // A cut without an extension may end in "." or " " again.
        while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
        // Reached, for example, by 300 dots followed by 300 letters: the extension is too long to
        // keep, the cut leaves 255 dots, and all of them are stripped.
        if (out.empty()) out = "untitled";
    }
    return out;
}

bool is_heic_name(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    // Unlike `extension_dot`, this accepts a dot in first place and a name with no dot: ".heic"
    // and "heic" both count, and `jpg_file_name` then appends to them instead of replacing.
    const std::string_view ext = dot == std::string_view::npos ? name : name.substr(dot + 1);
    return ascii_iequals(ext, "heic") || ascii_iequals(ext, "heif");
}

std::string jpg_file_name(std::string_view name) {
    const auto dot = extension_dot(name);
    const std::string_view stem = dot ? name.substr(0, *dot) : name;
    return fit(stem, ".JPG", kMaxNameBytes);
}

bool converts_to_jpeg(std::string_view device_filename, bool convert_heic) {
    // Cleaning can change the answer: "a.heic " with a trailing space has no HEIC extension until
    // the space is trimmed. `destination_layout_path` tests the cleaned name too, and the two must
    // stay in step.
    return convert_heic && is_heic_name(sanitize_component(device_filename));
}

std::vector<std::string> split_nonempty_segments(std::string_view path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // When no slash is left, `slash` becomes the size and `start` one more than it, which ends the
    // loop. "/a//b/" gives "a" and "b".
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        if (slash > start) out.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

std::string destination_layout_path(std::string_view filename,
                                    std::string_view source_relative_path,
                                    std::int64_t modified_at, const LayoutOptions& options) {
    std::string name = sanitize_component(filename);
    // The name must be cleaned before this test. With all layout options on, "IMG_1.HEIC" from
    // "DCIM/Camera" at 1700000000 ends up as "DCIM/2023/11/IMG_1.JPG".
    if (options.convert_heic && is_heic_name(name)) name = jpg_file_name(name);
    std::string path = options.date_folders ? date_folders(modified_at) + "/" + name : name;
    if (options.keep_source_folder) {
        const auto segments = split_nonempty_segments(source_relative_path);
        if (!segments.empty()) {
            // A match at any depth wins over the first folder, and one spelling is used for it:
            // "Pictures/screenshots" goes to "Screenshots", not "Pictures".
            bool screenshots = false;
            for (const auto& s : segments)
                if (ascii_iequals(s, "screenshots")) screenshots = true;
            const std::string folder = sanitize_component(
                screenshots ? std::string_view("Screenshots") : segments.front());
            path = fmt::format("{}/{}", folder, path);
        }
    }
    return path;
}

std::optional<std::string> build_destination_path(std::string_view filename,
                                                  std::string_view source_relative_path,
                                                  std::int64_t modified_at,
                                                  const LayoutOptions& options,
                                                  const std::filesystem::path& destination_root,
                                                  ReservedNames& reserved) {
    std::string path = destination_layout_path(filename, source_relative_path, modified_at, options);
    // Only the reserved names are consulted for the wanted path, not the disk. With `smart_copy`
    // off a path may be answered twice; the pipeline then asks for a collision name when the move
    // reports the name taken.
    if (options.smart_copy && reserved.count(path) != 0)
        return resolve_name_collision(path, destination_root, reserved);
    reserved.insert(path);
    return path;
}

namespace {

// An entry (even a dangling link) stands at the name under the root.
bool present_at(const std::filesystem::path& native) {
    // The answer may be outdated by the time the file is moved, so the pipeline still handles a
    // taken name at the move itself.
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(native, ec);
    return !ec && status.type() != std::filesystem::file_type::not_found;
}

}  // namespace

std::optional<ChosenName> resolve_name_collision(std::string_view relative_path,
                                                 const std::filesystem::path& destination_root,
                                                 ReservedNames& reserved, const IsSameFile& same) {
    const std::size_t last_slash = relative_path.rfind('/');
    const std::string_view folder = last_slash == std::string_view::npos
                                        ? std::string_view()
                                        : relative_path.substr(0, last_slash + 1);
    const std::string_view file =
        last_slash == std::string_view::npos ? relative_path : relative_path.substr(last_slash + 1);
    const auto dot = extension_dot(file);
    const std::string_view stem = dot ? file.substr(0, *dot) : file;
    const std::string_view ext = dot ? file.substr(*dot) : std::string_view();

    for (int n = 1; n <= kMaxCollisionSuffix; ++n) {
        // The number goes before the extension, and the stem shrinks to make room: a 255-byte name
        // ending in ".jpg" keeps 249 bytes of stem beside "_1.jpg". A name that already has a
        // number gets another: "a_1.jpg" leads to "a_1_1.jpg".
        std::string candidate =
            std::string(folder) + fit(stem, fmt::format("_{}{}", n, ext), kMaxNameBytes);
        // A reserved name was already given out from this set, so it is passed over without asking
        // `same`, even if the content there matches.
        if (reserved.count(candidate) != 0) continue;
        const auto native = destination_root / relative_to_native_path(candidate);
        bool already_there = false;
        if (present_at(native)) {
            // With an empty `same`, every entry found rules its name out.
            if (!same || !same(native)) continue;
            already_there = true;
        }
        // The set takes its copy before the next line moves `candidate` away.
        reserved.insert(candidate);
        return ChosenName{std::move(candidate), already_there};
    }
    return std::nullopt;
}

std::optional<std::string> resolve_name_collision(std::string_view relative_path,
                                                  const std::filesystem::path& destination_root,
                                                  ReservedNames& reserved) {
    auto chosen = resolve_name_collision(relative_path, destination_root, reserved, IsSameFile());
    if (!chosen) return std::nullopt;
    return std::move(chosen->relative);
}

std::optional<ChosenName> choose_destination_name(std::string_view wanted,
                                                  const std::filesystem::path& destination_root,
                                                  ReservedNames& reserved, const IsSameFile& same) {
    // A reserved `wanted` goes straight to the numbered names without a look at the disk.
    if (reserved.count(std::string(wanted)) == 0) {
        const auto native = destination_root / relative_to_native_path(wanted);
        const bool present = present_at(native);
        if (!present || (same && same(native))) {
            reserved.insert(std::string(wanted));
            // `present` can be true here only if `same` accepted the entry, so it serves directly
            // as `already_there`.
            return ChosenName{std::string(wanted), present};
        }
    }
    return resolve_name_collision(wanted, destination_root, reserved, same);
}

std::filesystem::path relative_to_native_path(std::string_view relative_path) {
    std::filesystem::path out;
    // Segments hold no "/", so none is absolute; appending an absolute path would replace what was
    // built so far.
    for (const auto& segment : split_nonempty_segments(relative_path)) out /= segment;
    return out;
}

std::optional<std::filesystem::path> relative_to_native_path(const std::filesystem::path& root,
                                                             std::string_view relative_path) {
    const auto segments = split_nonempty_segments(relative_path);
    // Without this, an empty path or "/" would yield the root folder itself as if it were a file's
    // place.
    if (segments.empty()) return std::nullopt;
    std::filesystem::path out = root;
    for (const auto& segment : segments) out /= segment;
    return out;
}

}  // namespace kv
