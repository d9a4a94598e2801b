#include "tube/event_driven_sender.hpp"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/logger.hpp"

namespace nqw::tube {

namespace {
constexpr std::string_view kTarget = "norvel_qel_webrtc::webrtc_data_channel";
}

ByteBudget::Take ByteBudget::try_take(std::size_t n) {
    if (closed_.load()) return Take::Closed;
    std::size_t cur = free_.load();
    do {
        if (cur < n) return closed_.load() ? Take::Closed : Take::Insufficient;
    } while (!free_.compare_exchange_weak(cur, cur - n));
    return Take::Ok;
}

void ByteBudget::give_back(std::size_t n) { free_.fetch_add(n); }

EventDrivenSender EventDrivenSender::create(const asio::any_io_executor& ex,
                                            std::shared_ptr<channel::MessagePipe> pipe,
                                            std::size_t capacity,
                                            std::shared_ptr<std::atomic<bool>> is_closing,
                                            Duration send_timeout) {
    EventDrivenSender s;
    auto [tx, rx] = channel::make_unbounded_queue<Bytes>();
    s.tx_ = std::move(tx);
    s.budget_ = std::make_shared<ByteBudget>(capacity);
    s.is_closing_ = is_closing ? std::move(is_closing) : std::make_shared<std::atomic<bool>>(false);
    s.capacity_ = capacity;
    asio::co_spawn(asio::make_strand(ex),
                   actor(std::move(rx), capacity, std::move(pipe), s.budget_, send_timeout),
                   asio::detached);
    return s;
}

std::size_t EventDrivenSender::weight_of(std::size_t len) const noexcept {
    return std::max<std::size_t>(1, std::min(len, capacity_));
}

std::size_t EventDrivenSender::bytes_queued() const noexcept {
    std::size_t free = budget_->available();
    return free > capacity_ ? 0 : capacity_ - free;
}

Status EventDrivenSender::try_send(Bytes message) {
    if (is_closing_->load()) return Status::err(std::string(kSenderClosed));
    std::size_t w = weight_of(message.size());
    switch (budget_->try_take(w)) {
        case ByteBudget::Take::Closed:
            return Status::err(std::string(kSenderClosed));
        case ByteBudget::Take::Insufficient:
            return Status::err(std::string(kQueueFull));
        case ByteBudget::Take::Ok:
            break;
    }
    if (!tx_.send(std::move(message))) {
        budget_->give_back(w);
        return Status::err(std::string(kSenderClosed));
    }
    return {};
}

asio::awaitable<Status> EventDrivenSender::send(Bytes message) {
    for (;;) {
        Status st = try_send(message);
        if (st.ok() || st.message() != kQueueFull) co_return st;
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
        co_await t.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<void> EventDrivenSender::actor(channel::QueueReceiver<Bytes> rx, std::size_t capacity,
                                               std::shared_ptr<channel::MessagePipe> pipe,
                                               std::shared_ptr<ByteBudget> budget, Duration send_timeout) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        std::optional<Bytes> msg = co_await rx.recv();
        if (!msg) co_return;
        std::size_t w = std::max<std::size_t>(1, std::min(msg->size(), capacity));
        asio::steady_timer timer(co_await asio::this_coro::executor, send_timeout);
        auto outcome = co_await (pipe->send(std::move(*msg)) ||
                                 timer.async_wait(asio::use_awaitable));
        if (outcome.index() == 1) {
            NQW_DEBUG(kTarget, "Actor dc.send() timed out after 30s, closing channel");
            budget->close();
            co_return;
        }
        Status& st = std::get<0>(outcome);
        if (!st) {
            NQW_DEBUG(kTarget, "Actor send failed, closing channel: {}", st.message());
            budget->close();
            co_return;
        }
        budget->give_back(w);
    }
}

}  // namespace nqw::tube
