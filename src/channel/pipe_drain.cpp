#include "channel/pipe_drain.hpp"

#include <algorithm>

#include <asio/this_coro.hpp>

#include "channel/message_pipe.hpp"
#include "core/notify.hpp"

namespace nqw::channel {

std::size_t pipe_send_mark(const MessagePipe& pipe) { return pipe_high_water(pipe.path_window(), pipe.path_rate()); }

void DrainWaiters::add(const std::shared_ptr<core::Notify>& waiter) {
    std::lock_guard lock(m_);
    std::erase_if(waiters_, [](const auto& w) { return w.expired(); });
    waiters_.push_back(waiter);
}

void DrainWaiters::wake_all() {
    std::vector<std::shared_ptr<core::Notify>> live;
    {
        std::lock_guard lock(m_);
        if (waiters_.empty()) return;
        live.reserve(waiters_.size());
        std::erase_if(waiters_, [&](const auto& w) {
            auto n = w.lock();
            if (n) live.push_back(std::move(n));
            return !n;
        });
    }
    for (auto& n : live) n->notify();
}

std::size_t DrainWaiters::size() {
    std::lock_guard lock(m_);
    std::erase_if(waiters_, [](const auto& w) { return w.expired(); });
    return waiters_.size();
}

asio::awaitable<bool> wait_drained(DrainSource source, std::chrono::milliseconds limit,
                                   std::chrono::milliseconds recheck, std::size_t at_most) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    auto done = [&] { return (source.closing && source.closing->load()) || source.buffered() <= at_most; };
    if (done()) co_return true;
    // Registered before the next check: a drop in between leaves a permit.
    auto woken = std::make_shared<core::Notify>(co_await asio::this_coro::executor);
    if (source.waiters) source.waiters->add(woken);
    for (;;) {
        if (done()) co_return true;
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) co_return false;
        auto wait = woken->wait_for(std::min<Clock::duration>(left, recheck));
        (void)co_await std::move(wait);
    }
}

asio::awaitable<bool> wait_pipe_drained(std::shared_ptr<MessagePipe> pipe, std::shared_ptr<std::atomic<bool>> closing,
                                        std::chrono::milliseconds limit, std::chrono::milliseconds recheck,
                                        std::size_t at_most) {
    if (!pipe) co_return true;
    DrainSource source{[pipe] { return pipe->buffered_amount(); }, pipe->drain_waiters(), std::move(closing)};
    auto wait = wait_drained(std::move(source), limit, recheck, at_most);
    co_return co_await std::move(wait);
}

}  // namespace nqw::channel
