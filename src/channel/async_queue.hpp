#pragma once
// Wake-ups and queues for the channel's tasks on the multi-threaded runtime.
//
// Notify is a one-permit wake-up: notify() stores a permit when nobody waits,
// so a wake-up between a check and the wait is never lost. Queues accept a
// listener Notify that they poke on every push and close; the run loop uses
// that to poll several queues in a rotating order without favouring one.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace nqw::channel {

class Notify {
public:
    explicit Notify(asio::any_io_executor ex) : ch_(std::move(ex), 1) {}

    void notify() { ch_.try_send(std::error_code{}, true); }

    // Completes once a permit is there (taking it).
    asio::awaitable<void> wait() {
        std::error_code ec;
        co_await ch_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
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
            auto r = co_await (wait() || timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
            co_return r.index() == 0;
        };
        bool woken = co_await asio::co_spawn(strand, std::move(race), asio::use_awaitable);
        co_return woken;
    }

private:
    asio::experimental::concurrent_channel<void(std::error_code, bool)> ch_;
};

// Broadcast notifier: every subscribed Notify is poked and the generation
// counter moves on, so a waiter that noted the generation before it started
// waiting sees notifications that came after that point only.
class Notifier {
public:
    void notify_waiters() {
        std::vector<std::shared_ptr<Notify>> woken;
        {
            std::lock_guard lock(m_);
            ++generation_;
            for (auto it = subs_.begin(); it != subs_.end();) {
                if (auto s = it->lock()) {
                    woken.push_back(std::move(s));
                    ++it;
                } else {
                    it = subs_.erase(it);
                }
            }
        }
        for (auto& n : woken) n->notify();
    }
    std::uint64_t generation() const {
        std::lock_guard lock(m_);
        return generation_;
    }
    void subscribe(const std::shared_ptr<Notify>& n) {
        std::lock_guard lock(m_);
        subs_.push_back(n);
    }
    // Waits for the next notification after this call.
    asio::awaitable<void> wait() {
        auto n = std::make_shared<Notify>(co_await asio::this_coro::executor);
        subscribe(n);
        std::uint64_t seen = generation();
        while (generation() == seen) co_await n->wait();
    }

private:
    mutable std::mutex m_;
    std::uint64_t generation_ = 0;
    std::vector<std::weak_ptr<Notify>> subs_;
};

template <class T>
class QueueRx;
template <class T>
class QueueTx;

namespace detail {
template <class T>
struct QueueCore {
    std::mutex m;
    std::deque<T> items;
    std::size_t capacity = 0;  // 0: unbounded
    std::size_t senders = 0;
    bool receiver_alive = true;
    std::shared_ptr<Notify> listener;             // the receiver's wake-up
    std::vector<std::weak_ptr<Notify>> room_waiters;  // senders waiting for room

    void poke_listener(std::unique_lock<std::mutex>& lock) {
        auto l = listener;
        lock.unlock();
        if (l) l->notify();
    }
};
}  // namespace detail

enum class SendResult { Sent, Full, Closed };

// Sending end; copies count as separate senders. The queue reports closed to
// its receiver once every sender is gone and the queued items are taken.
template <class T>
class QueueTx {
public:
    QueueTx() = default;
    explicit QueueTx(std::shared_ptr<detail::QueueCore<T>> c) : c_(std::move(c)) { attach(); }
    QueueTx(const QueueTx& o) : c_(o.c_) { attach(); }
    QueueTx(QueueTx&& o) noexcept : c_(std::move(o.c_)) {}
    QueueTx& operator=(QueueTx o) noexcept {
        std::swap(c_, o.c_);
        return *this;
    }
    ~QueueTx() { reset(); }

    explicit operator bool() const noexcept { return c_ != nullptr; }

    SendResult try_send(T item) {
        if (!c_) return SendResult::Closed;
        std::unique_lock lock(c_->m);
        if (!c_->receiver_alive) return SendResult::Closed;
        if (c_->capacity && c_->items.size() >= c_->capacity) return SendResult::Full;
        c_->items.push_back(std::move(item));
        c_->poke_listener(lock);
        return SendResult::Sent;
    }

    // Waits for room in a bounded queue; false once the receiver is gone.
    asio::awaitable<bool> send(T item) {
        if (!c_) co_return false;
        std::shared_ptr<Notify> room;
        for (;;) {
            {
                std::unique_lock lock(c_->m);
                if (!c_->receiver_alive) co_return false;
                if (!c_->capacity || c_->items.size() < c_->capacity) {
                    c_->items.push_back(std::move(item));
                    c_->poke_listener(lock);
                    co_return true;
                }
                if (!room) room = std::make_shared<Notify>(co_await asio::this_coro::executor);
                c_->room_waiters.push_back(room);
            }
            co_await room->wait();
        }
    }

    bool is_closed() const {
        if (!c_) return true;
        std::lock_guard lock(c_->m);
        return !c_->receiver_alive;
    }

