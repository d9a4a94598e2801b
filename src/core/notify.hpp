#pragma once
// One-permit wake-up for one waiter at a time: notify() stores a permit when
// nobody waits, so a wake-up between a check and the wait is never lost.
//
// notify() is safe from any thread, also once the io_context that runs the
// waiter has gone: a Notify built on a runtime worker pokes only while that
// runtime's io_context is known to be alive. The object itself must go
// before its io_context does, so hold it in the waiter's coroutine frame (or
// weakly from elsewhere).
#include <chrono>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/runtime.hpp"

namespace nqw::core {

class Notify {
public:
    explicit Notify(asio::any_io_executor ex) : ch_(std::move(ex), 1), rt_(current_runtime_handle()) {}

    void notify() {
        if (rt_.empty()) {
            poke();  // not on a runtime: the io_context's owner keeps it alive
            return;
        }
        rt_.with_io_alive([this] { poke(); });
    }

    // Completes once a permit is there (taking it); throws operation_aborted
    // when the wait is cancelled.
    asio::awaitable<void> wait() {
        const bool woken = co_await wait_quiet();
        if (!woken) throw std::system_error(asio::error::operation_aborted);
    }

    // True when woken, false when `limit` passed first.
    // The race runs on a strand of its own: on a multi-threaded io_context
    // the two branches and the loser's cancellation must not run at once.
    asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration limit) {
        auto strand = asio::make_strand(co_await asio::this_coro::executor);
        auto race = [this, limit]() -> asio::awaitable<bool> {
            using namespace asio::experimental::awaitable_operators;
            asio::steady_timer timer(co_await asio::this_coro::executor, limit);
            std::error_code ec;
            auto r = co_await (wait_quiet() || timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
            co_return r.index() == 0;
        };
        bool woken = co_await asio::co_spawn(strand, std::move(race), asio::use_awaitable);
        co_return woken;
    }

private:
    // False when cancelled; never throws, as the loser of a race is cancelled.
    asio::awaitable<bool> wait_quiet() {
        std::error_code ec;
        co_await ch_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) co_return true;
        // Cancelling a pending receive leaves this Asio's channel refusing
        // every later try_send; closing and resetting restores the buffered
        // state. A notify() that lands in between is lost, which is why a
        // woken-or-not caller polls its sources again before it waits.
        ch_.close();
        ch_.reset();
        co_return false;
    }
    void poke() { ch_.try_send(std::error_code{}, true); }

    asio::experimental::concurrent_channel<void(std::error_code, bool)> ch_;
    RuntimeHandle rt_;
};

}  // namespace nqw::core
