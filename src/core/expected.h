// The result type of every fallible operation: a value or one of the
// enumerated errors of the layer that failed.
#pragma once

#include <tl/expected.hpp>

namespace kv {

template <class T, class E>
using Expected = tl::expected<T, E>;

template <class E>
constexpr tl::unexpected<std::decay_t<E>> fail(E&& e) {
    return tl::unexpected<std::decay_t<E>>(std::forward<E>(e));
}

}  // namespace kv
