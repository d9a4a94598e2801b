#include "channel/backends/listener_connections.hpp"

#include <optional>

#include <asio/bind_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "channel/backends/half_closes.hpp"
#include "channel/frame/control_message.hpp"
#include "channel/frame/frame_format.hpp"
#include "core/logger.hpp"
#include "core/asio_frame_warning.hpp"

NQW_ASIO_FRAME_WARNING_OFF

namespace nqw::channel {

namespace {
constexpr std::string_view kListenerConnectionsTarget = "norvel_qel_webrtc::channel::server";

bool listener_verbose() { return log::is_verbose_logging(); }

enum class Variant { Tunnel, Generic };

struct ReaderArgs {
    std::shared_ptr<asio::ip::tcp::socket> socket;
    std::uint32_t conn_no = 0;
    std::string label;
    Variant variant = Variant::Tunnel;
    std::shared_ptr<LocalConnContext> ctx;
    core::Latch gate;
    core::CancellationToken cancel;
    std::shared_ptr<HalfCloses> ends;
};

bool peer_gone(const std::error_code& ec) {
    return ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
           ec == asio::error::broken_pipe || ec == asio::error::eof;
}

// The reader's log lines, kept out of its loop.
void log_reader_started(const ReaderArgs& a) {
    const auto& cid = a.ctx->channel_id;
    const auto& conv = a.ctx->conversation_id;
    const bool tunnel = a.variant == Variant::Tunnel;
    if (tunnel)
        NQW_DEBUG(kListenerConnectionsTarget, "Server-side TCP reader task started for conn_no: {} ({}) with EventDrivenSender (channel_id: {}, conversation_id: {})",
                  a.conn_no, a.label, cid, conv);
    else
        NQW_DEBUG(kListenerConnectionsTarget, "Server-side TCP reader task started for conn_no: {} with EventDrivenSender (channel_id: {}, conversation_id: {})",
                  a.conn_no, cid, conv);
}

void log_client_eof(const ReaderArgs& a) {
    const auto& cid = a.ctx->channel_id;
    const auto& conv = a.ctx->conversation_id;
    const bool tunnel = a.variant == Variant::Tunnel;
    if (tunnel)
        NQW_DEBUG(kListenerConnectionsTarget, "Channel({}): Client on server port (conn_no {}, {}) sent EOF. (conversation_id: {})", cid,
                  a.conn_no, a.label, conv);
    else
        NQW_DEBUG(kListenerConnectionsTarget, "Channel({}): Client on server port (conn_no {}) sent EOF. (conversation_id: {})", cid,
                  a.conn_no, conv);
}

void log_read_error(const ReaderArgs& a, const std::error_code& ec) {
    const auto& cid = a.ctx->channel_id;
    const auto& conv = a.ctx->conversation_id;
    const bool tunnel = a.variant == Variant::Tunnel;
    if (tunnel) {
        if (peer_gone(ec)) {
            if (listener_verbose())
                NQW_DEBUG(kListenerConnectionsTarget, "Channel({}): Client on server port (conn_no {}) closed connection: {} (conversation_id: {})",
                          cid, a.conn_no, ec.message(), conv);
        } else {
            NQW_ERROR(kListenerConnectionsTarget, "Channel({}): Error reading from client on server port (conn_no {}): {} (conversation_id: {})",
                      cid, a.conn_no, ec.message(), conv);
        }
    } else {
        if (listener_verbose())
            NQW_DEBUG(kListenerConnectionsTarget, "Error reading from client on server port (conn_no {}): {} (channel_id: {}, conversation_id: {})",
                      a.conn_no, ec.message(), cid, conv);
        NQW_ERROR(kListenerConnectionsTarget, "Channel({}): Error reading from client on server port (conn_no {}): {} (conversation_id: {})", cid,
                  a.conn_no, ec.message(), conv);
    }
}

void log_reader_exited(const ReaderArgs& a) {
    const auto& cid = a.ctx->channel_id;
    const auto& conv = a.ctx->conversation_id;
    const bool tunnel = a.variant == Variant::Tunnel;
    if (tunnel) {
        NQW_DEBUG(kListenerConnectionsTarget, "Channel({}): Server-side TCP reader task for conn_no {} ({}) exited. (conversation_id: {})", cid,
                  a.conn_no, a.label, conv);
    } else {
        NQW_DEBUG(kListenerConnectionsTarget, "Server-side TCP reader task for conn_no {} exited (channel_id: {}, conversation_id: {})", a.conn_no,
                  cid, conv);
        NQW_DEBUG(kListenerConnectionsTarget, "Channel({}): Server-side TCP reader task for conn_no {} ({}) exited. (conversation_id: {})", cid,
                  a.conn_no, a.label, conv);
    }
}

// Carries the local client's bytes to the far end, 8 KiB per frame at most,
// then its end of stream as SendEOF.
asio::awaitable<void> server_tcp_reader(std::shared_ptr<ReaderArgs> a) {
    auto& ctx = *a->ctx;
    const auto& cid = ctx.channel_id;
    const auto& conv = ctx.conversation_id;
    const bool tunnel = a->variant == Variant::Tunnel;
    // Nothing goes out before the OpenConnection.
    const auto ex = co_await asio::this_coro::executor;
    auto [first, gate_ec, cancel_ec] =
        co_await asio::experimental::make_parallel_group(
            a->gate.async_wait(std::nullopt, asio::bind_executor(ex, asio::experimental::deferred)),
            a->cancel.latch().async_wait(std::nullopt, asio::bind_executor(ex, asio::experimental::deferred)))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (first[0] == 1) co_return;
    if (gate_ec) throw std::system_error(gate_ec);  // aborted

    // Reads land in the frame itself (the encode buffer): nothing is copied.
    BytesMut encode_buf = ctx.pool.acquire();
    ReadSizer sizer(kLocalReadSize);
    if (listener_verbose()) log_reader_started(*a);
    for (;;) {
        if (a->cancel.is_cancelled()) break;
        std::error_code ec;
        const std::size_t want = sizer.room(ctx.sender->max_message_size());
        const std::size_t room = prepare_data_frame(encode_buf, want, ctx.pool.config().buffer_size);
        // Only the wait for readability races the cancellation, so no read
        // is ever abandoned with bytes in it.
        std::size_t n = a->socket->read_some(asio::buffer(encode_buf.data() + kFrameHeaderRoom, room), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            std::error_code wait_ec;
            Readiness ready;
            try {
                ready = co_await wait_readable(*a->socket, a->cancel, std::nullopt, wait_ec);
            } catch (const std::system_error&) {
                break;  // the task was aborted
            }
            if (ready == Readiness::Cancelled) break;
            if (ready == Readiness::Ready) continue;
            ec = wait_ec;
            n = 0;
        }
        if (!ec && n > 0) {
            if (listener_verbose())
                NQW_DEBUG(kListenerConnectionsTarget, "Server-side TCP reader received {} bytes for conn_no: {} (channel_id: {}, conversation_id: {})",
                          n, a->conn_no, cid, conv);
            sizer.note(n, room);
            seal_data_frame(encode_buf, a->conn_no, n);
            if (listener_verbose() && !tunnel)
                NQW_DEBUG(kListenerConnectionsTarget, "Encoded frame with conn_no {} and {} bytes payload into {} total bytes (channel_id: {}, conversation_id: {})",
                          a->conn_no, n, n + 17, cid, conv);
            Bytes frame = encode_buf.split();
            const std::size_t frame_size = frame.size();
            const auto send_start = std::chrono::steady_clock::now();
            Status st = co_await ctx.sender->send(std::move(frame), a->conn_no);
            if (!st) {
                if (ctx.record_error) ctx.record_error("webrtc_send_failed");
                if (listener_verbose())
                    NQW_DEBUG(kListenerConnectionsTarget, "Failed to send data frame via EventDrivenSender for conn_no {}: {} (channel_id: {}, conversation_id: {})",
                              a->conn_no, st.message(), cid, conv);
                break;
            }
            if (ctx.record_sent) ctx.record_sent(frame_size, std::chrono::steady_clock::now() - send_start);
            if (listener_verbose() && !tunnel)
                NQW_DEBUG(kListenerConnectionsTarget, "Successfully sent data frame via EventDrivenSender for conn_no {} (channel_id: {}, conversation_id: {})",
                          a->conn_no, cid, conv);
            continue;
        }
        if (ec == asio::error::eof || (!ec && n == 0)) {
            if (listener_verbose()) log_client_eof(*a);
            Status st = co_await ctx.sender->send(encode_send_eof_frame(ctx.pool, a->conn_no), a->conn_no);
            if (!st) {
                NQW_ERROR(kListenerConnectionsTarget, "Channel({}): Failed to send EOF via EventDrivenSender for conn_no {}: {} (conversation_id: {})",
                          cid, a->conn_no, st.message(), conv);
                break;
            }
            a->ends->ours_ended();
            break;
        }
        if (ec == asio::error::operation_aborted) break;
        log_read_error(*a, ec);
        // The far end would otherwise keep its side of a connection nobody uses.
        if (ctx.close_conn) ctx.close_conn(a->conn_no, CloseConnectionReason::ConnectionLost);
        break;
    }
    ctx.pool.release(std::move(encode_buf));
    if (listener_verbose()) log_reader_exited(*a);
}

asio::awaitable<Status> send_open_connection(LocalConnContext& ctx, const Bytes& open_payload) {
    Bytes frame = Frame::new_control(control_message_code(ControlMessage::OpenConnection), open_payload.span(), ctx.pool)
                      .encode_with_pool(ctx.pool);
    if (ctx.pipe_closing && ctx.pipe_closing->load()) co_return Status::err(ErrorKind::Closed, "Channel is closing");
    if (!ctx.pipe) co_return Status::err("Failed to send data: no data channel");
    Status st = co_await ctx.pipe->send(std::move(frame));
    if (!st) co_return st;  // the pipe's own text: it names the failure
    co_return Status{};
}

// Registers the connection, tells the far end, then lets the reader go.
// The error is the text of a failed OpenConnection send.
asio::awaitable<Status> start_local_connection(std::shared_ptr<asio::ip::tcp::socket> read_half,
                                               std::shared_ptr<asio::ip::tcp::socket> write_half, std::uint32_t conn_no,
                                               Bytes open_payload, std::string label, Variant variant,
                                               std::shared_ptr<LocalConnContext> ctx) {
    auto conn = std::make_shared<Conn>();
    // Finished once the client's end of stream went to the far end and the
    // far end's reached the client.
    auto ends = std::make_shared<HalfCloses>([close = ctx->close_conn, conn_no] {
        if (close) close(conn_no, CloseConnectionReason::Normal);
    });
    {
        auto [tx, rx] = make_backend_queue();
        conn->data_tx = std::move(tx);
        std::function<void()> on_eof = [ends] { ends->theirs_ended(); };
        // A client that went away cannot take the far end's data.
        std::function<void()> on_write_error = [close = ctx->close_conn, conn_no] {
            if (close) close(conn_no, CloseConnectionReason::ConnectionLost);
        };
        conn->backend_task = core::TaskHandle::spawn(
            ctx->executor, backend_write_task(ctx->channel_id, BackendStream::writer(std::move(write_half)), std::move(rx),
                                              conn_no, conn->queued, std::move(on_eof), std::move(on_write_error)));
    }
    {
        // Reads go non-blocking before the writer shares the socket.
        std::error_code ec;
        read_half->non_blocking(true, ec);
    }
    auto args = std::make_shared<ReaderArgs>();
    args->socket = std::move(read_half);
    args->conn_no = conn_no;
    args->label = label;
    args->variant = variant;
    args->ctx = ctx;
    args->cancel = conn->cancel_token;
    args->ends = ends;
    core::Latch gate = args->gate;
    conn->to_webrtc_task = core::TaskHandle::spawn(ctx->executor, server_tcp_reader(args));
    args.reset();
    ctx->register_conn(conn_no, conn);
    conn.reset();

    Status st = co_await send_open_connection(*ctx, open_payload);
    if (!st) {
        if (ctx->discard_conn) ctx->discard_conn(conn_no);
        co_return st;
    }
    gate.set();
    co_return Status{};
}
}  // namespace

asio::awaitable<void> tunnel_connection_task(asio::ip::tcp::socket socket, std::uint32_t conn_no,
                                             std::shared_ptr<const socks5::TunnelProtocol> tunnel,
                                             std::shared_ptr<LocalConnContext> ctx) {
    const std::string name(tunnel->name());
    const auto& cid = ctx->channel_id;
    const auto& conv = ctx->conversation_id;
    NQW_DEBUG(kListenerConnectionsTarget, "Channel({}): New {} connection {} (conversation_id: {})", cid, name, conn_no, conv);
    std::optional<Result<socks5::TunnelHandshake>> outcome;
    if (!tunnel->handshake_reads()) {
        // Racing a timer costs two spawned tasks and a thrown cancellation
        // on every connection, for a handshake that cannot wait.
        auto op = tunnel->handshake(std::move(socket), conn_no, ctx->pool);
        auto hs = co_await std::move(op);
        outcome.emplace(std::move(hs));
    } else {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, ctx->handshake_timeout);
        auto hs = co_await (tunnel->handshake(std::move(socket), conn_no, ctx->pool) || timer.async_wait(asio::use_awaitable));
        if (hs.index() == 1) {
            NQW_ERROR(kListenerConnectionsTarget, "Channel({}): {} connection error: {} (conversation_id: {})", cid, name, "Handshake timed out", conv);
            co_return;
        }
        outcome.emplace(std::move(std::get<0>(hs)));
    }
    auto& done = *outcome;
    if (!done) {
        NQW_ERROR(kListenerConnectionsTarget, "Channel({}): {} connection error: {} (conversation_id: {})", cid, name, done.message(), conv);
        co_return;
    }
    socks5::TunnelHandshake h = std::move(done.value());
    Status st = co_await start_local_connection(std::move(h.stream.read_half), std::move(h.stream.write_half), conn_no,
                                                std::move(h.open_payload), name, Variant::Tunnel, ctx);
    if (!st) {
        std::string why = fmt::format("Failed to send OpenConnection for {} stream {}: {}", name, conn_no, st.message());
        NQW_ERROR(kListenerConnectionsTarget, "Channel({}): {} connection error: {} (conversation_id: {})", cid, name, why, conv);
        co_return;
    }
    NQW_DEBUG(kListenerConnectionsTarget, "Channel({}): Sent OpenConnection for {} stream {} (conversation_id: {})", cid, name, conn_no, conv);
}

