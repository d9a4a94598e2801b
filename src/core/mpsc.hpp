#pragma once
// Unbounded multi-producer, single-consumer queue between threads and one
// runtime task. Senders never block; the receiver awaits. The queue ends
// (recv gives nullopt) once every sender is gone and the items are drained.
//
// The receiver's wake-up object lives in its own coroutine frame, so it goes
// away with the io_context that owns the frame; a sender only touches it
// while that io_context is known to be alive.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/runtime.hpp"

namespace nqw::core {

namespace detail {
using WakeChannel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

template <class T>
struct MpscState {
    std::mutex m;
    std::deque<T> items;
    std::size_t senders = 1;
    bool receiver_alive = true;
    RuntimeHandle waiter_rt;
    std::weak_ptr<WakeChannel> waiter;

    // Called with `m` held; the wake itself runs after unlocking.
    std::pair<RuntimeHandle, std::weak_ptr<WakeChannel>> take_waiter() {
        auto out = std::make_pair(std::move(waiter_rt), std::move(waiter));
        waiter_rt = RuntimeHandle();
        waiter.reset();
        return out;
    }
    static void wake(const std::pair<RuntimeHandle, std::weak_ptr<WakeChannel>>& w) {
        auto poke = [&] {
            if (auto ch = w.second.lock()) ch->try_send(asio::error_code{}, true);
        };
        if (w.first.empty())
            poke();  // not on a runtime: the io_context's owner keeps it alive
        else
            w.first.with_io_alive(poke);
    }
};
}  // namespace detail

template <class T>
class MpscSender {
public:
    MpscSender() = default;
    explicit MpscSender(std::shared_ptr<detail::MpscState<T>> s) : s_(std::move(s)) {}
    MpscSender(const MpscSender& o) : s_(o.s_) {
        if (s_) {
            std::lock_guard lock(s_->m);
            ++s_->senders;
        }
    }
    MpscSender(MpscSender&& o) noexcept : s_(std::move(o.s_)) {}
    MpscSender& operator=(MpscSender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~MpscSender() { reset(); }

    // False when the receiver is gone (the item is dropped).
    bool send(T item) const {
        if (!s_) return false;
        decltype(s_->take_waiter()) w;
        {
            std::lock_guard lock(s_->m);
            if (!s_->receiver_alive) return false;
            s_->items.push_back(std::move(item));
            w = s_->take_waiter();
        }
        detail::MpscState<T>::wake(w);
        return true;
    }
    bool is_closed() const {
        if (!s_) return true;
        std::lock_guard lock(s_->m);
        return !s_->receiver_alive;
    }
    explicit operator bool() const noexcept { return s_ != nullptr; }

    void reset() {
        if (!s_) return;
        decltype(s_->take_waiter()) w;
        bool last;
        {
            std::lock_guard lock(s_->m);
            last = --s_->senders == 0;
            if (last) w = s_->take_waiter();
        }
        if (last) detail::MpscState<T>::wake(w);
        s_.reset();
    }

private:
    std::shared_ptr<detail::MpscState<T>> s_;
};

template <class T>
class MpscReceiver {
public:
    MpscReceiver() = default;
    explicit MpscReceiver(std::shared_ptr<detail::MpscState<T>> s) : s_(std::move(s)) {}
    MpscReceiver(MpscReceiver&&) noexcept = default;
    MpscReceiver& operator=(MpscReceiver&& o) noexcept {
        close();
        s_ = std::move(o.s_);
        return *this;
    }
    ~MpscReceiver() { close(); }

    std::optional<T> try_recv() {
        std::lock_guard lock(s_->m);
        if (s_->items.empty()) return std::nullopt;
        T v = std::move(s_->items.front());
        s_->items.pop_front();
        return v;
    }

    // The next item, or nullopt once every sender is gone and nothing is left.
    asio::awaitable<std::optional<T>> recv() {
        for (;;) {
            auto ch = std::make_shared<detail::WakeChannel>(co_await asio::this_coro::executor, 1);
            {
                std::lock_guard lock(s_->m);
                if (!s_->items.empty()) {
                    T v = std::move(s_->items.front());
                    s_->items.pop_front();
                    co_return v;
                }
                if (s_->senders == 0) co_return std::nullopt;
                s_->waiter_rt = current_runtime_handle();
                s_->waiter = ch;
            }
            co_await ch->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        }
    }

    void close() {
        if (!s_) return;
        std::deque<T> drop;
        {
            std::lock_guard lock(s_->m);
            s_->receiver_alive = false;
            drop.swap(s_->items);
            s_->waiter.reset();
        }
        s_.reset();
    }

private:
    std::shared_ptr<detail::MpscState<T>> s_;
};

template <class T>
std::pair<MpscSender<T>, MpscReceiver<T>> make_unbounded_queue() {
    auto s = std::make_shared<detail::MpscState<T>>();
    return {MpscSender<T>(s), MpscReceiver<T>(s)};
}

}  // namespace nqw::core
