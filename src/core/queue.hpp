#pragma once
// The queue between tasks and threads: any number of senders, one receiver,
// unbounded or bounded. Senders never block unless they ask to wait for room.
// The receiver sees the queue closed once every sender is gone and the items
// queued before are taken; sends are refused once the receiver is gone.
//
// Waits are Notify wake-ups made for the wait (or the listener the receiver
// installed) and held weakly by the queue, so they go with the io_context
// that runs the waiter and a sender on any thread never touches one that
// has gone. Waits honour per-operation cancellation (recv throws
// operation_aborted).
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include "core/notify.hpp"

namespace nqw::core {

enum class SendResult { Sent, Full, Closed };
// What a poll of the receiving end found.
enum class PollState { Item, Empty, Closed };

namespace detail {
template <class T>
struct QueueCore {
    std::mutex m;
    std::deque<T> items;
    std::size_t capacity = 0;  // 0: unbounded
    std::size_t senders = 0;
    bool receiver_alive = true;
    std::weak_ptr<Notify> listener;                   // the receiver's standing wake-up
    std::weak_ptr<Notify> waiter;                     // the receiver's current wait
    std::vector<std::weak_ptr<Notify>> room_waiters;  // senders waiting for room

    // Called with `m` held by `lock`; the pokes run after unlocking.
    void wake_receiver(std::unique_lock<std::mutex>& lock, Resume how = Resume::Deferred) {
        auto l = listener.lock();
        auto w = waiter.lock();
        lock.unlock();
        if (l) l->notify(how);
        if (w && w != l) w->notify(how);
    }
    std::vector<std::shared_ptr<Notify>> take_room_waiters() {
        std::vector<std::shared_ptr<Notify>> out;
        for (auto& w : room_waiters)
            if (auto s = w.lock()) out.push_back(std::move(s));
        room_waiters.clear();
        return out;
    }
};
}  // namespace detail

// Sending end; copies count as separate senders.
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
    bool valid() const noexcept { return c_ != nullptr; }

    // Resume::Here runs a waiting receiver before returning where Notify
    // allows it (see there for what the caller must not hold).
    SendResult try_send(T item, Resume how = Resume::Deferred) const {
        if (!c_) return SendResult::Closed;
        std::unique_lock lock(c_->m);
        if (!c_->receiver_alive) return SendResult::Closed;
        if (c_->capacity && c_->items.size() >= c_->capacity) return SendResult::Full;
        c_->items.push_back(std::move(item));
        c_->wake_receiver(lock, how);
        return SendResult::Sent;
    }
    // True when queued; never waits (a full bounded queue refuses).
    bool send(T item, Resume how = Resume::Deferred) const { return try_send(std::move(item), how) == SendResult::Sent; }

    // Waits for room in a bounded queue; false once the receiver is gone.
    asio::awaitable<bool> async_send(T item) {
        if (!c_) co_return false;
        std::shared_ptr<Notify> room;
        for (;;) {
            {
                std::unique_lock lock(c_->m);
                if (!c_->receiver_alive) co_return false;
                if (!c_->capacity || c_->items.size() < c_->capacity) {
                    c_->items.push_back(std::move(item));
                    c_->wake_receiver(lock);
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
        if (--c_->senders == 0)
            c_->wake_receiver(lock);
        else
            lock.unlock();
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
            own_ = std::move(o.own_);
            own_ex_ = std::move(o.own_ex_);
        }
        return *this;
    }
    ~QueueRx() { close(); }

    explicit operator bool() const noexcept { return c_ != nullptr; }

    // Installs a wake-up poked on every push and on the last sender leaving,
    // so one loop can wait for several queues. The caller keeps it alive.
    void set_listener(const std::shared_ptr<Notify>& n) {
        std::lock_guard lock(c_->m);
        c_->listener = n;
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
                if (!c_->room_waiters.empty()) room = c_->take_room_waiters();
            } else {
                st = c_->senders == 0 ? PollState::Closed : PollState::Empty;
            }
        }
        for (auto& r : room) r->notify();
        return st;
    }
    std::optional<T> try_recv() {
        T v;
        if (try_recv(v) != PollState::Item) return std::nullopt;
        return std::optional<T>(std::move(v));
    }

    // Next item, or nothing once closed and drained. One receive at a time.
    asio::awaitable<std::optional<T>> recv() {
        bool timed_out = false;
        co_return co_await recv_until(std::nullopt, timed_out);
    }

    // Like recv, but gives up after `limit` (nothing, with `timed_out` set).
    asio::awaitable<std::optional<T>> recv_for(std::chrono::steady_clock::duration limit, bool& timed_out) {
        co_return co_await recv_until(std::chrono::steady_clock::now() + limit, timed_out);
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
            room = c_->take_room_waiters();
            c_->listener.reset();
            c_->waiter.reset();
        }
        for (auto& r : room) r->notify();
        c_.reset();
    }

private:
    asio::awaitable<std::optional<T>> recv_until(std::optional<std::chrono::steady_clock::time_point> deadline,
                                                 bool& timed_out) {
        timed_out = false;
        std::shared_ptr<Notify> n;
        for (;;) {
            T v;
            switch (try_recv(v)) {
                case PollState::Item: co_return std::optional<T>(std::move(v));
                case PollState::Closed: co_return std::nullopt;
                case PollState::Empty: break;
            }
            // Armed before the next poll, so a push in between leaves a permit.
            if (!n) {
                n = arm(co_await asio::this_coro::executor);
                continue;
            }
            if (!deadline) {
                co_await n->wait();
                continue;
            }
            auto left = *deadline - std::chrono::steady_clock::now();
            bool woken = false;
            if (left > std::chrono::steady_clock::duration::zero()) woken = co_await n->wait_for(left);
            if (!woken) {
                if (try_recv(v) == PollState::Item) co_return std::optional<T>(std::move(v));
                timed_out = true;
                co_return std::nullopt;
            }
        }
    }

    // The listener when one is installed, else this receiver's own wake-up,
    // made once per executor it waits on (a stale permit in it only costs
    // one more poll).
    std::shared_ptr<Notify> arm(const asio::any_io_executor& ex) {
        std::lock_guard lock(c_->m);
        if (auto l = c_->listener.lock()) return l;
        if (!own_ || own_ex_ != ex) {
            own_ = std::make_shared<Notify>(ex);
            own_ex_ = ex;
        }
        c_->waiter = own_;
        return own_;
    }
    std::shared_ptr<detail::QueueCore<T>> c_;
    std::shared_ptr<Notify> own_;
    asio::any_io_executor own_ex_;
};

// capacity 0 makes an unbounded queue.
template <class T>
std::pair<QueueTx<T>, QueueRx<T>> make_queue(std::size_t capacity = 0) {
    auto c = std::make_shared<detail::QueueCore<T>>();
    c->capacity = capacity;
    return {QueueTx<T>(c), QueueRx<T>(c)};
}

}  // namespace nqw::core
