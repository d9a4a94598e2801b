#pragma once
// Set-once latch: set() wakes every waiter and every subscribed Notify;
// waits that start later complete at once. Waits honour per-operation
// cancellation, so aborting a task wakes it where it waits. A wait (or an
// on_set registration) still pending when its execution context shuts down
// is dropped with it, as asio drops its own operations: the coroutine's
// frame is freed even when the frame itself holds the latch.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/defer.hpp>
#include <asio/error.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/context_service.hpp"
#include "core/notify.hpp"

namespace nqw::core {

namespace detail {

// What the context's shutdown calls on a latch: take wait `id` out unrun.
struct LatchStateBase {
    virtual ~LatchStateBase() = default;
    virtual void drop(std::uint64_t id) = 0;
};

// The pending waits on latches of one execution context.
struct LatchWaits {
    struct Entry {
        std::weak_ptr<LatchStateBase> latch;
        std::uint64_t id;
    };
    std::mutex m;
    bool shut = false;
    std::uint64_t next_key = 1;
    std::map<std::uint64_t, Entry> entries;

    // 0 once the context has shut down: the wait must not be kept.
    std::uint64_t add(std::weak_ptr<LatchStateBase> latch, std::uint64_t id) {
        std::lock_guard lock(m);
        if (shut) return 0;
        const std::uint64_t key = next_key++;
        entries.emplace(key, Entry{std::move(latch), id});
        return key;
    }
    void remove(std::uint64_t key) {
        std::lock_guard lock(m);
        entries.erase(key);
    }
    void shut_down() {
        std::map<std::uint64_t, Entry> taken;
        {
            std::lock_guard lock(m);
            shut = true;
            taken.swap(entries);
        }
        // Outside the lock: a dropped frame may hold further waits.
        for (auto& [key, e] : taken)
            if (auto l = e.latch.lock()) l->drop(e.id);
    }
};

}  // namespace detail

class Latch {
public:
    Latch() : s_(std::make_shared<State>()) {}

    void set() {
        std::map<std::uint64_t, Pending> woken;
        std::vector<std::weak_ptr<Notify>> subs;
        {
            std::lock_guard lock(s_->m);
            if (s_->set) return;
            s_->set = true;
            woken.swap(s_->waiters);
            subs.swap(s_->subs);
            for (auto& [id, p] : woken)
                if (p.timer) p.timer->cancel();
        }
        for (auto& [id, p] : woken) {
            p.registry->remove(p.key);
            p.waiter->complete({});
        }
        for (auto& n : subs)
            if (auto s = n.lock()) s->notify();
    }
    bool is_set() const {
        std::lock_guard lock(s_->m);
        return s_->set;
    }
    // Waits and registrations still pending: what a long-lived latch holds.
    std::size_t pending() const {
        std::lock_guard lock(s_->m);
        return s_->waiters.size();
    }

    // Pokes `n` when the latch is set (at once when it already is), so a
    // loop that waits on one Notify for several sources sees it too.
    void subscribe(const std::shared_ptr<Notify>& n) {
        {
            std::lock_guard lock(s_->m);
            if (!s_->set) {
                s_->subs.push_back(n);
                return;
            }
        }
        n->notify();
    }

    // Runs `fn` on `ex` once the latch is set (a continuation of the set,
    // as a wait's completion is); forget(id) drops it unrun. Nothing is
    // registered, and 0 returned, when the latch is already set (or `ex`'s
    // context has shut down). Unlike a wait, a registration that is
    // forgotten costs no completion.
    template <class Executor, class Fn>
    std::uint64_t on_set(const Executor& ex, Fn fn) {
        auto h = asio::bind_executor(ex, [fn = std::move(fn)](std::error_code ec) mutable {
            if (!ec) fn();
        });
        std::unique_lock lock(s_->m);
        if (s_->set) return 0;
        const std::uint64_t id = s_->next_id++;
        auto registry = waits_of(ex);
        const std::uint64_t key = registry->add(s_, id);
        if (key == 0) return 0;
        s_->waiters.emplace(id, Pending{std::make_unique<detail::WaiterImpl<decltype(h)>>(std::move(h)), nullptr,
                                        std::move(registry), key});
        return id;
    }
    void forget(std::uint64_t id) {
        auto gone = take(*s_, id);
        if (gone) gone->registry->remove(gone->key);
    }

