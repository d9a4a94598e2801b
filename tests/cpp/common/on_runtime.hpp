#pragma once
// Waits on the process runtime from a thread of the test (results need not
// be default-constructible).
#include <asio/awaitable.hpp>

#include "core/block_on.hpp"
#include "core/runtime.hpp"

namespace nqw::test {

template <class T>
T on_runtime(asio::awaitable<T> a) {
    return core::block_on(core::get_runtime(), std::move(a));
}

}  // namespace nqw::test
