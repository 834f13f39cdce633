#include "lib/log/filter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kv::log {
namespace {

constexpr const char* kDb = "kestrovan_lib::db::migration";
constexpr const char* kWpd = "kestrovan_lib::device::ffi::wpd";
constexpr const char* kBulk = "kestrovan_lib::device::ffi::wpd::bulk";
constexpr const char* kRoot = "kestrovan_lib";

struct Probe {
    Level level;
    const char* target;
    bool enabled;
};

struct FilterCase {
    std::optional<std::string> value;
    std::vector<Probe> probes;
};

TEST(LogFilter, DirectivesSelectLevelsByTheLongestMatchingTarget) {
    const std::vector<FilterCase> cases = {
        // Absent, empty, blank and only separators: info.
        {std::nullopt, {{Level::Info, kRoot, true}, {Level::Debug, kRoot, false}}},
        {"", {{Level::Info, kDb, true}, {Level::Debug, kDb, false}}},
        {"  ", {{Level::Warn, kDb, true}, {Level::Debug, kDb, false}}},
        {",,", {{Level::Info, kDb, true}, {Level::Debug, kDb, false}}},
        // A bare level, in any letter case.
        {"debug", {{Level::Debug, kWpd, true}, {Level::Trace, kWpd, false}}},
        {"WARN", {{Level::Warn, kRoot, true}, {Level::Info, kRoot, false}}},
        {"off", {{Level::Error, kRoot, false}}},
        {"trace", {{Level::Trace, kBulk, true}}},
        // target=level, and targets below it.
        {"warn,kestrovan_lib::db=debug",
         {{Level::Debug, kDb, true}, {Level::Info, kWpd, false}, {Level::Warn, kWpd, true}}},
        // The longest prefix wins, whatever the order of the directives.
        {"kestrovan_lib::device::ffi::wpd::bulk=error,kestrovan_lib::device=debug,info",
         {{Level::Warn, kBulk, false},
          {Level::Error, kBulk, true},
          {Level::Debug, kWpd, true},
          {Level::Debug, kRoot, false},
          {Level::Info, kRoot, true}}},
        {"kestrovan_lib=trace,kestrovan_lib::device::ffi::wpd=off",
         {{Level::Error, kWpd, false}, {Level::Error, kBulk, false}, {Level::Trace, kDb, true}}},
        // A bare target: every level there; other targets are off without a
        // bare level.
        {"kestrovan_lib::db", {{Level::Trace, kDb, true}, {Level::Error, kWpd, false}}},
        {"kestrovan_lib::db=info", {{Level::Info, kDb, true}, {Level::Error, kWpd, false}}},
        // Blanks around items and around "=".
        {" info , kestrovan_lib::db = debug ",
         {{Level::Debug, kDb, true}, {Level::Debug, kWpd, false}}},
        // The same target twice: the later directive holds.
        {"kestrovan_lib::db=error,kestrovan_lib::db=debug", {{Level::Debug, kDb, true}}},
        // Anything that does not parse makes the whole filter info, not the
        // valid part alone.
        {"debug,kestrovan_lib::db=loud", {{Level::Info, kDb, true}, {Level::Debug, kDb, false}}},
        {"=debug", {{Level::Info, kRoot, true}, {Level::Debug, kRoot, false}}},
        {"kestrovan_lib::db=", {{Level::Info, kDb, true}, {Level::Debug, kDb, false}}},
        {"trace,a=b=c", {{Level::Info, kRoot, true}, {Level::Trace, kRoot, false}}},
        {"kestrovan lib=debug", {{Level::Info, kRoot, true}, {Level::Debug, kRoot, false}}},
        {"[span]=debug", {{Level::Info, kRoot, true}, {Level::Debug, kRoot, false}}},
    };
    for (const auto& c : cases) {
        const Filter f = Filter::from_env(c.value);
        for (const auto& p : c.probes)
            EXPECT_EQ(f.enabled(p.level, p.target), p.enabled)
                << "filter \"" << c.value.value_or("<unset>") << "\" level " << level_name(p.level)
                << " target " << p.target;
    }
}

TEST(LogFilter, TryParseRefusesWhatParseReplacesWithInfo) {
    EXPECT_FALSE(Filter::try_parse("").has_value());
    EXPECT_FALSE(Filter::try_parse("verbose=").has_value());
    EXPECT_TRUE(Filter::try_parse("kestrovan_lib=debug").has_value());
}

}  // namespace
}  // namespace kv::log
