#pragma once
// The interface between a channel's tasks and the byte-budgeted sender the
// tube puts in front of its data channel.
#include <cstddef>
#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "core/bytes.hpp"
#include "core/latch.hpp"
#include "core/result.hpp"

namespace nqw::channel {

// The channel's byte-budgeted sender of frames in front of its pipe.
class FrameSender {
public:
    virtual ~FrameSender() = default;
    // Queues one message, waiting while the budget is used up.
    virtual asio::awaitable<Status> send(Bytes message) = 0;
    // The same for a message of connection `conn_no`: a sender may serve its
    // connections in turn, each one's messages in order.
    virtual asio::awaitable<Status> send(Bytes message, std::uint32_t conn_no) {
        (void)conn_no;
        return send(std::move(message));
    }
    // Queues `message` behind every message already queued, without taking
    // budget; fails once the sender is closed.
    virtual Status enqueue_after_queued(Bytes message) = 0;
    // The same, and `handed` is set once the pipe took the message (or
    // refused it). A sender that hands over at once sets it at once.
    virtual Status enqueue_after_queued(Bytes message, std::shared_ptr<core::Latch> handed) {
        Status st = enqueue_after_queued(std::move(message));
        handed->set();
        return st;
    }
    virtual std::size_t byte_budget() const = 0;
    // Bytes queued and not yet handed to the pipe.
    virtual std::size_t bytes_queued() const = 0;
    virtual bool can_send_immediate() const = 0;
    virtual bool budget_exhausted() const = 0;
    // Largest message the far end takes in one piece; 0 when unknown.
    virtual std::size_t max_message_size() const { return 0; }
};

}  // namespace nqw::channel
