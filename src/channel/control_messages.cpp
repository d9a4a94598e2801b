// Control messages received on connection 0.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "channel/channel.hpp"
#include "channel/backends/conn.hpp"
#include "channel/message_pipe.hpp"
#include "core/logger.hpp"

namespace nqw::channel {

namespace {
constexpr std::string_view kDispatchFrames = "norvel_qel_webrtc::channel::frame_handling";
constexpr std::string_view kProto = "norvel_qel_webrtc::channel::protocol";

bool verbose() { return log::is_verbose_logging(); }
}  // namespace

asio::awaitable<Status> Channel::handle_control_frame(Bytes payload) {
    if (verbose()) NQW_DEBUG(kDispatchFrames, "Handling control frame (channel_id: {})", channel_id_);
    if (payload.size() < 2) {
        if (control_errors_log_.admit().log) NQW_ERROR(kDispatchFrames, "Malformed control frame - too short!");
        co_return Status::err("Malformed control frame");
    }
    std::uint16_t code = std::uint16_t((payload[0] << 8) | payload[1]);
    auto type = control_message_from_code(code);
    if (!type) co_return Status(type.error());
    if (verbose())
        NQW_DEBUG(kDispatchFrames, "Processing control message (channel_id: {}, message_type: {})", channel_id_, control_message_name(type.value()));
    Bytes data = payload.slice(2);
    auto st = co_await handle_control_message(type.value(), std::move(data));
    if (!st) {
        if (control_errors_log_.admit().log)
            NQW_ERROR(kDispatchFrames, "Error processing control message (channel_id: {}, message_type: {}, error: {})", channel_id_, control_message_name(type.value()), st.message());
        co_return st;
    }
    if (verbose())
        NQW_DEBUG(kDispatchFrames, "Successfully processed control message (channel_id: {}, message_type: {})", channel_id_, control_message_name(type.value()));
    co_return Status{};
}

asio::awaitable<Status> Channel::handle_control_message(ControlMessage type, Bytes data) {
    auto self = shared_from_this();
    if (log::level_enabled(log::Level::Debug)) {
        auto open = conns_->keys();
        NQW_DEBUG(kProto, "Processing control message - Channel stats (channel_id: {}, conversation_id: {}, message_type: {}, active_connections: {}, connection_list: {})",
                  channel_id_, conversation_id_, control_message_name(type), open.size(), open);
    }
    switch (type) {
        case ControlMessage::Ping:
            co_return co_await handle_ping(std::move(data));
        case ControlMessage::Pong:
            co_return co_await handle_pong(std::move(data));
        case ControlMessage::OpenConnection:
            co_return co_await handle_open_connection(std::move(data));
        case ControlMessage::CloseConnection:
            co_return co_await handle_close_connection(std::move(data));
        case ControlMessage::ConnectionOpened:
            co_return co_await handle_connection_opened(std::move(data));
        case ControlMessage::SendEOF:
            co_return co_await handle_send_eof(std::move(data));
        case ControlMessage::MetricsRequest:
            co_return co_await handle_metrics_request();
        case ControlMessage::MetricsResponse:
            co_return co_await handle_metrics_response(std::move(data));
        case ControlMessage::MetricsConfig:
            co_return co_await handle_metrics_config(std::move(data));
    }
    co_return Status{};
}

// A Pong the data channel cannot take now (a far end that sends Pings
// faster than it reads) is dropped: the next Ping gets the next one.
Status Channel::pong_dropped(const Status& st) {
    if (st) return st;
    const auto pass = pong_drops_log_.admit();
    if (pass.log)
        NQW_WARN(kProto, "Pong not sent, dropped (channel_id: {}, conversation_id: {}, error: {}, drops_not_logged: {})",
                 channel_id_, conversation_id_, st.message(), pass.suppressed);
    return Status{};
}

asio::awaitable<Status> Channel::handle_ping(Bytes data) {
    const auto& cid = channel_id_;
    const auto& conv = conversation_id_;
    if (data.size() < 4) {
        if (verbose()) NQW_DEBUG(kProto, "Endpoint Received basic Ping request (channel_id: {}, conversation_id: {})", cid, conv);
        const std::uint8_t zeros[4] = {0, 0, 0, 0};
        const Status sent = co_await send_control_message(ControlMessage::Pong, zeros);
        co_return pong_dropped(sent);
    }
    std::uint32_t conn_no = read_u32(data.span());
    if (conn_no != 0 && !conns_->contains(conn_no)) {
        if (unknown_conn_log_.admit().log)
            NQW_ERROR(kProto, "Endpoint Connection {} not found for Ping (channel_id: {}, conversation_id: {})", conn_no, cid, conv);
        co_return Status{};
    }
    BytesMut pong = buffer_pool_.acquire();
    pong.put_u32(conn_no);
    pong.append(data.span().subspan(4));
    if (verbose()) {
        if (data.size() == 4)
            NQW_DEBUG(kProto, "Endpoint Received ACK request for {} (channel_id: {}, conversation_id: {})", conn_no, cid, conv);
        else
            NQW_DEBUG(kProto, "Endpoint Received ACK request with timing data for {} (channel_id: {}, conversation_id: {})", conn_no, cid, conv);
    }
    auto st = co_await send_control_message(ControlMessage::Pong, pong.span());
    buffer_pool_.release(std::move(pong));
    co_return pong_dropped(st);
}

asio::awaitable<Status> Channel::handle_pong(Bytes data) {
    const auto& cid = channel_id_;
    const auto& conv = conversation_id_;
    if (!verbose()) co_return Status{};
    if (data.size() < 4) {
        NQW_DEBUG(kProto, "Endpoint Received basic pong (channel_id: {}, conversation_id: {})", cid, conv);
        co_return Status{};
    }
    std::uint32_t conn_no = read_u32(data.span());
    if (conns_->contains(conn_no) && conn_no != 0)
        NQW_DEBUG(kProto, "Endpoint Received ACK response for {} (channel_id: {}, conversation_id: {})", conn_no, cid, conv);
    else if (conn_no == 0 && conns_->contains(0))
        NQW_DEBUG(kProto, "Endpoint Received pong (channel_id: {}, conversation_id: {})", cid, conv);
    else
        NQW_DEBUG(kProto, "Endpoint Received pong for unknown connection {} (channel_id: {}, conversation_id: {})", conn_no, cid, conv);
    co_return Status{};
}

asio::awaitable<Status> Channel::handle_close_connection(Bytes data) {
    const auto& cid = channel_id_;
    const auto& conv = conversation_id_;
    auto cc = parse_close_connection(data.span());
    if (cc.short_payload)
        NQW_WARN(kProto, "Channel({}): CloseConnection payload shorter than {} bytes (got {}), treating as conn_no=0, reason=Normal (conversation_id: {})", cid, 4, data.size(), conv);
    const std::string_view rname = close_reason_name(cc.reason);
    if (cc.message) {
        if (is_critical(cc.reason))
            NQW_ERROR(kProto, "Connection {} closed with error: {} (reason: {}, channel_id: {}, conversation_id: {})", cc.conn_no, *cc.message, rname, cid, conv);
        else if (verbose())
            NQW_DEBUG(kProto, "Connection {} closed: {} (reason: {}, channel_id: {}, conversation_id: {})", cc.conn_no, *cc.message, rname, cid, conv);
    } else if (verbose()) {
        NQW_DEBUG(kProto, "Endpoint Closing connection {} (reason: {}) (channel_id: {}, conversation_id: {})", cc.conn_no, rname, cid, conv);
    }
    if (active_protocol_ == ActiveProtocol::Guacd) send_guacd_disconnect_immediate();
    if (active_protocol_ == ActiveProtocol::PythonHandler) {
        if (python_handler_tx_) {
            PythonHandlerEvent ev{PythonHandlerEvent::Kind::ConnectionClosed, cc.conn_no, {}, cc.reason};
            if (!co_await python_handler_tx_->async_send(std::move(ev)))
                NQW_WARN(kProto, "Channel({}): Failed to send ConnectionClosed to Python handler for conn_no {} (conversation_id: {})", cid, cc.conn_no, conv);
        }
        bool was;
        std::size_t remaining;
        {
            std::lock_guard lock(active_connections_m_);
            was = active_connections_.erase(cc.conn_no) != 0;
            remaining = active_connections_.size();
        }
        if (was)
            NQW_DEBUG(kProto, "Channel({}): PythonHandler removed virtual connection {} (remaining: {}, conversation_id: {})", cid, cc.conn_no, remaining, conv);
        else
            NQW_DEBUG(kProto, "Channel({}): PythonHandler conn_no {} was not in active_connections (may have been unconfirmed) (conversation_id: {})", cid, cc.conn_no, conv);
        if (cc.conn_no == 0) {
            tube_terminating_.set();
            closing_.set();
            (void)close_reason_->try_store(cc.reason);
        }
        co_return Status{};
    }
    if (cc.conn_no != 0) {
        // Listing every open connection costs a walk of the map per close.
        if (log::level_enabled(log::Level::Debug)) {
            auto open = conns_->keys();
            std::vector<std::uint32_t> rest;
            for (auto n : open)
                if (n != cc.conn_no) rest.push_back(n);
            NQW_DEBUG(kProto, "Closing connection (no message) - Connection summary (channel_id: {}, conversation_id: {}, conn_no: {}, reason: {}, total_connections: {}, remaining_connections: {})",
                      cid, conv, cc.conn_no, rname, open.size(), rest);
        }
        if (auto conn = conns_->get(cc.conn_no)) {
            conn->state->store(kConnClosing);
            NQW_DEBUG(kProto, "Marked connection {} as CLOSING (no message) (channel_id: {}, conversation_id: {})", cc.conn_no, cid, conv);
        }
        co_await internal_handle_connection_close(cc.conn_no, cc.reason);
        co_await close_tunnel_channel(cc.conn_no, cc.reason);
        co_return Status{};
    }
    tube_terminating_.set();
    closing_.set();
    const CloseConnectionReason record =
        (cc.reason == CloseConnectionReason::GuacdError && !cc.message) ? CloseConnectionReason::Normal : cc.reason;
    (void)close_reason_->try_update([record](std::optional<CloseConnectionReason>& held) {
        const bool held_critical = held && is_critical(*held);
        if (!held_critical || is_critical(record)) held = record;
    });
    if (active_protocol_ == ActiveProtocol::Guacd) co_await close_tunnel_channel(0, cc.reason);
    co_return Status{};
}

asio::awaitable<Status> Channel::handle_connection_opened(Bytes data) {
    const auto& cid = channel_id_;
    const auto& conv = conversation_id_;
    if (data.size() < 4) co_return Status::err("ConnectionOpened message too short");
    std::uint32_t conn_no = read_u32(data.span());
    if (active_protocol_ == ActiveProtocol::PythonHandler) {
        NQW_DEBUG(kProto, "Channel({}): PythonHandler received ConnectionOpened for conn_no {} (conversation_id: {})", cid, conn_no, conv);
        std::size_t total;
        {
            std::lock_guard lock(active_connections_m_);
            if (active_connections_.count(conn_no)) {
                NQW_WARN(kProto, "Channel({}): PythonHandler conn_no {} already registered, ignoring duplicate ConnectionOpened (conversation_id: {})", cid, conn_no, conv);
                co_return Status{};
            }
            active_connections_.insert(conn_no);
            total = active_connections_.size();
        }
        NQW_DEBUG(kProto, "Channel({}): PythonHandler registered virtual connection {} (total active: {}, conversation_id: {})", cid, conn_no, total, conv);
        if (!python_handler_tx_) {
            NQW_ERROR(kProto, "Channel({}): PythonHandler mode but python_handler_tx is None (conversation_id: {})", cid, conv);
            co_return Status::err("PythonHandler mode missing python_handler_tx");
        }
        PythonHandlerEvent ev{PythonHandlerEvent::Kind::ConnectionOpened, conn_no, {}, {}};
        if (!co_await python_handler_tx_->async_send(std::move(ev))) {
            NQW_WARN(kProto, "Channel({}): Failed to send ConnectionOpened to Python handler for conn_no {} (conversation_id: {})", cid, conn_no, conv);
            std::lock_guard lock(active_connections_m_);
            active_connections_.erase(conn_no);
            co_return Status::err("Python handler channel closed");
        }
        co_return Status{};
    }
    if (server_mode_) {
        if (verbose()) NQW_DEBUG(kProto, "Endpoint Starting reader for connection {} (channel_id: {}, conversation_id: {})", conn_no, cid, conv);
        auto conn = conns_->get(conn_no);
        if (!conn) {
            NQW_ERROR(kProto, "Endpoint Connection {} not found for ConnectionOpened (channel_id: {}, conversation_id: {})", conn_no, cid, conv);
            co_return Status{};
        }
        if (config_.tunnel) {
            if (auto reply = config_.tunnel->success_reply()) {
                const std::string_view pname = config_.tunnel->name();
                if (verbose())
                    NQW_DEBUG(kProto, "{} Connection opened, sending deferred response (channel_id: {}, conversation_id: {}, conn_no: {})", pname, cid, conv, conn_no);
                if (!conn->data_tx.send(BackendMessage::make_data(*reply)))
                    NQW_ERROR(kProto, "Endpoint Failed to queue {} deferred response: {} (channel_id: {}, conversation_id: {})", pname, "channel closed", cid, conv);
                else if (verbose())
                    NQW_DEBUG(kProto, "Endpoint {} deferred response queued for connection {} (channel_id: {}, conversation_id: {})", pname, conn_no, cid, conv);
            }
        }
        if (!conn->to_webrtc_task || conn->to_webrtc_task->is_finished())
            NQW_WARN(kProto, "In ConnectionOpened, to_webrtc task was already finished. This is unexpected. (channel_id: {}, conversation_id: {}, conn_no: {})", cid, conv, conn_no);
        NQW_DEBUG(kProto, "Connection fully opened and ready. (channel_id: {}, conversation_id: {}, conn_no: {})", cid, conv, conn_no);
        co_return Status{};
    }
    if (verbose()) NQW_DEBUG(kProto, "Endpoint Received ConnectionOpened in client mode (ignoring) (channel_id: {}, conversation_id: {})", cid, conv);
    co_return Status{};
}

asio::awaitable<Status> Channel::handle_send_eof(Bytes data) {
    const auto& cid = channel_id_;
    const auto& conv = conversation_id_;
    if (data.size() < 4) co_return Status::err("SendEOF message too short");
    std::uint32_t conn_no = read_u32(data.span());
    if (active_protocol_ == ActiveProtocol::PythonHandler && conn_no != 0) {
        host_handled_eof(conn_no);
        co_return Status{};
    }
    auto conn = conns_->get(conn_no);
    if (!conn) {
        if (unknown_conn_log_.admit().log)
            NQW_ERROR(kProto, "Endpoint Connection for EOF {} not found (channel_id: {}, conversation_id: {})", conn_no, cid, conv);
        co_return Status{};
    }
    if (verbose())
        NQW_DEBUG(kProto, "Endpoint Received EOF from remote for connection {}, signaling backend to shutdown write side (channel_id: {}, conversation_id: {})", conn_no, cid, conv);
    if (!conn->data_tx.send(BackendMessage::eof())) {
        if (verbose()) NQW_DEBUG(kProto, "Endpoint EOF signal failed, connection {} already closed (channel_id: {}, conversation_id: {})", conn_no, cid, conv);
    } else if (verbose()) {
        NQW_DEBUG(kProto, "Endpoint Successfully sent EOF signal to backend for conn {} (channel_id: {}, conversation_id: {})", conn_no, cid, conv);
    }
    co_return Status{};
}

asio::awaitable<Status> Channel::handle_metrics_request() {
    const auto& cid = channel_id_;
    const auto& conv = conversation_id_;
    if (verbose()) NQW_DEBUG(kProto, "Processing metrics request (channel_id: {}, conversation_id: {})", cid, conv);
    std::string body = hooks_.metrics_response ? hooks_.metrics_response(*this) : std::string("{}");
    auto st = co_await send_control_message(
        ControlMessage::MetricsResponse,
        std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    if (!st) co_return st;
    if (verbose()) NQW_DEBUG(kProto, "Sent metrics response (channel_id: {}, conversation_id: {}, response_bytes: {})", cid, conv, body.size());
    co_return Status{};
}

asio::awaitable<Status> Channel::handle_metrics_response(Bytes data) {
    const auto& cid = channel_id_;
    const auto& conv = conversation_id_;
    if (!verbose()) co_return Status{};
    NQW_DEBUG(kProto, "Received metrics response (channel_id: {}, conversation_id: {}, response_bytes: {})", cid, conv, data.size());
    if (data.empty()) co_return Status{};
    auto j = nlohmann::json::parse(data.view(), nullptr, false);
    if (j.is_discarded())
        NQW_DEBUG(kProto, "Failed to parse metrics response (channel_id: {}, conversation_id: {}, error: {})", cid, conv, "invalid JSON");
    else
        NQW_DEBUG(kProto, "Parsed metrics response (channel_id: {}, conversation_id: {}, metrics: {})", cid, conv, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    co_return Status{};
}

asio::awaitable<Status> Channel::handle_metrics_config(Bytes data) {
    const auto& cid = channel_id_;
    const auto& conv = conversation_id_;
    if (verbose()) NQW_DEBUG(kProto, "Processing metrics config (channel_id: {}, conversation_id: {}, config_bytes: {})", cid, conv, data.size());
    if (data.empty()) co_return Status{};
    auto j = nlohmann::json::parse(data.view(), nullptr, false);
    if (j.is_discarded()) {
        NQW_DEBUG(kProto, "Failed to parse metrics config (channel_id: {}, conversation_id: {}, error: {})", cid, conv, "invalid JSON");
        co_return Status{};
    }
    NQW_DEBUG(kProto, "Received metrics configuration (channel_id: {}, conversation_id: {}, config: {})", cid, conv, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (j.is_object()) {
        if (auto it = j.find("enable_collection"); it != j.end() && it->is_boolean())
            NQW_DEBUG(kProto, "Metrics collection setting (channel_id: {}, conversation_id: {}, enabled: {})", cid, conv, it->get<bool>());
        if (auto it = j.find("collection_interval_ms"); it != j.end() && it->is_number_unsigned())
            NQW_DEBUG(kProto, "Metrics collection interval (channel_id: {}, conversation_id: {}, interval_ms: {})", cid, conv, it->get<std::uint64_t>());
    }
    co_return Status{};
}

// The far end's EOF on a connection the host serves is a half-close like any
// other: the host's data still goes out, and the connection ends when either
// side closes it. The host has no event for it.
void Channel::host_handled_eof(std::uint32_t conn_no) {
    bool open;
    {
        std::lock_guard lock(active_connections_m_);
        open = active_connections_.count(conn_no) != 0;
    }
    if (!open) {
        if (unknown_conn_log_.admit().log)
            NQW_ERROR(kProto, "Endpoint Connection for EOF {} not found (channel_id: {}, conversation_id: {})", conn_no, channel_id_, conversation_id_);
        return;
    }
    NQW_DEBUG(kProto, "Channel({}): PythonHandler conn_no {} got the far end's EOF, still open for the host's data (conversation_id: {})",
              channel_id_, conn_no, conversation_id_);
}

}  // namespace nqw::channel
