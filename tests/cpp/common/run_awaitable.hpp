#pragma once
// Runs a coroutine from a test's own thread and waits, bounded, for what it
// returns or throws.
#include <chrono>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace nqw::test {

// Hands `a`'s value or exception to `p`.
template <class T>
asio::awaitable<void> deliver_to_promise(asio::awaitable<T> a, std::shared_ptr<std::promise<T>> p) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(a);
            p->set_value();
        } else {
            p->set_value(co_await std::move(a));
        }
    } catch (...) {
        p->set_exception(std::current_exception());
    }
}

// Spawns `a` on `ex` and returns its result (or rethrows its exception).
// When it is not done within `limit`, `on_timeout()` runs; it must throw or
// end the process, since the coroutine may still be using what it refers to.
template <class T, class Executor, class Rep, class Period, class OnTimeout>
T run_awaitable(Executor&& ex, asio::awaitable<T> a, std::chrono::duration<Rep, Period> limit,
                OnTimeout on_timeout) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    asio::co_spawn(ex, deliver_to_promise(std::move(a), p), asio::detached);
    if (f.wait_for(limit) != std::future_status::ready) on_timeout();
    return f.get();
}

}  // namespace nqw::test
