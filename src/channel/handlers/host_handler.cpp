#include "channel/handlers/host_handler.hpp"
#include "channel/message_pipe.hpp"

#include "channel/frame/frame_format.hpp"
#include "core/buffer_pool.hpp"
#include "core/logger.hpp"

namespace nqw::channel {

namespace {
constexpr std::string_view kHostHandlerTarget = "norvel_qel_webrtc::python::handler_task";
}

asio::awaitable<HandlerTaskStats> handler_task(std::string conversation_id, HandlerEventRx rx,
                                               HandlerBatchDelivery deliver) {
    NQW_DEBUG(kHostHandlerTarget, "Python handler task started (conversation_id: {})", conversation_id);
    HandlerTaskStats stats;
    for (;;) {
        bool timed_out = false;
        auto first = co_await rx.recv_for(std::chrono::milliseconds(1), timed_out);
        if (timed_out) continue;
        if (!first) {
            NQW_DEBUG(kHostHandlerTarget, "Python handler channel closed (conversation_id: {})", conversation_id);
            break;
        }
        std::vector<PythonHandlerEvent> batch;
        batch.reserve(HANDLER_BATCH_SIZE);
        batch.push_back(std::move(*first));
        PythonHandlerEvent more;
        while (batch.size() < HANDLER_BATCH_SIZE && rx.try_recv(more) == core::PollState::Item) batch.push_back(std::move(more));
        stats.total_messages += batch.size();
        stats.total_batches += 1;
        auto st = deliver(std::move(batch));
        if (!st) NQW_ERROR(kHostHandlerTarget, "Error delivering batch to Python handler (conversation_id: {}): {}", conversation_id, st.message());
        if (rx.senders_gone()) break;  // what is still queued is not delivered
    }
    NQW_DEBUG(kHostHandlerTarget, "Python handler task completed (conversation_id: {}, total_messages: {}, total_batches: {})",
              conversation_id, stats.total_messages, stats.total_batches);
    co_return stats;
}

asio::awaitable<OutboundStats> outbound_sender_task(std::string conversation_id, core::QueueRx<HandlerOutboundMessage> rx,
                                                    OutboundLookup lookup) {
    NQW_DEBUG(kHostHandlerTarget, "Outbound sender task started (conversation_id: {})", conversation_id);
    OutboundStats stats;
    core::BufferPool pool;
    for (;;) {
        auto msg = co_await rx.recv();
        if (!msg) break;
        stats.total_messages += 1;
        stats.total_bytes += msg->data.size();
        OutboundRoute route = lookup ? lookup(msg->conversation_id) : OutboundRoute{};
        if (!route.tube_found) {
            NQW_WARN(kHostHandlerTarget, "Outbound sender: No tube found for conversation ID: {} (message dropped)", msg->conversation_id);
            continue;
        }
        if (!route.pipe) {
            NQW_WARN(kHostHandlerTarget, "Outbound sender: Channel not found: {} (message dropped)", msg->conversation_id);
            continue;
        }
        Frame f = Frame::make(msg->conn_no, msg->data.span(), pool);
        Bytes encoded = f.encode_with_pool(pool);
        auto st = co_await route.pipe->send(std::move(encoded));
        if (st)
            NQW_DEBUG(kHostHandlerTarget, "Outbound sender: Sent {} bytes (conversation_id: {}, conn_no: {})", msg->data.size(), msg->conversation_id, msg->conn_no);
        else
            NQW_ERROR(kHostHandlerTarget, "Outbound sender: Failed to send frame (conversation_id: {}, conn_no: {}, error: {})", msg->conversation_id, msg->conn_no, st.message());
    }
    NQW_DEBUG(kHostHandlerTarget, "Outbound sender task completed (conversation_id: {}, total_messages: {}, total_bytes: {})",
              conversation_id, stats.total_messages, stats.total_bytes);
    co_return stats;
}

}  // namespace nqw::channel
