#pragma once
// The two tasks between host-handled connections and the host: events of a
// conversation go to the host in batches of at most ten, and what the host
// sends goes back as data frames on the conversation's data channel. The
// host-facing delivery (the Python call) is handed in as a function.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "channel/core.hpp"

namespace nqw::channel {

inline constexpr std::size_t HANDLER_BATCH_SIZE = 10;

// Hands one batch to the host; an error costs that batch only.
using HandlerBatchDelivery = std::function<Status(std::vector<PythonHandlerEvent>)>;

struct HandlerTaskStats {
    std::uint64_t total_messages = 0;
    std::uint64_t total_batches = 0;
};

asio::awaitable<HandlerTaskStats> handler_task(std::string conversation_id, HandlerEventRx rx,
                                               HandlerBatchDelivery deliver);

struct HandlerOutboundMessage {
    std::string conversation_id;
    std::uint32_t conn_no = 0;
    Bytes data;
};
inline constexpr std::size_t OUTBOUND_QUEUE_CAPACITY = 1000;

// The data channel a conversation's host sends go out on.
struct OutboundRoute {
    bool tube_found = false;
    std::shared_ptr<MessagePipe> pipe;  // empty: no data channel with that label
};
using OutboundLookup = std::function<OutboundRoute(const std::string& conversation_id)>;

struct OutboundStats {
    std::uint64_t total_messages = 0;
    std::uint64_t total_bytes = 0;
};

asio::awaitable<OutboundStats> outbound_sender_task(std::string conversation_id,
                                                    core::QueueRx<HandlerOutboundMessage> rx,
                                                    OutboundLookup lookup);

}  // namespace nqw::channel
