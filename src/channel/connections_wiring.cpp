#include "channel/connections_wiring.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "channel/backends/open_backend.hpp"
#include "channel/backends/backend_setup.hpp"
#include "channel/backends/conn_teardowns.hpp"
#include "channel/backends/local_listener.hpp"
#include "channel/backends/listener_connections.hpp"
#include "channel/backends/size_signal.hpp"
#include "channel/backends/upload_accelerator.hpp"
#include "channel/pipe_drain.hpp"
#include "core/asio_frame_warning.hpp"
#include "core/config.hpp"
#include "core/log_throttle.hpp"
#include "core/logger.hpp"
#include "core/spawn.hpp"
#include "core/task_group.hpp"
#include "drelm_guacd/client.hpp"

NQW_ASIO_FRAME_WARNING_OFF

namespace nqw::channel {

namespace {
constexpr std::string_view kConn = "norvel_qel_webrtc::channel::connections";
constexpr std::string_view kServer = "norvel_qel_webrtc::channel::server";
using namespace std::chrono_literals;

bool wiring_verbose() { return log::is_verbose_logging(); }

std::string endpoint_text(const asio::ip::tcp::endpoint& ep) {
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

asio::awaitable<Status> send_direct(std::shared_ptr<MessagePipe> pipe, std::shared_ptr<std::atomic<bool>> closing,
                                    Bytes frame) {
    if (closing && closing->load()) co_return Status::err(ErrorKind::Closed, "Channel is closing");
    if (!pipe) co_return Status::err("Failed to send data: no data channel");
    Status st = co_await pipe->send(std::move(frame));
    if (!st) co_return st;  // the pipe's own text: it names the failure
    co_return Status{};
}

asio::awaitable<void> wait_drain(std::shared_ptr<MessagePipe> pipe, std::shared_ptr<std::atomic<bool>> closing,
                                 std::chrono::milliseconds limit) {
    auto wait = wait_pipe_drained(std::move(pipe), std::move(closing), limit);
    const bool drained = co_await std::move(wait);
    if (!drained)
        NQW_WARN("norvel_qel_webrtc::webrtc_data_channel", "WebRTC buffer drain timeout after {}, data may still be buffered",
                 short_duration(limit));
}

// True once the pipe is open, false after `limit`, an error once it closes.
asio::awaitable<Result<bool>> wait_open(std::shared_ptr<MessagePipe> pipe, std::shared_ptr<std::atomic<bool>> closing,
                                        std::shared_ptr<core::Latch> open, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (closing && closing->load()) co_return Result<bool>::err("Data channel is closing");
        if ((open && open->is_set()) || (pipe && pipe->ready_state() == PipeState::Open)) co_return true;
        if (!pipe || std::chrono::steady_clock::now() >= deadline) co_return false;
        asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
        co_await t.async_wait(asio::use_awaitable);
    }
}

// Ends a connection the channel still counts as active, through its close
// path: the far end hears CloseConnection and both sides let it go.
asio::awaitable<void> close_if_active(std::weak_ptr<Channel> weak, std::uint32_t conn_no, CloseConnectionReason why) {
    auto ch = weak.lock();
    if (!ch) co_return;
    auto conn = ch->find_connection(conn_no);
    if (!conn || conn->state->load() != kConnActive || conn->cancel_token.is_cancelled()) co_return;
    conn.reset();
    std::optional<std::string> no_message;
    (void)co_await ch->close_connection(conn_no, why, std::move(no_message));
}

// A raw stream's task can end without telling the far end before the open
// path has put its connection into the map. Whichever of the two comes
// second (the task's end, the insertion) finds both and closes, once.
struct SilentEnd {
    std::atomic<bool> ended{false};
    std::atomic<bool> claimed{false};
};

asio::awaitable<void> close_silent_end(std::weak_ptr<Channel> weak, std::uint32_t conn_no,
                                       std::shared_ptr<SilentEnd> silent) {
    {
        auto ch = weak.lock();
        if (!ch || !ch->find_connection(conn_no) || silent->claimed.exchange(true)) co_return;
    }
    co_await close_if_active(std::move(weak), conn_no, CloseConnectionReason::ConnectionLost);
}

// Puts the upload accelerator between a guacd connection's queue and its
// writer; gives the writer's input, the reader's hooks and its task.
UploadAcceleratorStart start_upload_accelerator(const asio::any_io_executor& ex, const std::string& channel_id,
                                                std::uint32_t conn_no, BackendReceiver input) {
    auto [out_tx, out_rx] = make_backend_queue();
    auto [acc, handle] = UploadAccelerator::create(channel_id, std::move(input), std::move(out_tx), conn_no);
    core::TaskHandle task = core::TaskHandle::spawn(ex, UploadAccelerator::run(std::move(acc)));
    UploadAckHooks hooks;
    hooks.enabled = handle.uploads_active;
    hooks.is_active_stream = [streams = handle.active_streams](std::uint32_t s) { return streams->contains(s); };
    hooks.notice = [acks = handle.acks](std::uint32_t s) mutable { (void)acks.try_send(s); };
    return UploadAcceleratorStart{std::move(out_rx), std::move(hooks), std::move(task)};
}

// The channel's send recorders, bound to the metrics key of its messages.
struct SendRecorders {
    std::function<void(std::size_t, std::chrono::nanoseconds)> sent;
    std::function<void(std::string_view)> error;
};
SendRecorders send_recorders(const Channel& ch, const std::string& key) {
    SendRecorders r;
    if (auto sent = ch.hooks().message_sent)
        r.sent = [sent, key](std::size_t n, std::chrono::nanoseconds took) { sent(key, n, took); };
    if (auto error = ch.hooks().send_error) r.error = [error, key](std::string_view type) { error(key, type); };
    return r;
}

// The first guacd connection of a channel is its primary one.
void claim_primary_guacd(Channel& ch, std::uint32_t conn_no) {
    const auto& cid = ch.channel_id();
    const auto& conv = ch.conversation_id();
    auto existing = ch.claim_primary_guacd(conn_no);
    if (!existing) {
        if (wiring_verbose())
            NQW_DEBUG(kConn, "Marked as primary Guacd data connection. (channel_id: {}, conversation_id: {})", cid, conv);
    } else if (*existing != conn_no && wiring_verbose()) {
        NQW_DEBUG(kConn, "Opening additional Guacd connection; primary already set. (channel_id: {}, conversation_id: {}, existing_primary: {})",
                  cid, conv, *existing);
    }
}

// A connection both of whose directions have ended is closed (Normal), so
// that neither end keeps it: a far end may answer our end of stream with its
// own and never close.
std::shared_ptr<HalfCloses> both_ended_closes(const std::shared_ptr<Channel>& ch, std::uint32_t conn_no) {
    return std::make_shared<HalfCloses>([weak = std::weak_ptr<Channel>(ch), ex = ch->executor(), conn_no] {
        core::spawn_logged(ex, core::RunsOn::Executor, close_if_active(weak, conn_no, CloseConnectionReason::Normal), kConn,
                           "Close of a connection whose directions both ended");
    });
}

// What the connection's outbound task needs of its channel. `silent` learns
// of a raw stream that ended without telling the far end.
OutboundContext outbound_context(const std::shared_ptr<Channel>& ch, std::uint32_t conn_no, ActiveProtocol bp,
                                 const std::shared_ptr<SilentEnd>& silent) {
    const auto ex = ch->executor();
    const bool raw = bp == ActiveProtocol::PortForward || bp == ActiveProtocol::Socks5;
    OutboundContext c;
    c.channel_id = ch->channel_id();
    c.conversation_id = ch->conversation_id();
    c.conn_no = conn_no;
    c.protocol = bp;
    c.server_mode = ch->server_mode();
    c.fragmentation = ch->capabilities().has_fragmentation();
    c.pool = std::make_shared<core::BufferPool>(ch->buffer_pool());
    c.wait_for_buffer_drain = [pipe = ch->pipe(), closing = ch->pipe_closing()](std::chrono::milliseconds limit) {
        return wait_drain(pipe, closing, limit);
    };
    ConnectionShare share = ch->share_with_connections();
    c.close_reason = share.close_reason;
    c.close_message = share.error_message;
    c.exit = share.exit;
    if (bp == ActiveProtocol::Guacd) c.size_signal = size_signal_starter(ex);
    auto recorders = send_recorders(*ch, ch->conversation_id());
    c.record_sent = std::move(recorders.sent);
    c.record_error = std::move(recorders.error);
    // After its handshake a database-proxy connection is a raw stream too.
    const bool raw_stream = raw || bp == ActiveProtocol::DatabaseProxy;
    if (raw_stream) c.half_closes = both_ended_closes(ch, conn_no);
    c.conn_closed = [tx = ch->conn_closed_tx(), weak = std::weak_ptr<Channel>(ch), half_closes = c.half_closes, ex,
                     tasks = share.tasks, silent](std::uint32_t n, const std::string& channel_id) mutable -> Status {
        const bool queued = tx.try_send(ConnClosedNotice{n, channel_id}) == core::SendResult::Sent;
        // A raw stream that ended without telling the far end (read error,
        // failed send) is closed here, so neither side keeps it.
        if (half_closes && !half_closes->ours()) {
            silent->ended.store(true);
            (void)tasks->spawn(ex, close_silent_end(weak, n, silent), "Close of a silently ended connection");
        }
        if (!queued) return Status::err(ErrorKind::Closed, "channel closed");
        return Status{};
    };

    return c;
}

// The handshake and the senders the connection's set-up uses.
SetupHooks setup_hooks(const std::shared_ptr<Channel>& ch, std::uint32_t conn_no, ActiveProtocol bp,
                       const std::shared_ptr<GuardedParams>& params, const std::shared_ptr<FrameSender>& sender) {
    const auto& cid = ch->channel_id();
    const auto& conv = ch->conversation_id();
    const auto ex = ch->executor();
    SetupHooks h;
    h.handshake_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(ch->timeouts().guacd_handshake);
    h.send_control = [pipe = ch->pipe(), closing = ch->pipe_closing()](Bytes frame) {
        return send_direct(pipe, closing, std::move(frame));
    };
    h.event_sender = [sender]() -> std::shared_ptr<FrameSender> { return sender; };
    auto recorders = send_recorders(*ch, ch->conversation_id());
    h.record_sent = std::move(recorders.sent);
    h.record_error = std::move(recorders.error);
    if (bp == ActiveProtocol::Guacd) {
        std::map<std::string, std::string> map;
        {
            std::lock_guard lock(params->m);
            map = params->map;
        }
        h.handshake = guacd_handshake_fn(cid, conv, std::make_shared<guacd::GuacdParams>(std::move(map)), conn_no);
        h.upload_accelerator = [ex, cid = std::string(cid), conn_no](BackendReceiver input) {
            return start_upload_accelerator(ex, cid, conn_no, std::move(input));
        };
    } else if (bp == ActiveProtocol::DatabaseProxy) {
        DbParams db = ch->db_params_copy();
        auto it = db.find("protocol");
        std::string db_type = it == db.end() ? std::string("auto") : it->second;
        h.handshake = db_proxy_handshake_fn(cid, conv, conn_no, std::move(db_type), std::move(db));
    }

    return h;
}

}  // namespace

asio::awaitable<Status> ConnectionsOpener::open_backend_connection(std::shared_ptr<Channel> ch, std::uint32_t conn_no,
                                                                   asio::ip::tcp::endpoint addr, ActiveProtocol protocol,
                                                                   std::shared_ptr<GuardedParams> params) {
    const auto& cid = ch->channel_id();
    const auto& conv = ch->conversation_id();
    const auto bp = protocol;
    if (ch->has_connection(conn_no)) {
        NQW_WARN(kConn, "Endpoint {}: Connection {} already exists (conversation_id: {})", cid, conn_no, conv);
        co_return Status{};
    }
    if (protocol == ActiveProtocol::Guacd) claim_primary_guacd(*ch, conn_no);
    auto sender = ch->event_sender();
    if (!sender) co_return Status::err("No byte-budgeted sender for this channel");

    BackendConnectInfo info{cid, conv, conn_no, bp, ch->server_mode()};
    auto sock = co_await connect_backend(addr, std::move(info));
    if (!sock) co_return Status(sock.error());
    if (wiring_verbose())
        NQW_DEBUG(kConn, "PRE-CALL to setup_outbound_task (channel_id: {}, conversation_id: {}, conn_no: {}, backend_addr: {}, active_protocol: {}, server_mode: {})",
                  cid, conv, conn_no, endpoint_text(addr), active_protocol_name(bp), ch->server_mode());

    const auto ex = ch->executor();
    auto silent = std::make_shared<SilentEnd>();
    OutboundContext c = outbound_context(ch, conn_no, bp, silent);

    SetupHooks h = setup_hooks(ch, conn_no, bp, params, sender);

    auto conn = co_await setup_outbound_task(ex, sock.value(), std::move(c), std::move(h));
    if (!conn) co_return Status(conn.error());
    ch->put_connection(conn_no, std::make_shared<Conn>(std::move(conn.value())));
    if (silent->ended.load()) {
        std::weak_ptr<Channel> weak = ch;
        (void)ch->spawn_conn_task(close_silent_end(weak, conn_no, silent), "Close of a silently ended connection");
    }
    if (wiring_verbose())
        NQW_DEBUG(kConn, "Endpoint {}: Connection {} added to registry (conversation_id: {})", cid, conn_no, conv);
    co_return Status{};
}

Result<asio::ip::tcp::endpoint> start_server(Channel& ch, const std::string& listen_addr) {
    using R = Result<asio::ip::tcp::endpoint>;
    if (!ch.server_mode()) return R::err("Cannot start server in client mode");
    auto bound = bind_listener(ch.executor(), listen_addr);
    if (!bound) return bound.error();
    std::shared_ptr<asio::ip::tcp::acceptor> acceptor = bound.value();
    std::error_code ec;
    const auto ep = acceptor->local_endpoint(ec);
    if (ec) return R::err(fmt::format("Failed to get local address after bind: {}", ec.message()));
    NQW_DEBUG(kServer, "Channel({}): Server listening on {} (conversation_id: {})", ch.channel_id(), endpoint_text(ep),
              ch.conversation_id());
    ch.set_local_listener(acceptor);
    auto sender = ch.event_sender();
    if (!sender) return R::err("Connection sender not initialized for server mode");

    const auto ex = ch.executor();
    ConnectionShare share = ch.share_with_connections();
    auto conns = share.conns;
    auto ctx = std::make_shared<LocalConnContext>();
    ctx->executor = ex;
    ctx->channel_id = ch.channel_id();
    ctx->conversation_id = ch.conversation_id();
    ctx->pipe = ch.pipe();
    ctx->pipe_closing = ch.pipe_closing();
    ctx->pool = ch.buffer_pool();
    ctx->sender = sender;
    auto recorders = send_recorders(ch, ch.channel_id());
    ctx->record_sent = std::move(recorders.sent);
    ctx->record_error = std::move(recorders.error);
    ctx->register_conn = [conns](std::uint32_t n, std::shared_ptr<Conn> conn) { conns->insert_or_replace(n, std::move(conn)); };
    auto tasks = share.tasks;
    ctx->discard_conn = [conns, ex, teardowns = share.teardowns, cid = ch.channel_id(), conv = ch.conversation_id()](std::uint32_t n) {
        if (auto conn = conns->remove(n)) teardowns->start(ex, std::move(conn), cid, conv, n);
    };
    ctx->close_conn = [weak = ch.weak_from_this(), ex, tasks](std::uint32_t n, CloseConnectionReason why) {
        (void)tasks->spawn(ex, close_if_active(weak, n, why), "Local connection close");
    };

    std::shared_ptr<const socks5::TunnelProtocol> tunnel = ch.config().tunnel;
    const ActiveProtocol protocol = ch.active_protocol();
    ListenerHooks hooks;
    hooks.channel_id = ch.channel_id();
    hooks.conversation_id = ch.conversation_id();
    hooks.should_exit = share.exit;
    hooks.wait_for_channel_open = [pipe = ch.pipe(), closing = ch.pipe_closing(), open = share.pipe_open](std::chrono::milliseconds limit) {
        return wait_open(pipe, closing, open, limit);
    };
    if (tunnel)
        hooks.reject = [tunnel](asio::ip::tcp::socket s) { return tunnel->reject(std::move(s)); };
    auto refusals = std::make_shared<core::LogThrottle>();
    hooks.dispatch = [ex, ctx, tunnel, protocol, conns, refusals, tasks](asio::ip::tcp::socket s, std::uint32_t n) -> bool {
        // The same limit the far end applies to the connections it serves.
        if (const auto cap = config::max_connections_per_channel(); cap && conns->size() >= cap) {
            if (const auto pass = refusals->admit(); pass.log)
                NQW_WARN(kServer, "Channel({}): Local connection refused: the channel has {} open connections, its limit ({}) (conversation_id: {}, refusals_not_logged: {})",
                         ctx->channel_id, conns->size(), config::kMaxConnectionsPerChannelEnv, ctx->conversation_id, pass.suppressed);
            return false;
        }
        if (tunnel) return tasks->spawn(ex, tunnel_connection_task(std::move(s), n, tunnel, ctx), "Local connection task");
        switch (protocol) {
            case ActiveProtocol::Guacd:
            case ActiveProtocol::DatabaseProxy:
                return tasks->spawn(ex, generic_server_connection_task(std::move(s), n, protocol, ctx), "Local connection task");
            case ActiveProtocol::PythonHandler:
                NQW_WARN(kServer, "Channel({}): PythonHandler protocol does not support server mode (conversation_id: {})",
                         ctx->channel_id, ctx->conversation_id);
                return false;
            default:
                NQW_WARN(kServer, "Channel({}): No tunnel protocol configured for {} (conversation_id: {})", ctx->channel_id,
                         active_protocol_name(protocol), ctx->conversation_id);
                return false;
        }
    };
    ch.set_local_listener_task(core::TaskHandle::spawn(ex, server_accept_loop(acceptor, std::move(hooks))));
    return ep;
}

asio::awaitable<void> stop_channel_server(Channel& ch) {
    Channel::LocalListener taken = ch.take_local_listener();
    std::optional<core::TaskHandle> task = std::move(taken.task);
    std::shared_ptr<asio::ip::tcp::acceptor> listener = std::move(taken.acceptor);
    std::string cid = ch.channel_id();
    std::string conv = ch.conversation_id();
    co_await stop_server(std::move(task), std::move(listener), std::move(cid), std::move(conv));
}

void install_connection_hooks(ChannelHooks& hooks) {
    hooks.backend = std::make_shared<ConnectionsOpener>();
    hooks.stop_server = stop_channel_server;
}

}  // namespace nqw::channel

NQW_ASIO_FRAME_WARNING_RESTORE
