#pragma once
// Runs an awaitable on the process runtime and waits for its result.
#include <asio/awaitable.hpp>

#include "core/block_on.hpp"
#include "core/runtime.hpp"

namespace nqw::registry::test {

template <class T>
T run(asio::awaitable<T> a) {
    return core::block_on(core::get_runtime(), std::move(a));
}

}  // namespace nqw::registry::test
