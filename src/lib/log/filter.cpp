/*
 * Parses filter directives into a default level plus a list of target prefixes, then tests events
 * against them. Levels are compared as numbers, with 0 for off and larger ones more verbose.
 * try_parse leaves the list with one entry per target, longest first, and enabled relies on that
 * order to stop at its first match.
 */
#include "lib/log/filter.h"

#include <algorithm>
#include <cctype>

namespace kv::log {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Nullopt means unknown text while 0 means off, so callers must test the optional and not the
// number.
std::optional<int> parse_level(std::string_view s) {
    std::string lower;
    for (char c : s)
        lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower == "off") return 0;
    if (lower == "error") return static_cast<int>(Level::Error);
    if (lower == "warn") return static_cast<int>(Level::Warn);
    if (lower == "info") return static_cast<int>(Level::Info);
    if (lower == "debug") return static_cast<int>(Level::Debug);
    if (lower == "trace") return static_cast<int>(Level::Trace);
    return std::nullopt;
}

// Module paths: letters, digits, "_" and the "::" separators.
bool valid_target(std::string_view s) {
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':';
    });
}

}  // namespace

Filter::Filter() : default_max_(static_cast<int>(Level::Info)) {}

std::optional<Filter> Filter::try_parse(std::string_view text) {
    Filter f;
    // Replaces the constructor's Info: with "net=debug" alone, targets outside "net" are off.
    f.default_max_ = 0;
    bool any = false;
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view item = trim(text.substr(0, comma));
        if (!item.empty()) {
            any = true;
            // Splits at the first "=", so "a=b=info" leaves "b=info" as the level and fails the
            // whole text.
            const std::size_t eq = item.find('=');
            if (eq == std::string_view::npos) {
                // A level name is tried before a target, so "debug" sets the default, while "net"
                // means everything for that target. Of several bare levels the last one stays.
                if (auto level = parse_level(item)) {
                    f.default_max_ = *level;
                } else if (valid_target(item)) {
                    f.directives_.push_back({std::string(item), static_cast<int>(Level::Trace)});
                } else {
                    return std::nullopt;
                }
            } else {
                const std::string_view target = trim(item.substr(0, eq));
                const auto level = parse_level(trim(item.substr(eq + 1)));
                if (!valid_target(target) || !level) return std::nullopt;
                f.directives_.push_back({std::string(target), *level});
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    // Text made only of blanks and commas counts as no filter, so parse falls back to info instead
    // of silencing everything.
    if (!any) return std::nullopt;
    // Longest first, so the first match is the most specific; for one target
    // named twice the later directive wins (stable sort keeps their order, so
    // erase the earlier duplicates first).
    std::vector<Directive> unique;
    // Walking backwards meets the later directive first. "a=info,ab=warn,a=debug" collects a=debug
    // and ab=warn, drops a=info, and sorts to ab=warn, a=debug.
    for (auto it = f.directives_.rbegin(); it != f.directives_.rend(); ++it)
        if (std::none_of(unique.begin(), unique.end(),
                         [&](const Directive& d) { return d.target == it->target; }))
            unique.push_back(*it);
    std::stable_sort(unique.begin(), unique.end(), [](const Directive& a, const Directive& b) {
        return a.target.size() > b.target.size();
    });
    f.directives_ = std::move(unique);
    return f;
}

Filter Filter::parse(std::string_view directives) {
    if (auto f = try_parse(directives)) return *f;
    return Filter();
}

Filter Filter::from_env(const std::optional<std::string>& value) {
    return value ? parse(*value) : Filter();
}

bool Filter::enabled(Level level, std::string_view target) const {
    int max = default_max_;
    for (const auto& d : directives_) {
        // A plain text prefix, not a module boundary: "net" also covers "network". For a target
        // shorter than the directive, substr gives the whole target, which cannot be equal.
        if (target.substr(0, d.target.size()) == d.target) {
            max = d.max;
            break;
        }
    }
    return static_cast<int>(level) <= max;
}

}  // namespace kv::log