    void reset() {
        if (!c_) return;
        std::unique_lock lock(c_->m);
        bool last = --c_->senders == 0;
        if (last) {
            c_->poke_listener(lock);
        } else {
            lock.unlock();
        }
        c_.reset();
    }

private:
    void attach() {
        if (!c_) return;
        std::lock_guard lock(c_->m);
        ++c_->senders;
    }
    std::shared_ptr<detail::QueueCore<T>> c_;
};

// What a poll of the receiving end found.
enum class PollState { Item, Empty, Closed };

template <class T>
class QueueRx {
public:
    QueueRx() = default;
    explicit QueueRx(std::shared_ptr<detail::QueueCore<T>> c) : c_(std::move(c)) {}
    QueueRx(QueueRx&&) noexcept = default;
    QueueRx& operator=(QueueRx&& o) noexcept {
        if (this != &o) {
            close();
            c_ = std::move(o.c_);
        }
        return *this;
    }
    ~QueueRx() { close(); }

    explicit operator bool() const noexcept { return c_ != nullptr; }

    // Installs the wake-up poked on every push and on the last sender leaving.
    void set_listener(std::shared_ptr<Notify> n) {
        std::lock_guard lock(c_->m);
        c_->listener = std::move(n);
    }

    PollState try_recv(T& out) {
        std::vector<std::shared_ptr<Notify>> room;
        PollState st;
        {
            std::lock_guard lock(c_->m);
            if (!c_->items.empty()) {
                out = std::move(c_->items.front());
                c_->items.pop_front();
                st = PollState::Item;
                for (auto& w : c_->room_waiters)
                    if (auto s = w.lock()) room.push_back(std::move(s));
                c_->room_waiters.clear();
            } else {
                st = c_->senders == 0 ? PollState::Closed : PollState::Empty;
            }
        }
        for (auto& r : room) r->notify();
        return st;
    }

    // Next item, or nothing once closed and drained.
    asio::awaitable<std::optional<T>> recv() {
        auto n = listener_or_new(co_await asio::this_coro::executor);
        for (;;) {
            T v;
            switch (try_recv(v)) {
                case PollState::Item: co_return std::optional<T>(std::move(v));
                case PollState::Closed: co_return std::nullopt;
                case PollState::Empty: break;
            }
            co_await n->wait();
        }
    }

    // Like recv, but gives up after `limit` (nothing, with `timed_out` set).
    asio::awaitable<std::optional<T>> recv_for(std::chrono::steady_clock::duration limit,
                                               bool& timed_out) {
        timed_out = false;
        auto n = listener_or_new(co_await asio::this_coro::executor);
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            T v;
            switch (try_recv(v)) {
                case PollState::Item: co_return std::optional<T>(std::move(v));
                case PollState::Closed: co_return std::nullopt;
                case PollState::Empty: break;
            }
            auto left = deadline - std::chrono::steady_clock::now();
            bool woken = false;
            if (left > std::chrono::steady_clock::duration::zero()) woken = co_await n->wait_for(left);
            if (!woken) {
                if (try_recv(v) == PollState::Item) co_return std::optional<T>(std::move(v));
                timed_out = true;
                co_return std::nullopt;
            }
        }
    }

    std::size_t size() const {
        std::lock_guard lock(c_->m);
        return c_->items.size();
    }
    bool is_closed() const {
        std::lock_guard lock(c_->m);
        return c_->senders == 0 && c_->items.empty();
    }
    // Every sender is gone (items may still be queued).
    bool senders_gone() const {
        std::lock_guard lock(c_->m);
        return c_->senders == 0;
    }

    // Drops the queued items and refuses later pushes.
    void close() {
        if (!c_) return;
        std::deque<T> dropped;
        std::vector<std::shared_ptr<Notify>> room;
        {
            std::lock_guard lock(c_->m);
            c_->receiver_alive = false;
            dropped.swap(c_->items);
            for (auto& w : c_->room_waiters)
                if (auto s = w.lock()) room.push_back(std::move(s));
            c_->room_waiters.clear();
            c_->listener.reset();
        }
        for (auto& r : room) r->notify();
        c_.reset();
    }

private:
    std::shared_ptr<Notify> listener_or_new(const asio::any_io_executor& ex) {
        std::lock_guard lock(c_->m);
        if (!c_->listener) c_->listener = std::make_shared<Notify>(ex);
        return c_->listener;
    }
    std::shared_ptr<detail::QueueCore<T>> c_;
};

// capacity 0 makes an unbounded queue.
template <class T>
std::pair<QueueTx<T>, QueueRx<T>> make_queue(std::size_t capacity = 0) {
    auto c = std::make_shared<detail::QueueCore<T>>();
    c->capacity = capacity;
    return {QueueTx<T>(c), QueueRx<T>(c)};
}

}  // namespace nqw::channel
