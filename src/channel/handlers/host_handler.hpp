#pragma once
// The two tasks between host-handled connections and the host: events of a
// conversation go to the host in batches of at most ten, and what the host
// sends goes back as data frames on the conversation's data channel. The
// host-facing delivery (the Python call) is handed in as a function.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "channel/channel.hpp"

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

// One send of the host: data for `conn_no`, or with `close` set its close,
// which leaves as CloseConnection only after every message queued before it
// (a close sent beside the queue would overtake the host's data). The
// outcome of a close's send goes to `sent`.
struct HandlerOutboundMessage {
    std::string conversation_id;
    std::uint32_t conn_no = 0;
    Bytes data;
    std::optional<CloseConnectionReason> close = std::nullopt;
    core::QueueTx<Status> sent = {};
    // Its place in its conversation's queue (see OutboundPlaces), if it took one.
    std::shared_ptr<void> place = {};
};
inline constexpr std::size_t OUTBOUND_QUEUE_CAPACITY = 1000;

// The host's sends of one conversation are refused once that many wait
// unsent, whatever the other conversations do: each conversation's sends
// wait for its own data channel only.
class OutboundPlaces : public std::enable_shared_from_this<OutboundPlaces> {
public:
    explicit OutboundPlaces(std::size_t per_conversation = OUTBOUND_QUEUE_CAPACITY) : per_conversation_(per_conversation) {}
    // A place, given back once the last copy is dropped; empty when the
    // conversation has none left.
    std::shared_ptr<void> take(const std::string& conversation_id);

private:
    void give_back(const std::string& conversation_id);
    const std::size_t per_conversation_;
    std::mutex m_;
    std::unordered_map<std::string, std::size_t> held_;
};
// The longest a host's send waits for room under the mark its pipe's path
// gives (pipe_send_mark); past it the send is tried anyway.
inline constexpr std::chrono::milliseconds HOST_SEND_ROOM_LIMIT{30000};
// How long a host's close waits for the data queued ahead of it; below the
// 10 s a callback-safe call waits, so the caller hears how the close went.
inline constexpr std::chrono::milliseconds HOST_CLOSE_LIMIT{8000};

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

// Takes the host's sends off `rx` without ever waiting on one of them: each
// conversation's go out through a lane of their own, which alone waits for
// its data channel's room. Ends once `rx` closes and the lanes are done.
asio::awaitable<OutboundStats> outbound_sender_task(std::string conversation_id,
                                                    core::QueueRx<HandlerOutboundMessage> rx,
                                                    OutboundLookup lookup);

// The CloseConnection frame of the host's close of `conn_no`, encoded.
Bytes encode_host_close(std::uint32_t conn_no, CloseConnectionReason reason);

// How a host's close went: sent, or still queued behind the conversation's
// earlier data when the wait ran out (it then goes out in its turn).
enum class HostClose { Sent, StillQueued };

// The host's close of `conn_no`. While `outbound`'s task runs, the close goes
// through it behind the host's queued data and this waits, at most `limit`,
// for its send; with no live queue nothing can be waiting, so it goes
// straight on `pipe`. An error only when the close will not go out.
asio::awaitable<Result<HostClose>> send_host_close(core::QueueTx<HandlerOutboundMessage> outbound,
                                        std::shared_ptr<MessagePipe> pipe, std::string conversation_id,
                                        std::uint32_t conn_no, CloseConnectionReason reason,
                                        std::chrono::milliseconds limit = HOST_CLOSE_LIMIT);

}  // namespace nqw::channel
