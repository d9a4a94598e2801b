#pragma once
// Small task primitives for connection tasks on a multi-threaded io_context:
// a set-once latch, an unbounded single-consumer queue, a cancellation token
// observed by every copy, and a join handle with bounded waits and abort.
// Every wait honours per-operation cancellation, so aborting a task wakes it
// at its current suspension point.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/defer.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace nqw::channel {

namespace detail {

// A stored completion handler of signature void(std::error_code).
struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(std::error_code ec) = 0;
};

template <class Handler>
struct WaiterImpl final : Waiter {
    explicit WaiterImpl(Handler&& h) : handler(std::move(h)) {}
    void complete(std::error_code ec) override {
        auto ex = asio::get_associated_executor(handler);
        // A continuation of whatever woke it: the waking thread runs it next
        // instead of waking an idle one, which is what a pipeline of tasks
        // handing data along wants.
        asio::defer(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
    }
    Handler handler;
};

// Waiters keyed by id behind the owner's mutex; the owner completes them
// outside its lock.
struct WaiterSet {
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::unique_ptr<Waiter>> waiters;
};

}  // namespace detail

// Set once, wakes every waiter; later waits complete at once.
class AsyncLatch {
public:
    AsyncLatch() : s_(std::make_shared<State>()) {}

    void set() {
        std::map<std::uint64_t, std::unique_ptr<detail::Waiter>> woken;
        std::map<std::uint64_t, std::shared_ptr<asio::steady_timer>> timers;
        {
            std::lock_guard lock(s_->m);
            if (s_->set) return;
            s_->set = true;
            woken.swap(s_->w.waiters);
            timers.swap(s_->timers);
            for (auto& [id, t] : timers) t->cancel();
        }
        for (auto& [id, w] : woken) w->complete({});
    }
    bool is_set() const {
        std::lock_guard lock(s_->m);
        return s_->set;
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
                    detail::WaiterImpl<H>(std::move(handler)).complete({});
                    return;
                }
                std::uint64_t id = s->w.next_id++;
                s->w.waiters.emplace(id, std::make_unique<detail::WaiterImpl<H>>(std::move(handler)));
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
    asio::awaitable<void> wait() {
        co_await async_wait(std::nullopt, asio::use_awaitable);
    }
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
        detail::WaiterSet w;
        std::map<std::uint64_t, std::shared_ptr<asio::steady_timer>> timers;
    };
    static void finish(State& s, std::uint64_t id, std::error_code ec) {
        std::unique_ptr<detail::Waiter> w;
        {
            std::lock_guard lock(s.m);
            auto it = s.w.waiters.find(id);
            if (it == s.w.waiters.end()) return;
            w = std::move(it->second);
            s.w.waiters.erase(it);
            if (auto t = s.timers.find(id); t != s.timers.end()) {
                t->second->cancel();
                s.timers.erase(t);
            }
        }
        w->complete(ec);
    }
    std::shared_ptr<State> s_;
};

// Cancelled once, observed by every copy.
class CancellationToken {
public:
    void cancel() { latch_.set(); }
    bool is_cancelled() const { return latch_.is_set(); }
    asio::awaitable<void> cancelled() { return latch_.wait(); }
    // Completes once cancelled, or when this wait itself is cancelled (as
    // the losing side of a race is); never throws, so a race per read costs
    // no exception.
    asio::awaitable<void> until_cancelled() {
        std::error_code ec;
        co_await latch_.async_wait(std::nullopt, asio::redirect_error(asio::use_awaitable, ec));
    }
    AsyncLatch& latch() { return latch_; }

private:
    AsyncLatch latch_;
};

// Unbounded FIFO with one receiver and any number of senders. The queue
// closes for the receiver once every sender is gone and the items queued
// before are taken; pushes are refused once the receiver is gone.
template <class T>
class QueueReceiver;

template <class T>
struct QueueState {
    std::mutex m;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
    std::unique_ptr<detail::Waiter> waiter;
    std::uint64_t waiter_id = 0;

    void wake_locked(std::unique_ptr<detail::Waiter>& out) {
        out = std::move(waiter);
        waiter_id = 0;
    }
};

