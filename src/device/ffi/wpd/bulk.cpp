/*
 * Turns the raw property values of device objects into entries, for one object or in chunks
 * through the bulk read. Both ways go through wpd_values_to_entry, which settles name, size, kind
 * and date. In a bulk fetch the device hands batches to BulkPropertiesCallback, which adds entries
 * to a BulkFetchState under its lock, while the fetching thread waits for the end, a cancel or the
 * slice limit. Each chunk has a state of its own, and what arrived is merged into one map.
 */
#include "device/ffi/wpd/bulk.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "device/ffi/wpd/text.h"
#include "lib/log/log.h"

namespace kv {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, so a leap day falls at its end and January and February
    // belong to the year before. For 2024-01-15: y 2023, era 5, yoe 23, mp 10, doy 320, doe 8720,
    // and 5 * 146097 + 8720 - 719468 = 19737.
    y -= m <= 2 ? 1 : 0;
    // Division truncates toward zero, so a negative year is first shifted by 399 to round down: -1
    // falls in era -1, not 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned mp = m > 2 ? m - 3 : m + 9;
    const unsigned doy = (153 * mp + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(std::int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Reads between `min` and `max` digits at `pos` (greedy).
bool read_number(std::string_view s, std::size_t& pos, std::size_t min, std::size_t max,
                 unsigned& out) {
    std::size_t n = 0;
    unsigned v = 0;
    while (n < max && pos + n < s.size() && s[pos + n] >= '0' && s[pos + n] <= '9') {
        v = v * 10 + static_cast<unsigned>(s[pos + n] - '0');
        ++n;
    }
    if (n < min) return false;
    pos += n;
    out = v;
    return true;
}

// A calendar time in one of the strptime-style formats, which must consume
// the whole text: %Y four digits, the other fields one or two.
std::optional<std::int64_t> parse_with(std::string_view text, std::string_view format) {
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::size_t pos = 0;
    for (std::size_t f = 0; f < format.size(); ++f) {
        if (format[f] == '%' && f + 1 < format.size()) {
            const char conv = format[++f];
            bool ok = false;
            switch (conv) {
                case 'Y':
                    ok = read_number(text, pos, 4, 4, year);
                    break;
                case 'm':
                    // Greedy reading matters in the format without separators: "2024115T..." is
                    // taken as month 11, day 5.
                    ok = read_number(text, pos, 1, 2, month);
                    break;
                case 'd':
                    ok = read_number(text, pos, 1, 2, day);
                    break;
                case 'H':
                    ok = read_number(text, pos, 1, 2, hour);
                    break;
                case 'M':
                    ok = read_number(text, pos, 1, 2, minute);
                    break;
                case 'S':
                    ok = read_number(text, pos, 1, 2, second);
                    break;
                default:
                    ok = false;
            }
            if (!ok) return std::nullopt;
            continue;
        }
        if (pos >= text.size() || text[pos] != format[f]) return std::nullopt;
        ++pos;
    }
    if (pos != text.size()) return std::nullopt;
    // The month is tested before days_in_month uses it as a table index. A leap second written as
    // 60 is refused.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
        minute > 59 || second > 59)
        return std::nullopt;
    return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

std::optional<std::int64_t> parse_text_date(std::string_view raw) {
    std::string_view t = wpd_text::trim(raw);
    if (t.empty()) return std::nullopt;
    if (auto dot = t.find('.'); dot != std::string_view::npos) t = t.substr(0, dot);
    while (!t.empty() && t.back() == 'Z') t.remove_suffix(1);
    // "20240115T103000.000Z" arrives here as "20240115T103000" and fits the first format: 19737 *
    // 86400 + 10 * 3600 + 30 * 60 = 1705314600.
    for (std::string_view fmt : {"%Y%m%dT%H%M%S", "%Y-%m-%dT%H:%M:%S", "%Y/%m/%d %H:%M:%S"})
        if (auto s = parse_with(t, fmt)) return s;
    return std::nullopt;
}

std::string valid_or_empty(const mtp::RawText& t) {
    if (!t || t->empty() || !wpd_text::is_valid_text(*t)) return {};
    return *t;
}

}  // namespace

WpdDate wpd_parse_date(const mtp::DateValue& value) {
    using Type = mtp::DateValue::Type;
    std::optional<std::int64_t> seconds;
    switch (value.type) {
        case Type::Missing:
            break;
        case Type::FileTime:
            // A file time counts 100 ns steps from 1601, so it is cut to whole seconds and moved
            // to the 1970 epoch; 0 is taken as no date.
            if (value.file_time != 0)
                seconds = static_cast<std::int64_t>(value.file_time / 10'000'000) - 11'644'473'600;
            break;
        case Type::OleDate: {
            const double v = value.ole_date;
            if (v == 0 || std::isinf(v) || std::isnan(v)) break;
            // OLE dates count days, and day 25569 is 1970-01-01: 45306.4375 gives 19737.4375 days,
            // or 1705314600 seconds. Rounding removes the small error of a binary fraction.
            const double r = std::round((v - 25569.0) * 86400.0);
            if (!(r > 0)) break;
            // As a double the literal is 2^63, one past the largest int64, and casting such a
            // value would be undefined.
            if (r >= 9223372036854775807.0)
                seconds = std::numeric_limits<std::int64_t>::max();
            else
                seconds = static_cast<std::int64_t>(r);
            break;
        }
        case Type::Text:
            seconds = parse_text_date(value.text);
            break;
    }
    if (!seconds || *seconds <= 0) return {};
    return {true, *seconds};
}

WpdObjectEntry wpd_values_to_entry(const mtp::ObjectValues& values) {
    WpdObjectEntry e;
    e.device_file_name = valid_or_empty(values.original_file_name);
    e.object_name = valid_or_empty(values.name);
    if (e.object_name.empty()) e.object_name = e.device_file_name;
    e.size = values.size.value_or(0);
    e.is_container =
        values.kind == mtp::ObjectKind::FunctionalObject || values.kind == mtp::ObjectKind::Folder;
    WpdDate d = wpd_parse_date(values.modified);
    // The creation date also steps in when a modification date is present but unusable, such as 0
    // or unreadable text.
    if (!d.found) d = wpd_parse_date(values.created);
    e.modified_at = d.found ? d.seconds : 0;
    return e;
}

std::optional<WpdObjectEntry> wpd_read_object_properties(mtp::Device& device,
                                                         const std::string& object_id) {
    auto values = device.get_values(object_id);
    if (!values) return std::nullopt;
    return wpd_values_to_entry(*values);
}

void BulkPropertiesCallback::on_values(std::vector<mtp::ObjectValues> batch) {
    // Entries are built before the lock is taken, so the waiting fetch is held up only while they
    // are moved in.
    std::vector<std::pair<std::string, WpdObjectEntry>> local;
    local.reserve(batch.size());
    for (const auto& values : batch) {
        if (!values.id || values.id->empty() || !wpd_text::is_valid_text(*values.id)) continue;
        local.emplace_back(*values.id, wpd_values_to_entry(values));
    }
    std::lock_guard g(state_->lock);
    state_->entries.insert(state_->entries.end(), std::make_move_iterator(local.begin()),
                           std::make_move_iterator(local.end()));
}

void BulkPropertiesCallback::on_end() {
    // Without the lock the flag could change between the fetch's test of it and its wait, and the
    // wake-up would be lost.
    std::lock_guard g(state_->lock);
    state_->done = true;
    state_->wake.notify_all();
}

std::optional<WpdEntryMap> wpd_bulk_fetch_properties(mtp::Device& device,
                                                     const std::vector<std::string>& ids,
                                                     std::stop_token cancel,
                                                     const WpdTiming& timing) {
    if (ids.empty()) return WpdEntryMap{};
    if (!device.has_bulk()) return std::nullopt;

    WpdEntryMap answer;
    answer.reserve(ids.size());
    std::size_t next = 0;
    while (next < ids.size()) {
        if (cancel.stop_requested()) return answer;
        const std::size_t take = std::min(ids.size() - next, kWpdBulkChunk);
        const std::vector<std::string> chunk(
            ids.begin() + static_cast<std::ptrdiff_t>(next),
            ids.begin() + static_cast<std::ptrdiff_t>(next + take));
        next += take;

        // A fresh state per chunk keeps late answers of a chunk given up on out of the next one's
        // entries and `done` flag.
        auto state = std::make_shared<BulkFetchState>();
        auto callback = std::make_shared<BulkPropertiesCallback>(state);
        auto request = device.start_bulk(chunk, callback);
        if (!request || !*request) {
            log::warn(kWpdBulkLogTarget,
                      "wpd bulk: chunk failed; per-object fallback fills the rest");
            return answer;
        }

        std::uint32_t slices = 0;
        std::unique_lock lock(state->lock);
        for (;;) {
            // Tested first, so a chunk that ended during its last slice counts as complete, not as
            // timed out.
            if (state->done) break;
            if (cancel.stop_requested()) {
                // on_values and on_end take this same lock; holding it across cancel() could
                // deadlock if the device waits there for a running answer.
                lock.unlock();
                (*request)->cancel();
                lock.lock();
                break;
            }
            // Only this chunk is given up: what has arrived is merged below, and the next chunk is
            // still asked for.
            if (slices >= timing.bulk_max_slices) {
                lock.unlock();
                log::warn(kWpdBulkLogTarget,
                          "wpd bulk: batch timed out; cancelling and falling back");
                (*request)->cancel();
                lock.lock();
                break;
            }
            timing.waiter->wait_for(lock, state->wake, timing.bulk_slice);
            ++slices;
        }
        auto entries = state->entries;
        // Unlocked before the resets, because dropping the last holder frees the mutex.
        lock.unlock();
        // Late answers may still arrive; they land in `state`, which the
        // receiver keeps alive.
        request->reset();
        callback.reset();
        state.reset();
        for (auto& [id, entry] : entries) answer.insert_or_assign(std::move(id), std::move(entry));
    }
    return answer;
}

}  // namespace kv
