#pragma once
// Resumes a coroutine from a callback of the stack's, on any thread.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/use_awaitable.hpp>

namespace nqw::webrtc::stack {

// Runs `start(done)` and resumes the awaiting coroutine, on its own
// executor, with the value passed to `done` (called once, from any thread;
// a later call does nothing).
//
// The first call takes the coroutine's handler out of `done`: the stack
// keeps its copies of `done` until it gets round to releasing them, maybe
// after the coroutine's io_context has gone, and a handler released there
// unwinds its coroutine through that context. Once taken, the handler lives
// only in the resumption queued on its executor, which that context
// destroys with itself.
template <class T, class Start>
asio::awaitable<T> await_stack(Start start) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
        [start = std::move(start)](auto handler) mutable {
            using H = decltype(handler);
            struct Pending {
                std::mutex m;
                std::optional<H> handler;
            };
            auto pending = std::make_shared<Pending>();
            pending->handler.emplace(std::move(handler));
            start([pending](T v) {
                std::optional<H> h;
                {
                    std::lock_guard lk(pending->m);
                    if (!pending->handler) return;
                    h.emplace(std::move(*pending->handler));
                    pending->handler.reset();
                }
                auto ex = asio::get_associated_executor(*h);
                asio::dispatch(ex, [handler = std::move(*h), v = std::move(v)]() mutable { handler(std::move(v)); });
            });
        },
        asio::use_awaitable);
}

}  // namespace nqw::webrtc::stack