template <class T>
class QueueSender {
public:
    QueueSender() = default;
    explicit QueueSender(std::shared_ptr<QueueState<T>> s) : s_(std::move(s)) {
        if (s_) {
            std::lock_guard lock(s_->m);
            ++s_->senders;
        }
    }
    QueueSender(const QueueSender& o) : QueueSender(o.s_) {}
    QueueSender(QueueSender&& o) noexcept : s_(std::move(o.s_)) {}
    QueueSender& operator=(QueueSender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~QueueSender() { reset(); }

    // False (and the item dropped) once the receiver is gone.
    bool send(T item) {
        if (!s_) return false;
        std::unique_ptr<detail::Waiter> w;
        {
            std::lock_guard lock(s_->m);
            if (!s_->receiver_alive) return false;
            s_->items.push_back(std::move(item));
            s_->wake_locked(w);
        }
        if (w) w->complete({});
        return true;
    }
    bool is_closed() const {
        if (!s_) return true;
        std::lock_guard lock(s_->m);
        return !s_->receiver_alive;
    }
    bool valid() const noexcept { return s_ != nullptr; }
    void reset() {
        if (!s_) return;
        std::unique_ptr<detail::Waiter> w;
        {
            std::lock_guard lock(s_->m);
            if (--s_->senders == 0) s_->wake_locked(w);
        }
        if (w) w->complete({});
        s_.reset();
    }

private:
    std::shared_ptr<QueueState<T>> s_;
};

template <class T>
class QueueReceiver {
public:
    QueueReceiver() = default;
    explicit QueueReceiver(std::shared_ptr<QueueState<T>> s) : s_(std::move(s)) {}
    QueueReceiver(QueueReceiver&&) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&& o) noexcept {
        if (this != &o) {
            close();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~QueueReceiver() { close(); }

    template <class Token>
    auto async_ready(Token&& token) {
        return asio::async_initiate<Token, void(std::error_code)>(
            [s = s_](auto handler) {
                using H = decltype(handler);
                auto slot = asio::get_associated_cancellation_slot(handler);
                std::unique_lock lock(s->m);
                if (!s->items.empty() || s->senders == 0) {
                    lock.unlock();
                    detail::WaiterImpl<H>(std::move(handler)).complete({});
                    return;
                }
                static std::atomic<std::uint64_t> ids{1};
                std::uint64_t id = ids.fetch_add(1);
                s->waiter = std::make_unique<detail::WaiterImpl<H>>(std::move(handler));
                s->waiter_id = id;
                if (slot.is_connected()) {
                    slot.assign([weak = std::weak_ptr<QueueState<T>>(s), id](asio::cancellation_type) {
                        auto st = weak.lock();
                        if (!st) return;
                        std::unique_ptr<detail::Waiter> w;
                        {
                            std::lock_guard l(st->m);
                            if (st->waiter_id != id) return;
                            st->wake_locked(w);
                        }
                        if (w) w->complete(asio::error::operation_aborted);
                    });
                }
            },
            token);
    }
    // Next item, or nothing once the queue is closed and drained. Throws on
    // cancellation. One receive at a time.
    asio::awaitable<std::optional<T>> recv() {
        for (;;) {
            {
                std::lock_guard lock(s_->m);
                if (!s_->items.empty()) {
                    T v = std::move(s_->items.front());
                    s_->items.pop_front();
                    co_return std::optional<T>(std::move(v));
                }
                if (s_->senders == 0) co_return std::nullopt;
            }
            co_await async_ready(asio::use_awaitable);
        }
    }
    std::optional<T> try_recv() {
        std::lock_guard lock(s_->m);
        if (s_->items.empty()) return std::nullopt;
        T v = std::move(s_->items.front());
        s_->items.pop_front();
        return v;
    }
    std::size_t size() const {
        std::lock_guard lock(s_->m);
        return s_->items.size();
    }
    void close() {
        if (!s_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(s_->m);
            s_->receiver_alive = false;
            dropped.swap(s_->items);
        }
        s_.reset();
    }

private:
    std::shared_ptr<QueueState<T>> s_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_unbounded_queue() {
    auto s = std::make_shared<QueueState<T>>();
    return {QueueSender<T>(s), QueueReceiver<T>(s)};
}

// Handle of a spawned task: bounded join, abort, and the failure text of a
// task that threw or was aborted. Dropping the handle detaches the task.
class TaskHandle {
public:
    enum class Outcome { Completed, Failed, TimedOut };
    struct JoinResult {
        Outcome outcome;
        std::string error;  // for Failed
    };

    // Runs `task` on a strand of `ex`.
    static TaskHandle spawn(const asio::any_io_executor& ex, asio::awaitable<void> task);

    bool is_finished() const;
    // Waits for the task for at most `limit`; never throws for the task's sake.
    asio::awaitable<JoinResult> join_for(std::chrono::steady_clock::duration limit);
    // Requests terminal cancellation at the task's current suspension point.
    void abort();

private:
    struct State {
        asio::strand<asio::any_io_executor> strand;
        asio::cancellation_signal signal;
        AsyncLatch done;
        std::mutex m;
        bool finished = false;
        std::optional<std::string> error;
        explicit State(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
    };
    std::shared_ptr<State> s_;
};

}  // namespace nqw::channel