asio::awaitable<void> generic_server_connection_task(asio::ip::tcp::socket socket, std::uint32_t conn_no,
                                                     ActiveProtocol protocol, std::shared_ptr<LocalConnContext> ctx) {
    const std::string name = active_protocol_name(protocol);
    const auto& cid = ctx->channel_id;
    const auto& conv = ctx->conversation_id;
    NQW_DEBUG(kListenerConnectionsTarget, "Channel({}): New generic {} connection {} (conversation_id: {})", cid, name, conn_no, conv);
    BytesMut payload;
    payload.put_u32(conn_no);
    Bytes open_payload = payload.freeze();
    auto shared = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
    Status st = co_await start_local_connection(shared, shared, conn_no, std::move(open_payload), name, Variant::Generic, ctx);
    if (!st) {
        std::string why = fmt::format("Failed to send OpenConnection for new server stream {}: {}", conn_no, st.message());
        NQW_ERROR(kListenerConnectionsTarget, "Channel({}): Generic server connection error for {}: {} (conversation_id: {})", cid, name, why, conv);
        co_return;
    }
    NQW_DEBUG(kListenerConnectionsTarget, "Channel({}): Sent OpenConnection for new server stream {} ({}) (conversation_id: {})", cid, conn_no, name,
              conv);
}

}  // namespace nqw::channel

NQW_ASIO_FRAME_WARNING_RESTORE
