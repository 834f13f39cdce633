/*
 * Holds the process's single log subscriber and passes it the events it accepts. Callers take a
 * shared_ptr copy under g_mutex and use it after the lock is released, so a subscriber may itself
 * log or be replaced during a call without deadlock, and the copy keeps it alive until the call
 * returns. With no subscriber set, events are dropped.
 */
#include "lib/log/log.h"

#include <atomic>
#include <mutex>

namespace kv::log {
namespace {

std::mutex g_mutex;
// The one subscriber the design names; swapped atomically under g_mutex and
// copied out so that emitting never holds the lock.
std::shared_ptr<Subscriber> g_subscriber;

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    return "INFO";
}

// Escapes only the quote and the backslash; control characters stay as they are for the line
// formatter to handle.
std::string quoted(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    out.push_back('"');
    for (char c : value) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

Field q(std::string_view name, std::string_view value) {
    return Field{std::string(name), quoted(value)};
}

// Answers the first field of that name. The pointer refers into `fields` and is valid only while
// the event and that vector stay unchanged.
const std::string* Event::field(std::string_view name) const {
    for (const auto& fl : fields)
        if (fl.name == name) return &fl.value;
    return nullptr;
}

std::shared_ptr<Subscriber> set_subscriber(std::shared_ptr<Subscriber> subscriber) {
    std::lock_guard g(g_mutex);
    // After the swap the parameter holds the previous subscriber, so it is returned instead of
    // destroyed under the lock.
    std::swap(g_subscriber, subscriber);
    return subscriber;
}

std::shared_ptr<Subscriber> current_subscriber() {
    std::lock_guard g(g_mutex);
    return g_subscriber;
}

bool enabled(Level level, std::string_view target) {
    auto s = current_subscriber();
    return s && s->enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message,
           std::vector<Field> fields) {
    auto s = current_subscriber();
    if (!s || !s->enabled(level, target)) return;
    Event e{level, std::string(target), std::string(message), std::move(fields)};
    s->on_event(e);
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
    auto s = current_subscriber();
    // Tests before copying the list into a vector. The other overload then fetches the subscriber
    // and tests again.
    if (!s || !s->enabled(level, target)) return;
    event(level, target, message, std::vector<Field>(fields));
}

}  // namespace kv::log
