#include "channel/backends/backend_setup.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/logger.hpp"
#include "core/asio_frame_warning.hpp"

NQW_ASIO_FRAME_WARNING_OFF

namespace nqw::channel {

namespace {
constexpr std::string_view kBackendSetupTarget = "norvel_qel_webrtc::channel::connections";
using namespace std::chrono_literals;

asio::awaitable<void> report_handshake_failure(const OutboundContext& c, SetupHooks& hooks, CloseConnectionReason reason,
                                               std::string message, std::string_view label) {
    Bytes frame = encode_close_connection_frame(*c.pool, c.conn_no, reason, message);
    auto start = std::chrono::steady_clock::now();
    Status st = Status::err("no control path");
    if (hooks.send_control) st = co_await hooks.send_control(frame);
    if (st) {
        if (hooks.record_sent)
            hooks.record_sent(frame.size(), std::chrono::steady_clock::now() - start);
    } else if (hooks.record_error) {
        hooks.record_error(label);
    }
    if (c.wait_for_buffer_drain) co_await c.wait_for_buffer_drain(500ms);
}
}  // namespace

HandshakeFn guacd_handshake_fn(std::string channel_id, std::string conversation_id, guacd::SharedGuacdParams params,
                               std::uint32_t conn_no) {
    return [=](asio::ip::tcp::socket& reader, BackendStream& writer) -> asio::awaitable<Result<Bytes>> {
        auto r = co_await guacd::perform_guacd_handshake(reader, *writer.socket(), channel_id, conversation_id, params,
                                                         conn_no);
        co_return r;
    };
}

HandshakeFn db_proxy_handshake_fn(std::string channel_id, std::string conversation_id, std::uint32_t conn_no,
                                  std::string db_type, DbParams params) {
    return [=](asio::ip::tcp::socket& reader, BackendStream& writer) -> asio::awaitable<Result<Bytes>> {
        auto r = co_await perform_database_proxy_handshake(reader, writer, channel_id, conversation_id, conn_no, db_type,
                                                           params);
        co_return r;
    };
}

asio::awaitable<Result<Conn>> setup_outbound_task(asio::any_io_executor ex, std::shared_ptr<asio::ip::tcp::socket> socket,
                                                  OutboundContext c, SetupHooks hooks) {
    using namespace asio::experimental::awaitable_operators;
    const bool verbose = log::is_verbose_logging();
    const bool guacd = c.protocol == ActiveProtocol::Guacd;
    const bool db = c.protocol == ActiveProtocol::DatabaseProxy;
    BackendStream writer = BackendStream::writer(socket);
    if (verbose)
        NQW_TRACE(kBackendSetupTarget,
                  "ENTERING setup_outbound_task function (channel_id: {}, conversation_id: {}, conn_no: {}, "
                  "active_protocol: {}, server_mode: {})",
                  c.channel_id, c.conversation_id, c.conn_no, active_protocol_name(c.protocol), c.server_mode);
    Bytes leftover;
    if ((guacd || db) && hooks.handshake) {
        const char* name = guacd ? "Guacd" : "DatabaseProxy";
        if (verbose)
            NQW_DEBUG(kBackendSetupTarget, "Channel({}): Performing {} handshake for conn_no {} (conversation_id: {})", c.channel_id,
                      name, c.conn_no, c.conversation_id);
        asio::steady_timer timer(co_await asio::this_coro::executor, hooks.handshake_timeout);
        auto outcome = co_await (hooks.handshake(*socket, writer) || timer.async_wait(asio::use_awaitable));
        const CloseConnectionReason reason = guacd ? CloseConnectionReason::GuacdError : CloseConnectionReason::ProxyError;
        if (outcome.index() == 1) {
            std::string msg = guacd ? "Guacd handshake timed out" : "DatabaseProxy handshake timed out";
            NQW_ERROR(kBackendSetupTarget, "Channel({}): {} for conn_no {} (conversation_id: {})", c.channel_id, msg, c.conn_no,
                      c.conversation_id);
            co_await report_handshake_failure(c, hooks, reason, msg,
                                              guacd ? "handshake_timeout_send_failed"
                                                    : "db_proxy_handshake_timeout_send_failed");
            if (guacd && c.exit) c.exit->set();
            co_return Error{msg};
        }
        Result<Bytes>& r = std::get<0>(outcome);
        if (!r) {
            if (guacd)
                NQW_ERROR(kBackendSetupTarget, "Channel({}): Guacd handshake failed for conn_no {} (conversation_id: {}): {}",
                          c.channel_id, c.conn_no, c.conversation_id, r.message());
            else
                NQW_ERROR(kBackendSetupTarget, "Channel({}): DatabaseProxy handshake failed for conn_no {}: {} (conversation_id: {})",
                          c.channel_id, c.conn_no, r.message(), c.conversation_id);
            co_await report_handshake_failure(c, hooks, reason, r.message(),
                                              guacd ? "handshake_error_send_failed"
                                                    : "db_proxy_handshake_error_send_failed");
            if (guacd && c.exit) c.exit->set();
            co_return r.error();
        }
        if (verbose)
            NQW_DEBUG(kBackendSetupTarget, "Channel({}): {} handshake successful for conn_no {} (conversation_id: {})", c.channel_id,
                      name, c.conn_no, c.conversation_id);
        leftover = std::move(r.value());
    }

    if (verbose)
        NQW_TRACE(kBackendSetupTarget,
                  "PRE-SPAWN (outer scope) in setup_outbound_task (channel_id: {}, conversation_id: {}, conn_no: {}, "
                  "active_protocol: {}, server_mode: {})",
                  c.channel_id, c.conversation_id, c.conn_no, active_protocol_name(c.protocol), c.server_mode);
    // Reads go non-blocking before the writer shares the socket.
    {
        std::error_code ec;
        socket->non_blocking(true, ec);
    }
    Conn conn;
    auto [tx, rx] = make_backend_queue();
    BackendReceiver writer_input = std::move(rx);
    if (guacd) {
        if (hooks.upload_accelerator) {
            UploadAcceleratorStart started = hooks.upload_accelerator(std::move(writer_input));
            writer_input = std::move(started.writer_input);
            c.upload_acks = std::move(started.acks);
            conn.side_tasks.push_back(std::move(started.task));
        }
        c.guacd_tx = tx;
    }
    conn.data_tx = tx;
    std::function<void()> on_eof;
    if (c.half_closes) on_eof = [ends = c.half_closes] { ends->theirs_ended(); };
    conn.backend_task = core::TaskHandle::spawn(
        ex, backend_write_task(c.channel_id, std::move(writer), std::move(writer_input), c.conn_no, conn.queued, std::move(on_eof)));
    if (hooks.event_sender) c.sender = hooks.event_sender();
    c.reader = socket;
    c.cancel_token = conn.cancel_token;
    c.initial = std::move(leftover);
    auto exit = c.exit;
    conn.to_webrtc_task = core::TaskHandle::spawn(ex, backend_to_webrtc_task(std::move(c)));
    if (guacd && exit) conn.side_tasks.push_back(core::TaskHandle::spawn(ex, guacd_nop_keepalive_task(exit, tx, conn.cancel_token)));
    co_return conn;
}

}  // namespace nqw::channel

NQW_ASIO_FRAME_WARNING_RESTORE
