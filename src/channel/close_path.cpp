// Closing one connection or the whole channel, every wait bounded.
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "channel/channel.hpp"
#include "channel/backends/conn.hpp"
#include "channel/backends/conn_teardowns.hpp"
#include "channel/frame/frame_format.hpp"
#include "channel/message_pipe.hpp"
#include "core/config.hpp"
#include "core/logger.hpp"
#include "drelm_protocol/streaming.hpp"

namespace nqw::channel {

namespace {
constexpr std::string_view kClosePathCore = "norvel_qel_webrtc::channel::core";

Bytes guacd_disconnect_bytes() {
    return proto::encode_instruction(proto::OwnedInstruction{"disconnect", {}});
}

std::string optional_text(const std::optional<std::string>& s) {
    return s ? fmt::format("Some(\"{}\")", *s) : "None";
}

std::vector<std::uint32_t> others(const std::vector<std::uint32_t>& all, std::uint32_t conn_no) {
    std::vector<std::uint32_t> out;
    for (auto n : all)
        if (n != conn_no) out.push_back(n);
    return out;
}
}  // namespace

asio::awaitable<Status> Channel::close_connection(std::uint32_t conn_no, CloseConnectionReason reason,
                                                  std::optional<std::string> message) {
    auto self = shared_from_this();
    // Listing every open connection costs a walk of the map per close.
    if (log::level_enabled(log::Level::Debug)) {
        auto open = conns_->keys();
        NQW_DEBUG(kClosePathCore, "Closing connection - Connection summary (channel_id: {}, conversation_id: {}, conn_no: {}, reason: {}, error_message: {}, total_connections: {}, remaining_connections: {})",
                  channel_id_, conversation_id_, conn_no, close_reason_name(reason), optional_text(message), open.size(),
                  others(open, conn_no));
    }
    BytesMut data = buffer_pool_.acquire();
    write_close_connection(data, conn_no, reason, message);
    if (auto conn = conns_->get(conn_no)) {
        conn->state->store(kConnClosing);
        NQW_DEBUG(kClosePathCore, "Marked connection {} as CLOSING (channel_id: {}, conversation_id: {})", conn_no, channel_id_, conversation_id_);
    }
    co_await internal_handle_connection_close(conn_no, reason);
    auto st = co_await send_control_message(ControlMessage::CloseConnection, data.span());
    buffer_pool_.release(std::move(data));
    if (!st)
        NQW_WARN(kClosePathCore, "Failed to send CloseConnection control message, continuing with cleanup anyway (channel_id: {}, conversation_id: {}, conn_no: {}, error: {})",
                 channel_id_, conversation_id_, conn_no, st.message());
    co_await close_tunnel_channel(conn_no, reason);
    co_return Status{};
}

asio::awaitable<void> Channel::internal_handle_connection_close(std::uint32_t conn_no, CloseConnectionReason reason) {
    auto self = shared_from_this();
    NQW_DEBUG(kClosePathCore, "internal_handle_connection_close (channel_id: {}, conversation_id: {})", channel_id_, conversation_id_);
    const bool listener_running = local_listener_task_ && !local_listener_task_->is_finished();
    if (server_mode_ && listener_running &&
        (conn_no == 0 || reason == CloseConnectionReason::Error || reason == CloseConnectionReason::UpstreamClosed)) {
        NQW_DEBUG(kClosePathCore, "Stopping server due to critical connection closure (channel_id: {}, conversation_id: {})", channel_id_, conversation_id_);
        if (hooks_.stop_server) co_await hooks_.stop_server(*this);
    }
    if (active_protocol_ == ActiveProtocol::Guacd) {
        std::lock_guard lock(primary_guacd_->m);
        if (primary_guacd_->conn_no == conn_no) {
            NQW_DEBUG(kClosePathCore, "Primary GuacD data connection closed, clearing reference (channel_id: {}, conversation_id: {})", channel_id_, conversation_id_);
            primary_guacd_->conn_no.reset();
        }
    }
    core::QueueTx<Bytes> dropped;
    {
        std::lock_guard lock(handler_senders_m_);
        auto it = handler_senders_.find(conn_no);
        if (it != handler_senders_.end()) {
            dropped = std::move(it->second);
            handler_senders_.erase(it);
        }
    }
    if (dropped) {
        dropped.reset();
        NQW_DEBUG(kClosePathCore, "Removed handler sender for conn {} to signal handler shutdown (channel_id: {}, conversation_id: {})", conn_no, channel_id_, conversation_id_);
    }
}

asio::awaitable<void> Channel::close_tunnel_channel(std::uint32_t conn_no, CloseConnectionReason reason) {
    auto self = shared_from_this();
    const bool guacd = active_protocol_ == ActiveProtocol::Guacd;
    NQW_DEBUG(kClosePathCore, "close_tunnel_channel: entry (channel_id: {}, conversation_id: {}, conn_no: {}, reason: {}, is_guacd: {})",
              channel_id_, conversation_id_, conn_no, close_reason_name(reason), guacd);
    if (!guacd && conn_no != 0) {
        co_await close_single_connection(conn_no);
        co_return;
    }
    tube_terminating_.set();
    // Every connection at once: the whole close costs the longest single one.
    auto open = conns_->keys();
    auto pending = std::make_shared<std::atomic<std::size_t>>(open.size());
    auto done = std::make_shared<core::Notify>(executor_);
    for (auto n : open) {
        asio::co_spawn(executor_, close_single_connection(n), [this, self, n, pending, done](std::exception_ptr e) {
            if (e) {
                std::string what = "opaque panic payload";
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& ex) {
                    what = ex.what();
                } catch (...) {
                }
                NQW_ERROR(kClosePathCore, "Panic during close_single_connection (conn_no: {}, channel_id: {}, conversation_id: {}): {}", n, channel_id_, conversation_id_, what);
            }
            if (--*pending == 0) done->notify();
        });
    }
    while (pending->load() != 0) co_await done->wait();
    co_await close_single_connection(0);
    closing_.set();
    shutdown_->set();
}

