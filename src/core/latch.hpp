#pragma once
// Set-once latch: set() wakes every waiter and every subscribed Notify;
// waits that start later complete at once. Waits honour per-operation
// cancellation, so aborting a task wakes it where it waits.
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
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/notify.hpp"

namespace nqw::core {

class Latch {
public:
    Latch() : s_(std::make_shared<State>()) {}

    void set() {
        std::map<std::uint64_t, std::unique_ptr<detail::Waiter>> woken;
        std::map<std::uint64_t, std::shared_ptr<asio::steady_timer>> timers;
        std::vector<std::weak_ptr<Notify>> subs;
        {
            std::lock_guard lock(s_->m);
            if (s_->set) return;
            s_->set = true;
            woken.swap(s_->waiters);
            timers.swap(s_->timers);
            subs.swap(s_->subs);
            for (auto& [id, t] : timers) t->cancel();
        }
        for (auto& [id, w] : woken) w->complete({});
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
    // registered, and 0 returned, when the latch is already set. Unlike a
    // wait, a registration that is forgotten costs no completion.
    template <class Executor, class Fn>
    std::uint64_t on_set(const Executor& ex, Fn fn) {
        auto h = asio::bind_executor(ex, [fn = std::move(fn)](std::error_code ec) mutable {
            if (!ec) fn();
        });
        std::lock_guard lock(s_->m);
        if (s_->set) return 0;
        const std::uint64_t id = s_->next_id++;
        s_->waiters.emplace(id, std::make_unique<detail::WaiterImpl<decltype(h)>>(std::move(h)));
        return id;
    }
    void forget(std::uint64_t id) {
        std::unique_ptr<detail::Waiter> dropped;
        std::lock_guard lock(s_->m);
        auto it = s_->waiters.find(id);
        if (it == s_->waiters.end()) return;
        dropped = std::move(it->second);
        s_->waiters.erase(it);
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
                std::uint64_t id = s->next_id++;
                s->waiters.emplace(id, std::make_unique<detail::WaiterImpl<H>>(std::move(handler)));
                if (limit) {
                    auto timer = std::make_shared<asio::steady_timer>(ex, *limit);
                    s->timers.emplace(id, timer);
                    timer->async_wait([weak = std::weak_ptr<State>(s), id](std::error_code) {
                        if (auto st = weak.lock()) finish(*st, id, asio::error::timed_out);
                    });
                }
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
    struct State {
        mutable std::mutex m;
        bool set = false;
        std::uint64_t next_id = 1;
        std::map<std::uint64_t, std::unique_ptr<detail::Waiter>> waiters;
        std::map<std::uint64_t, std::shared_ptr<asio::steady_timer>> timers;
        std::vector<std::weak_ptr<Notify>> subs;
    };
    static void finish(State& s, std::uint64_t id, std::error_code ec) {
        std::unique_ptr<detail::Waiter> w;
        {
            std::lock_guard lock(s.m);
            auto it = s.waiters.find(id);
            if (it == s.waiters.end()) return;
            w = std::move(it->second);
            s.waiters.erase(it);
            if (auto t = s.timers.find(id); t != s.timers.end()) {
                t->second->cancel();
                s.timers.erase(t);
            }
        }
        w->complete(ec);
    }
    std::shared_ptr<State> s_;
};

}  // namespace nqw::core
