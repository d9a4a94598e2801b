// Data frames of connections other than 0.
#include <fmt/format.h>

#include "channel/channel.hpp"
#include "channel/backends/conn.hpp"
#include "channel/message_pipe.hpp"
#include "core/config.hpp"
#include "core/logger.hpp"

namespace nqw::channel {

namespace {
constexpr std::string_view kFrames = "norvel_qel_webrtc::channel::frame_handling";

std::string cap_exceeded_text(std::uint64_t cap) {
    return fmt::format("Connection buffer cap of {} bytes exceeded: its receiving side is not reading ({})", cap,
                       config::kConnectionBufferBytesEnv);
}
}  // namespace

asio::awaitable<void> Channel::close_over_cap(std::uint32_t conn_no, const core::ByteAccount& account,
                                              std::size_t size) {
    NQW_WARN(kFrames, "Connection exceeded its buffer cap, closing it (channel_id: {}, conn_no: {}, queued_bytes: {}, cap_bytes: {})",
             channel_id_, conn_no, account.held() + size, account.cap());
    std::optional<std::string> why = cap_exceeded_text(account.cap());
    (void)co_await close_connection(conn_no, CloseConnectionReason::ConnectionLost, std::move(why));
}

asio::awaitable<Status> Channel::forward_to_host(std::uint32_t conn_no, Bytes payload) {
    bool registered;
    {
        std::lock_guard lock(active_connections_m_);
        registered = active_connections_.count(conn_no) != 0;
    }
    if (!registered) {
        if (const auto pass = unknown_conn_log_.admit(); pass.log)
            NQW_WARN(kFrames, "Data received for unregistered PythonHandler connection (channel_id: {}, conn_no: {}), dropping {} bytes", channel_id_, conn_no, payload.size());
        co_return Status{};
    }
    if (!python_handler_tx_) {
        NQW_ERROR(kFrames, "PythonHandler mode but python_handler_tx is None (channel_id: {})", channel_id_);
        co_return Status::err("PythonHandler mode missing python_handler_tx");
    }
    const std::size_t size = payload.size();
    if (handler_queued_->charge(size) == core::ByteAccount::Charge::OverCap) {
        {
            std::lock_guard lock(active_connections_m_);
            active_connections_.erase(conn_no);
        }
        // Behind the data the host has not taken yet; never waits for room.
        PythonHandlerEvent closed{PythonHandlerEvent::Kind::ConnectionClosed, conn_no, {}, CloseConnectionReason::ConnectionLost};
        (void)python_handler_tx_->try_send(std::move(closed));
        co_await close_over_cap(conn_no, *handler_queued_, size);
        co_return Status{};
    }
    PythonHandlerEvent ev{PythonHandlerEvent::Kind::Data, conn_no, std::move(payload), {}, std::make_shared<core::ByteCharge>(handler_queued_, size)};
    if (!co_await python_handler_tx_->async_send(std::move(ev))) {
        NQW_WARN(kFrames, "Python handler channel closed, cannot forward data (channel_id: {}, conn_no: {})", channel_id_, conn_no);
        co_return Status::err("Python handler channel closed");
    }
    co_return Status{};
}

asio::awaitable<Status> Channel::forward_data_frame(std::uint32_t conn_no, Bytes payload) {
    auto self = shared_from_this();
    if (active_protocol_ == ActiveProtocol::PythonHandler) co_return co_await forward_to_host(conn_no, std::move(payload));

    std::optional<core::QueueTx<Bytes>> handler;
    {
        std::lock_guard lock(handler_senders_m_);
        if (auto it = handler_senders_.find(conn_no); it != handler_senders_.end()) handler = it->second;
    }
    if (handler) {
        if (log::is_verbose_logging())
            NQW_DEBUG(kFrames, "Forwarding to protocol handler (channel_id: {}, conn_no: {}, payload_len: {})", channel_id_, conn_no, payload.size());
        if (!co_await handler->async_send(std::move(payload))) {
            NQW_ERROR(kFrames, "Failed to forward frame to handler, removing sender (channel_id: {}, conn_no: {}, error: {})", channel_id_, conn_no, "channel closed");
            std::lock_guard lock(handler_senders_m_);
            handler_senders_.erase(conn_no);
            co_return Status::err(fmt::format("Handler channel closed for connection {}", conn_no));
        }
        co_return Status{};
    }

    if (log::is_verbose_logging()) {
        // Lengths only: payloads carry the users' traffic.
        NQW_DEBUG(kFrames, "Forwarding bytes via lock-free channel (channel_id: {}, conn_no: {}, payload_len: {})", channel_id_, conn_no, payload.size());
    }
    auto conn = conns_->get(conn_no);
    if (!conn) {
        if (const auto pass = unknown_conn_log_.admit(); pass.log)
            NQW_WARN(kFrames, "Connection not found for forwarding data, data lost (channel_id: {}, conn_no: {})", channel_id_, conn_no);
        co_return Status{};
    }
    if (!conn->queued->has_evictor()) {
        conn->queued->set_evictor([weak = weak_from_this(), conn_no](std::uint64_t held) {
            if (auto ch = weak.lock()) ch->on_budget_eviction(conn_no, held);
        });
    }
    const std::size_t size = payload.size();
    if (conn->queued->charge(size) == core::ByteAccount::Charge::OverCap) {
        const auto account = conn->queued;
        conn.reset();
        co_await close_over_cap(conn_no, *account, size);
        co_return Status{};
    }
    // The run loop holds no lock here: an idle writer writes a small payload
    // on this thread before the next frame is parsed, with no scheduler turn
    // between.
    const core::Resume how = size <= kInlineHandOffMax ? core::Resume::Here : core::Resume::Deferred;
    if (conn->data_tx.send(BackendMessage::make_data(std::move(payload)), how)) co_return Status{};
    conn->queued->release(size);
    NQW_WARN(kFrames, "Backend task is dead, closing connection (channel_id: {}, conn_no: {})", channel_id_, conn_no);
    std::optional<std::string> why = std::string("Backend task is dead");
    (void)co_await close_connection(conn_no, CloseConnectionReason::ConnectionLost, why);
    co_return Status::err(fmt::format("Backend task for connection {} is dead", conn_no));
}

}  // namespace nqw::channel
