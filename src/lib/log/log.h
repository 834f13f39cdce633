// Structured logging: an event is a level, a target, a message and named
// fields. Call sites use `kv::log::info(target, message, {fields})`.
//
// One subscriber is installed per process (`set_subscriber`), normally the
// one built by `init_logging` in logger.h; until then events are dropped.
// Events may be emitted from any thread; the subscriber is responsible for its
// own synchronisation.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kv::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// One named field. `value` is the text written after "name="; control
// characters in it are escaped when the line is written.
struct Field {
    std::string name;
    std::string value;
};

// Display form: the text as it is ("udid=ABC").
inline Field f(std::string_view name, std::string_view value) {
    return Field{std::string(name), std::string(value)};
}
inline Field f(std::string_view name, const char* value) {
    return f(name, std::string_view(value));
}
inline Field f(std::string_view name, const std::string& value) {
    return f(name, std::string_view(value));
}
inline Field f(std::string_view name, bool value) {
    return Field{std::string(name), value ? "true" : "false"};
}
template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
inline Field f(std::string_view name, I value) {
    return Field{std::string(name), std::to_string(value)};
}
// Debug form of a text: quoted, with quotes and backslashes escaped
// ("name=\"a \\\"b\\\"\"").
Field q(std::string_view name, std::string_view value);
// Quotes and escapes a text as the debug form does.
std::string quoted(std::string_view value);

struct Event {
    Level level;
    std::string target;
    std::string message;
    std::vector<Field> fields;
    // Value of the named field, or nullptr.
    const std::string* field(std::string_view name) const;
};

class Subscriber {
  public:
    virtual ~Subscriber() = default;
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void on_event(const Event& event) = 0;
};

// Installs the process-wide subscriber (nullptr removes it). Returns the
// previous one.
std::shared_ptr<Subscriber> set_subscriber(std::shared_ptr<Subscriber> subscriber);
std::shared_ptr<Subscriber> current_subscriber();

bool enabled(Level level, std::string_view target);
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});
void event(Level level, std::string_view target, std::string_view message,
           std::vector<Field> fields);

inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> fs = {}) {
    event(Level::Error, t, m, fs);
}
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> fs = {}) {
    event(Level::Warn, t, m, fs);
}
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> fs = {}) {
    event(Level::Info, t, m, fs);
}
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> fs = {}) {
    event(Level::Debug, t, m, fs);
}
inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> fs = {}) {
    event(Level::Trace, t, m, fs);
}

}  // namespace kv::log
