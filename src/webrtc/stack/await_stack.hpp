#pragma once
// Resumes a coroutine from a callback of the stack's, on any thread.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/query.hpp>
#include <asio/use_awaitable.hpp>

#include "core/context_service.hpp"

namespace nqw::webrtc::stack {

namespace detail {

// The awaits of one execution context that the stack has yet to complete.
// The stack may deliver after that context has gone: an await still here
// when the context shuts down is dropped with it, as asio drops its own
// operations, and a later delivery finds nothing to resume.
struct StackAwaits {
    std::mutex m;
    std::condition_variable idle;
    bool shut = false;                                   // under m
    std::uint64_t next_key = 1;                          // under m
    std::map<std::uint64_t, std::function<void()>> drops;  // under m: each takes its handler out unrun
    int delivering = 0;                                  // under m: resumptions being handed to the context

    // Registers a pending await and what drops it; its key.
    std::uint64_t add(std::function<void()> drop) {
        std::lock_guard lk(m);
        const std::uint64_t key = next_key++;
        drops.emplace(key, std::move(drop));
        return key;
    }
    // The await went without a delivery (the stack let go of its callback).
    void forget(std::uint64_t key) {
        std::lock_guard lk(m);
        drops.erase(key);
    }
    // True when the await was still pending: its resumption is then on its
    // way in, and holds the context's shutdown back until delivered().
    bool delivering_to(std::uint64_t key) {
        std::lock_guard lk(m);
        if (shut || drops.erase(key) == 0) return false;
        ++delivering;
        return true;
    }
    void delivered() {
        std::lock_guard lk(m);
        if (--delivering == 0) idle.notify_all();
    }

    void shut_down() {
        std::map<std::uint64_t, std::function<void()>> taken;
        {
            std::unique_lock lk(m);
            shut = true;
            taken.swap(drops);
            // A resumption on its way in reaches the context before it goes.
            idle.wait(lk, [this] { return delivering == 0; });
        }
        // Outside the lock: a dropped frame may hold further awaits.
        for (auto& [key, drop] : taken) drop();
    }
};

}  // namespace detail

// Runs `start(done)` and resumes the awaiting coroutine, on its own
// executor, with the value passed to `done` (called once, from any thread;
// a later call does nothing).
//
// The stack keeps its copies of `done` until it gets round to releasing
// them, maybe after the coroutine's io_context has gone. The first call
// takes the coroutine's handler out of `done`, and from then on it lives
// only in the resumption queued on its executor, which that context
// destroys with itself; a context that goes first drops the handler as it
// shuts down, so neither a late call nor a late release reaches it.
template <class T, class Start>
asio::awaitable<T> await_stack(Start start) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
        [start = std::move(start)](auto handler) mutable {
            using H = decltype(handler);
            // Held by the stack's copies of `done`; going without a delivery
            // takes its entry out of the context's awaits.
            struct Pending {
                std::mutex m;
                std::optional<H> handler;  // under m
                std::shared_ptr<detail::StackAwaits> awaits;
                std::uint64_t key = 0;
                ~Pending() {
                    if (awaits) awaits->forget(key);
                }
            };
            auto pending = std::make_shared<Pending>();
            auto& ctx = asio::query(asio::get_associated_executor(handler), asio::execution::context);
            pending->handler.emplace(std::move(handler));
            pending->awaits = core::context_state<detail::StackAwaits>(ctx);
            pending->key = pending->awaits->add([weak = std::weak_ptr<Pending>(pending)] {
                auto p = weak.lock();
                if (!p) return;
                std::optional<H> dropped;
                std::lock_guard plk(p->m);
                if (!p->handler) return;
                dropped.emplace(std::move(*p->handler));
                p->handler.reset();
            });
            start([pending](T v) {
                if (!pending->awaits->delivering_to(pending->key)) return;
                std::optional<H> h;
                {
                    std::lock_guard plk(pending->m);
                    if (pending->handler) {
                        h.emplace(std::move(*pending->handler));
                        pending->handler.reset();
                    }
                }
                if (h) {
                    // Not under the lock: the executor may resume the
                    // coroutine right here, and it may await the stack again.
                    auto ex = asio::get_associated_executor(*h);
                    asio::dispatch(ex,
                                   [handler = std::move(*h), v = std::move(v)]() mutable { handler(std::move(v)); });
                }
                pending->awaits->delivered();
            });
        },
        asio::use_awaitable);
}

}  // namespace nqw::webrtc::stack
