#pragma once
// Byte-budgeted sender in front of one message pipe: many producers queue
// messages without waiting for the network, one actor task sends them,
// serving the connections in turn (SendLanes) and each one's messages in
// order. The budget bounds the bytes queued or in flight; a failed or
// stalled send closes the sender for good. The actor also holds back while
// the pipe's own send buffer is above the mark sized to the pipe's path
// (pipe_send_mark): the stack takes a message at once whatever it already
// buffers, and refuses every message once that passes 16 MiB, so a stream
// faster than the link would otherwise fill it and end in a failed send;
// and whatever waits there waits in one line, where no turn is taken.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <functional>

#include "core/cancellation_token.hpp"
#include "core/queue.hpp"
#include "core/task_handle.hpp"
#include "channel/backends/backend_to_peer.hpp"
#include "channel/channel.hpp"
#include "channel/message_pipe.hpp"
#include "core/bytes.hpp"
#include "core/result.hpp"
#include "tube/send_lanes.hpp"

namespace nqw::tube {

inline constexpr std::size_t kEventSenderCapacity = 524288;
inline constexpr std::string_view kQueueFull = "DataChannel queue full";
inline constexpr std::string_view kSenderClosed = "DataChannel closed";

// Free byte permits; closing it makes every later take fail. A sender that
// found it exhausted can wait for the next give-back or close.
class ByteBudget {
public:
    explicit ByteBudget(std::size_t permits) : free_(permits) {}
    enum class Take { Ok, Insufficient, Closed };
    Take try_take(std::size_t n);
    void give_back(std::size_t n);
    void close();
    bool is_closed() const { return closed_.load(); }
    std::size_t available() const { return free_.load(std::memory_order_relaxed); }

    // Waiters for budget queue in order; a give-back wakes the first one
    // only, and a waiter that got its share passes the wake-up on while
    // budget is left, so many waiting senders do not all wake per message.
    struct Ticket {
        std::uint64_t id = 0;
        core::Latch latch;
    };
    Ticket watch();
    void unwatch(std::uint64_t id);
    void pass_on();

private:
    void wake_one();
    std::atomic<std::size_t> free_;
    std::atomic<bool> closed_{false};
    std::atomic<std::size_t> watchers_{0};
    std::mutex m_;
    std::uint64_t next_id_ = 1;
    std::deque<Ticket> waiters_;
};

class EventDrivenSender : public channel::FrameSender {
    friend struct EventDrivenSenderTestAccess;
public:
    using Duration = std::chrono::steady_clock::duration;

    // Starts the send actor on `ex`. `is_closing` is the pipe wrapper's
    // closing flag (shared); a fresh one is made when absent.
    static EventDrivenSender create(const asio::any_io_executor& ex,
                                    std::shared_ptr<channel::MessagePipe> pipe,
                                    std::size_t capacity = kEventSenderCapacity,
                                    std::shared_ptr<std::atomic<bool>> is_closing = nullptr,
                                    Duration send_timeout = std::chrono::seconds(30));

    // Never waits: success, "DataChannel queue full" or "DataChannel closed".
    Status try_send(Bytes message, std::uint32_t conn_no = 0);
    // Retries every 10 ms while the budget is exhausted; success means queued.
    // Untagged messages share the lane of connection 0.
    asio::awaitable<Status> send(Bytes message) override;
    asio::awaitable<Status> send(Bytes message, std::uint32_t conn_no) override;

    std::size_t weight_of(std::size_t len) const noexcept;
    std::size_t bytes_queued() const noexcept override;
    bool can_send_immediate() const noexcept override { return budget_->available() > 0; }
    bool budget_exhausted() const noexcept override { return budget_->available() == 0; }
    std::size_t byte_budget() const noexcept override { return capacity_; }
    std::size_t max_message_size() const override;
    bool is_closed() const noexcept { return budget_->is_closed(); }

    // A control message queued behind every message already queued (and
    // ahead of every later one), outside the budget.
    Status enqueue_after_queued(Bytes message) override;
    Status enqueue_after_queued(Bytes message, std::shared_ptr<core::Latch> handed) override;

private:
    Status queue(Bytes message, std::uint32_t conn_no, core::Resume how);
    using Item = SendItem;
    struct ActorState;
    // How often the watchdog has gone to sleep with nothing in flight.
    std::uint64_t watchdog_sleeps() const;
    static asio::awaitable<void> wait_for_room(std::shared_ptr<channel::MessagePipe> pipe, std::size_t len);
    static asio::awaitable<void> actor(core::QueueRx<Item> rx,
                                       std::shared_ptr<channel::MessagePipe> pipe,
                                       std::shared_ptr<ByteBudget> budget, std::shared_ptr<ActorState> state);
    static asio::awaitable<void> watchdog(std::shared_ptr<ByteBudget> budget, std::shared_ptr<ActorState> state,
                                          Duration send_timeout);

    core::QueueTx<Item> tx_;
    std::weak_ptr<channel::MessagePipe> pipe_;
    std::shared_ptr<ByteBudget> budget_;
    std::shared_ptr<std::atomic<bool>> is_closing_;
    std::shared_ptr<ActorState> state_;
    std::size_t capacity_ = kEventSenderCapacity;
};

// The channel hook that gives a channel without a sender its own
// EventDrivenSender over the channel's pipe and closing flag.
std::function<std::shared_ptr<channel::FrameSender>(channel::Channel&)> channel_event_sender_factory(
    std::size_t capacity = kEventSenderCapacity);

}  // namespace nqw::tube
