/*
 * Supplies the startup context, filled entirely from AppContext's member defaults.
 */
#include "lib/app_context.h"

namespace kv {

AppContext build_app_context() {
    return AppContext{};
}

}  // namespace kv
