/*
 * Writes JSON on one line, leaving non-ASCII characters as unescaped UTF-8.
 */
#include "commands/respond.h"

namespace kv {

std::string dump_json(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kv