asio::awaitable<void> Channel::close_single_connection(std::uint32_t conn_no) {
    auto self = shared_from_this();
    if (auto conn = conns_->get(conn_no)) {
        if (active_protocol_ == ActiveProtocol::Guacd) {
            NQW_DEBUG(kClosePathCore, "close_single_connection: Sending Guacamole disconnect instruction (channel_id: {}, conversation_id: {}, conn_no: {})", channel_id_, conversation_id_, conn_no);
            if (!conn->data_tx.is_closed()) conn->data_tx.send(BackendMessage::make_data(guacd_disconnect_bytes()));
            auto delay = disconnect_to_eof_delay();
            NQW_DEBUG(kClosePathCore, "close_single_connection: Waiting {} for guacd to process disconnect (channel_id: {}, conversation_id: {}, conn_no: {})", short_duration(delay), channel_id_, conversation_id_, conn_no);
            asio::steady_timer t(executor_, delay);
            std::error_code ec;
            co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        NQW_DEBUG(kClosePathCore, "close_single_connection: Sending EOF for TCP shutdown (channel_id: {}, conversation_id: {}, conn_no: {})", channel_id_, conversation_id_, conn_no);
        if (!conn->data_tx.is_closed()) conn->data_tx.send(BackendMessage::eof());
        conn->cancel_token.cancel();
    }
    if (auto removed = conns_->remove(conn_no)) {
        // Beside the caller: the run loop goes on reading while the
        // connection's writer and reader get their bounded time to end. Its
        // queued data and EOF are already ahead of the queue's end.
        NQW_DEBUG(kClosePathCore, "close_single_connection: Starting graceful_shutdown (channel_id: {}, conversation_id: {}, conn_no: {})", channel_id_, conversation_id_, conn_no);
        teardowns_->start(executor_, std::move(removed), channel_id_, conversation_id_, conn_no);
    }
}

void Channel::request_close(CloseConnectionReason reason) {
    close_reason_->store(reason);
    close_requested_.set();
    shutdown_->set();
}

asio::awaitable<void> Channel::announce_requested_close() {
    auto self = shared_from_this();
    const CloseConnectionReason r = close_reason_->load().value_or(CloseConnectionReason::Unknown);
    BytesMut data = buffer_pool_.acquire();
    write_close_connection(data, 0, r, std::nullopt);
    Frame f = Frame::new_control(control_message_code(ControlMessage::CloseConnection), data.span(), buffer_pool_);
    std::shared_ptr<FrameSender> sender;
    {
        std::lock_guard lock(sender_m_);
        sender = sender_;
    }
    // Behind every connection's data and close. Waited for until the data
    // channel has it: the run may close the data channel as it ends.
    auto handed = std::make_shared<core::Latch>();
    Status st;
    if (sender && sender->enqueue_after_queued(f.encode_with_pool(buffer_pool_), handed)) {
        auto wait = handed->wait_for(config::data_channel_close_timeout());
        (void)co_await std::move(wait);
    } else {
        st = co_await send_control_message(ControlMessage::CloseConnection, data.span());
    }
    buffer_pool_.release(std::move(data));
    if (!st)
        NQW_WARN(kClosePathCore, "Failed to send CloseConnection control message, continuing with cleanup anyway (channel_id: {}, conversation_id: {}, conn_no: {}, error: {})",
                 channel_id_, conversation_id_, 0, st.message());
}

void Channel::send_guacd_disconnect_immediate() {
    for (auto n : conns_->keys()) {
        auto conn = conns_->get(n);
        if (!conn || conn->data_tx.is_closed()) continue;
        NQW_DEBUG(kClosePathCore, "send_guacd_disconnect_immediate: Sending disconnect (channel_id: {}, conversation_id: {}, conn_no: {})", channel_id_, conversation_id_, n);
        conn->data_tx.send(BackendMessage::make_data(guacd_disconnect_bytes()));
    }
}

void Channel::log_close_summary() {
    auto open = conns_->keys();
    const std::size_t sctp = pipe_ ? pipe_->buffered_amount() : 0;
    std::size_t queued = 0;
    {
        std::lock_guard lock(sender_m_);
        if (sender_) queued = sender_->bytes_queued();
    }
    if (sctp > 131072)
        NQW_WARN(kClosePathCore, "Channel '{}' closed with {} bytes in SCTP send buffer (>128 KB) \u2014 backend data was ahead of the WebRTC link at close time (protocol: {}, app_queued: {} bytes, conversation_id: {})",
                 channel_id_, sctp, active_protocol_name(active_protocol_), queued, conversation_id_);
    NQW_INFO(kClosePathCore, "Channel '{}' closing \u2014 connections: {}: {} | sctp_at_close: {} B, app_queued: {} B (server_mode: {}, protocol: {}, conversation_id: {})",
             channel_id_, open.size(), open, sctp, queued, server_mode_, active_protocol_name(active_protocol_), conversation_id_);
}

asio::awaitable<void> Channel::stop_handler_connections() {
    auto self = shared_from_this();
    if (server_mode_ && local_listener_task_ && !local_listener_task_->is_finished() && hooks_.stop_server)
        co_await hooks_.stop_server(*this);
    std::map<std::uint32_t, core::QueueTx<Bytes>> senders;
    {
        std::lock_guard lock(handler_senders_m_);
        senders.swap(handler_senders_);
    }
    if (!senders.empty()) {
        NQW_DEBUG(kClosePathCore, "Cleaning up {} handler-based connections (channel_id: {}, conversation_id: {})", senders.size(), channel_id_, conversation_id_);
        for (auto& [n, tx] : senders) {
            tx.reset();
            NQW_DEBUG(kClosePathCore, "Signaled handler to stop (channel_id: {}, conversation_id: {}, conn_no: {})", channel_id_, conversation_id_, n);
        }
    }
    const CloseConnectionReason r = close_reason_->load().value_or(CloseConnectionReason::Normal);
    for (auto n : conns_->keys()) {
        if (n == 0) continue;
        (void)co_await close_connection(n, r, std::nullopt);
    }
}

}  // namespace nqw::channel
