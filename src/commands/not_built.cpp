/*
 * Answers a request with an error text naming its command.
 */
#include <fmt/format.h>

#include "commands/bodies.h"

namespace kv {

void answer_not_built(const shell::Request& r) {
    r.respond.err(fmt::format("{} is not built yet", r.command));
}

}  // namespace kv
