/*
 * Rethrows a captured exception to read its text by type.
 */
#include "core/panic.h"

namespace kv {

std::string panic_message(const std::exception_ptr& e) {
    // Rethrowing a null pointer is undefined, so it is answered first.
    if (!e) return "unknown panic";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown panic";
    }
}

}  // namespace kv
