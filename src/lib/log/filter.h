// The log filter: which events pass, by level and target.
//
// Directives are comma-separated, each trimmed, empty items ignored:
//   level          the level for every target no directive names
//   target         every level for that target and the targets under it
//   target=level   that level for that target and the targets under it
// Levels are trace, debug, info, warn, error and off, in any letter case. A
// target matches every target that begins with it; the longest match wins.
// Targets no directive matches are off unless a bare level is given.
// Anything that does not parse, and an empty or absent value, is "info".
//
// A `Filter` is immutable after construction and safe to share across threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/log/log.h"

namespace kv::log {

// The variable that holds the filter directives.
inline constexpr const char* kFilterVariable = "KESTROVAN_LOG";

class Filter {
  public:
    // Info for every target.
    Filter();

    // The directives, or nullopt when any of them does not parse (or none is
    // given).
    static std::optional<Filter> try_parse(std::string_view directives);
    // The directives, falling back to "info".
    static Filter parse(std::string_view directives);
    // From the filter variable's value (nullopt when unset).
    static Filter from_env(const std::optional<std::string>& value);

    bool enabled(Level level, std::string_view target) const;

  private:
    struct Directive {
        std::string target;
        int max = 0;  // highest enabled level, 0 for off
    };
    int default_max_ = 0;
    std::vector<Directive> directives_;
};

}  // namespace kv::log
