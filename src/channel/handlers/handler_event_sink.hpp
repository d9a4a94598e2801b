#pragma once
// What an event-based built-in handler talks to: the sink that carries its
// instruction bytes to the far end and turns its session events into logs,
// CloseConnection messages and the channel's close reason, and the sender
// task that writes those bytes as data frames, merging runs of small pieces.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/notify.hpp"
#include "core/queue.hpp"
#include "channel/channel.hpp"
#include "channel/message_pipe.hpp"
#include "core/buffer_pool.hpp"
#include "core/bytes.hpp"
#include "core/result.hpp"

namespace nqw::channel {

inline constexpr std::size_t HANDLER_SEND_QUEUE_CAPACITY = 256;
// Pieces starting with a space are merged while the frame holds at most this
// many bytes...
inline constexpr std::size_t MERGE_CONTINUE_LIMIT = 32716;
// ...and only as long as the result stays below this.
inline constexpr std::size_t MERGE_SIZE_LIMIT = 32718;

// The channel's data channel as the handler paths send on it: refused while
// the channel is closing, otherwise one message straight to the pipe.
struct DataChannelLink {
    std::shared_ptr<MessagePipe> pipe;
    std::shared_ptr<std::atomic<bool>> closing;

    asio::awaitable<Status> send(Bytes message) const;
};

struct HandlerEvent {
    struct Instruction {
        Bytes data;
    };
    struct Error {
        std::string message;
        std::optional<std::int32_t> code;
    };
    struct Disconnect {
        std::string reason;
    };
    struct ThreatDetected {
        std::string level;
        std::string message;
    };
    struct Ready {
        std::string connection_id;
    };
    struct SizeChange {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
    };
    std::variant<Instruction, Error, Disconnect, ThreatDetected, Ready, SizeChange> kind;
};

class HandlerEventSink {
public:
    struct Parts {
        std::string channel_id;
        std::string conversation_id;
        core::BufferPool pool;
        DataChannelLink link;
        core::QueueTx<ConnClosedNotice> closed_tx;
        std::shared_ptr<CloseReasonCell> close_reason;  // the channel's
        core::QueueTx<Bytes> send_tx;                    // to the dedicated sender
        std::uint32_t conn_no = 0;
        asio::any_io_executor executor;            // where the sink's sends run
    };
    explicit HandlerEventSink(Parts parts) : p_(std::move(parts)) {}

    // Queues bytes for the far end, waiting for room; fails once the
    // dedicated sender is gone.
    asio::awaitable<Status> send_instruction(Bytes data);
    // Never waits: every send it causes runs in a task of its own.
    void dispatch_handler_event(HandlerEvent event);

    std::uint32_t conn_no() const noexcept { return p_.conn_no; }

    // Which event a CloseConnection answers (names its failure log).
    enum class CloseCause { Error, Disconnect, Threat };

private:
    void send_close(CloseConnectionReason reason, CloseCause cause);
    void push_closure_notice();

    Parts p_;
};

// Writes the send queue to the data channel as data frames of `conn_no`
// until the queue is closed and drained or a send fails.
asio::awaitable<void> dedicated_sender_task(core::QueueRx<Bytes> rx, DataChannelLink link, core::BufferPool pool,
                                            std::string channel_id, std::string conversation_id,
                                            std::uint32_t conn_no);

}  // namespace nqw::channel