    template <class Token>
    auto async_wait(std::optional<std::chrono::steady_clock::duration> limit, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code)>(
            [s = s_, limit](auto handler) mutable {
                using H = decltype(handler);
                auto slot = asio::get_associated_cancellation_slot(handler);
                auto ex = asio::get_associated_executor(handler);
                std::unique_lock lock(s->m);
                if (s->set) {
                    lock.unlock();
                    detail::WaiterImpl<H>(std::move(handler)).complete({}, Resume::Deferred);
                    return;
                }
                const std::uint64_t id = s->next_id++;
                auto registry = waits_of(ex);
                const std::uint64_t key = registry->add(s, id);
                if (key == 0) {
                    lock.unlock();
                    detail::WaiterImpl<H>(std::move(handler)).complete(asio::error::operation_aborted, Resume::Deferred);
                    return;
                }
                Pending p{std::make_unique<detail::WaiterImpl<H>>(std::move(handler)), nullptr, std::move(registry), key};
                if (limit) {
                    p.timer = std::make_shared<asio::steady_timer>(ex, *limit);
                    p.timer->async_wait([weak = std::weak_ptr<State>(s), id](std::error_code) {
                        if (auto st = weak.lock()) finish(*st, id, asio::error::timed_out);
                    });
                }
                s->waiters.emplace(id, std::move(p));
                if (slot.is_connected()) {
                    slot.assign([weak = std::weak_ptr<State>(s), id](asio::cancellation_type) {
                        if (auto st = weak.lock()) finish(*st, id, asio::error::operation_aborted);
                    });
                }
            },
            token);
    }

    // Completes once set; throws on cancellation.
    asio::awaitable<void> wait() { co_await async_wait(std::nullopt, asio::use_awaitable); }
    // True once set, false when `limit` passed first; throws on cancellation.
    asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration limit) {
        std::error_code ec;
        co_await async_wait(limit, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::timed_out) co_return false;
        if (ec) throw std::system_error(ec);
        co_return true;
    }

private:
    struct Pending {
        std::unique_ptr<detail::Waiter> waiter;
        std::shared_ptr<asio::steady_timer> timer;  // for a bounded wait
        std::shared_ptr<detail::LatchWaits> registry;
        std::uint64_t key = 0;
    };
    struct State final : detail::LatchStateBase {
        mutable std::mutex m;
        bool set = false;
        std::uint64_t next_id = 1;
        std::map<std::uint64_t, Pending> waiters;
        std::vector<std::weak_ptr<Notify>> subs;
        // A latch dropped with waits pending takes them out of their contexts.
        ~State() override {
            for (auto& [id, p] : waiters) p.registry->remove(p.key);
        }
        // What the wait held goes outside the latch's lock.
        void drop(std::uint64_t id) override { (void)take(*this, id); }
    };

    template <class Executor>
    static std::shared_ptr<detail::LatchWaits> waits_of(const Executor& ex) {
        return context_state<detail::LatchWaits>(asio::query(ex, asio::execution::context));
    }
    static std::optional<Pending> take(State& s, std::uint64_t id) {
        std::lock_guard lock(s.m);
        auto it = s.waiters.find(id);
        if (it == s.waiters.end()) return std::nullopt;
        Pending p = std::move(it->second);
        s.waiters.erase(it);
        if (p.timer) p.timer->cancel();
        return p;
    }
    static void finish(State& s, std::uint64_t id, std::error_code ec) {
        auto p = take(s, id);
        if (!p) return;
        p->registry->remove(p->key);
        p->waiter->complete(ec);
    }
    std::shared_ptr<State> s_;
};

}  // namespace nqw::core
