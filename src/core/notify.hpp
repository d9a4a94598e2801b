#pragma once
// One-permit wake-up for one waiter at a time: notify() stores a permit when
// nobody waits, so a wake-up between a check and the wait is never lost.
//
// notify() is safe from any thread, also once the io_context that runs the
// waiter has gone: a Notify built on a runtime worker pokes only while that
// runtime's io_context is known to be alive. The object itself must go
// before its io_context does, so hold it in the waiter's coroutine frame (or
// weakly from elsewhere).
//
// A wake-up resumes the waiter as a continuation of the notifying handler
// (asio::defer): on a worker of the waiter's io_context no other thread is
// woken for it, which is what a hand-off between two tasks should cost.
// Resume::Here goes further and runs the waiter inside notify() when its
// executor lets this thread run it (a strand nobody holds, or the
// io_context itself): no scheduler turn at all. Only a caller that holds no
// lock the waiter may take, and is not itself a cancellation handler, may
// ask for it. The waiter runs until its next suspension; one that wakes its
// waker back finds it running, not waiting, and leaves a permit, so a
// coroutine is on the stack at most once however long a burst is.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/defer.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/context_service.hpp"
#include "core/runtime.hpp"

namespace nqw::core {

// How a wake-up resumes its waiter (see above).
enum class Resume { Deferred, Here };

namespace detail {

// A stored completion handler of signature void(std::error_code).
struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(std::error_code ec, Resume how = Resume::Deferred) = 0;
};

template <class Handler>
struct WaiterImpl final : Waiter {
    explicit WaiterImpl(Handler&& h) : handler(std::move(h)) {}
    void complete(std::error_code ec, Resume how) override {
        auto ex = asio::get_associated_executor(handler);
        auto run = [h = std::move(handler), ec]() mutable { std::move(h)(ec); };
        // A continuation of whatever woke it: the waking thread runs it next
        // instead of waking an idle one.
        if (how == Resume::Here)
            asio::dispatch(ex, std::move(run));
        else
            asio::defer(ex, std::move(run));
    }
    Handler handler;
};

struct NotifyState;

// The pending waits of one execution context's Notify objects. Shutting the
// context down drops them (as asio drops its own pending operations), so a
// coroutine left waiting frees its frame instead of leaking it.
struct NotifyWaits {
    std::mutex m;
    bool shut = false;
    std::unordered_set<NotifyState*> states;
    void shut_down();
};

struct NotifyState {
    std::mutex m;
    bool permit = false;
    bool shut = false;
    std::uint64_t gen = 0;  // the current (or last) wait
    std::unique_ptr<Waiter> waiter;
    std::shared_ptr<NotifyWaits> waits;

    explicit NotifyState(std::shared_ptr<NotifyWaits> w) : waits(std::move(w)) {
        std::lock_guard lock(waits->m);
        if (waits->shut) shut = true;
        else waits->states.insert(this);
    }
    ~NotifyState() {
        std::lock_guard lock(waits->m);
        waits->states.erase(this);
    }
    // Ends wait `id` with `ec` if it is still pending.
    void finish(std::uint64_t id, std::error_code ec) {
        std::unique_ptr<Waiter> w;
        {
            std::lock_guard lock(m);
            if (!waiter || gen != id) return;
            w = std::move(waiter);
        }
        w->complete(ec);
    }
};

inline void NotifyWaits::shut_down() {
    std::vector<std::unique_ptr<Waiter>> dropped;
    {
        std::lock_guard lock(m);
        shut = true;
        for (NotifyState* s : states) {
            std::lock_guard slock(s->m);
            s->shut = true;
            if (s->waiter) dropped.push_back(std::move(s->waiter));
        }
    }
    // Outside the locks: a dropped frame may release its Notify.
    dropped.clear();
}

}  // namespace detail

class Notify {
    bool take_permit() {
        std::lock_guard lock(s_->m);
        return std::exchange(s_->permit, false);
    }
    std::uint64_t next_gen() {
        std::lock_guard lock(s_->m);
        return ++s_->gen;
    }

    // Wait `id` (its number tells a stale cancellation or timer from the
    // current wait): completes at once when a permit came in meanwhile, else
    // when notified, cancelled or finished by its timer.
    template <class Token>
    auto async_wait(std::uint64_t id, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code)>(
            [s = s_, id](auto handler) {
                using H = decltype(handler);
                auto slot = asio::get_associated_cancellation_slot(handler);
                std::unique_lock lock(s->m);
                if (std::exchange(s->permit, false) || s->shut) {
                    lock.unlock();
                    const std::error_code ec =
                        s->shut ? std::error_code(asio::error::operation_aborted) : std::error_code();
                    detail::WaiterImpl<H>(std::move(handler)).complete(ec, Resume::Deferred);
                    return;
                }
                s->waiter = std::make_unique<detail::WaiterImpl<H>>(std::move(handler));
                if (slot.is_connected()) {
                    slot.assign([weak = std::weak_ptr<detail::NotifyState>(s), id](asio::cancellation_type) {
                        if (auto st = weak.lock()) st->finish(id, asio::error::operation_aborted);
                    });
                }
            },
            token);
    }


public:
    explicit Notify(asio::any_io_executor ex)
        : s_(std::make_shared<detail::NotifyState>(
              context_state<detail::NotifyWaits>(asio::query(ex, asio::execution::context)))),
          rt_(current_runtime_handle()) {}

    void notify(Resume how = Resume::Deferred) {
        if (rt_.empty()) {
            poke(how);  // not on a runtime: the io_context's owner keeps it alive
            return;
        }
        rt_.with_io_alive([this, how] { poke(how); });
    }

    // Completes once a permit is there (taking it); throws operation_aborted
    // when the wait is cancelled.
    asio::awaitable<void> wait() {
        if (take_permit()) co_return;
        std::error_code ec;
        auto op = async_wait(next_gen(), asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(op);
        if (ec) throw std::system_error(asio::error::operation_aborted);
    }

    // True when woken, false when `limit` passed first; throws
    // operation_aborted when the wait is cancelled.
    asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration limit) {
        if (take_permit()) co_return true;
        const std::uint64_t id = next_gen();
        asio::steady_timer timer(co_await asio::this_coro::executor, limit);
        timer.async_wait([weak = std::weak_ptr<detail::NotifyState>(s_), id](std::error_code ec) {
            if (ec) return;
            if (auto s = weak.lock()) s->finish(id, asio::error::timed_out);
        });
        std::error_code ec;
        auto op = async_wait(id, asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(op);
        timer.cancel();
        if (ec == asio::error::timed_out) co_return false;
        if (ec) throw std::system_error(asio::error::operation_aborted);
        co_return true;
    }

private:
    void poke(Resume how) {
        std::unique_ptr<detail::Waiter> w;
        {
            std::lock_guard lock(s_->m);
            if (s_->shut) return;
            if (!s_->waiter) {
                s_->permit = true;
                return;
            }
            w = std::move(s_->waiter);
        }
        w->complete({}, how);
    }

    std::shared_ptr<detail::NotifyState> s_;
    RuntimeHandle rt_;
};

}  // namespace nqw::core
