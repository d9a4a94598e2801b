#include "channel/core.hpp"
#include "core/spawn.hpp"

#include <random>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "channel/frame/frame_format.hpp"
#include "core/logger.hpp"
#include "core/runtime.hpp"
#include "drelm_protocol/streaming.hpp"

namespace nqw::channel {

namespace {
constexpr std::string_view kCore = "norvel_qel_webrtc::channel::core";
constexpr std::string_view kCoreFrames = "norvel_qel_webrtc::channel::frame_handling";
constexpr std::string_view kHelpers = "norvel_qel_webrtc::tube_and_channel_helpers";

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    std::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

Bytes guacd_disconnect() {
    return proto::encode_instruction(proto::OwnedInstruction{"disconnect", {}});
}

std::minstd_rand& thread_rng() {
    thread_local std::minstd_rand rng(std::random_device{}());
    return rng;
}

// Drop-time close of every connection still registered.
asio::awaitable<void> channel_drop_task(std::string channel_id, std::string conversation_id,
                                        std::shared_ptr<ConnMap> conns, core::BufferPool pool,
                                        std::shared_ptr<MessagePipe> pipe, ActiveProtocol protocol) {
    for (std::uint32_t conn_no : conns->keys()) {
        if (conn_no == 0) continue;
        BytesMut data = pool.acquire();
        write_close_connection(data, conn_no, CloseConnectionReason::Normal, std::nullopt);
        Frame f = Frame::new_control(control_message_code(ControlMessage::CloseConnection), data.span(), pool);
        pool.release(std::move(data));
        Bytes encoded = f.encode_with_pool(pool);
        if (pipe) (void)co_await pipe->send(encoded);
        if (auto conn = conns->get(conn_no)) {
            if (protocol == ActiveProtocol::Guacd) {
                NQW_DEBUG(kCore, "Channel Drop: Sending Guacamole disconnect instruction (channel_id: {}, conversation_id: {}, conn_no: {})", channel_id, conversation_id, conn_no);
                if (!conn->data_tx.is_closed()) conn->data_tx.send(BackendMessage::make_data(guacd_disconnect()));
                co_await sleep_for(disconnect_to_eof_delay());
            }
            NQW_DEBUG(kCore, "Channel Drop: Sending EOF for TCP shutdown (channel_id: {}, conversation_id: {}, conn_no: {})", channel_id, conversation_id, conn_no);
            if (!conn->data_tx.is_closed()) conn->data_tx.send(BackendMessage::eof());
        }
        if (auto removed = conns->remove(conn_no)) co_await graceful_shutdown(*removed, channel_id, conn_no);
    }
}
}  // namespace

std::string ChannelError::display() const {
    switch (kind) {
        case Kind::Internal: return fmt::format("Internal error: {}", text);
        case Kind::Other: return fmt::format("Other error: {}", text);
        case Kind::CriticalUpstreamClosed:
            return fmt::format("Channel closed due to critical upstream connection loss for channel_id: {}", text);
    }
    return text;
}

std::shared_ptr<Conn> ConnMap::get(std::uint32_t n) const {
    std::lock_guard lock(m_);
    auto it = map_.find(n);
    return it == map_.end() ? nullptr : it->second;
}
bool ConnMap::contains(std::uint32_t n) const {
    std::lock_guard lock(m_);
    return map_.count(n) != 0;
}
bool ConnMap::insert(std::uint32_t n, std::shared_ptr<Conn> c) {
    std::lock_guard lock(m_);
    return map_.emplace(n, std::move(c)).second;
}
void ConnMap::insert_or_replace(std::uint32_t n, std::shared_ptr<Conn> c) {
    std::shared_ptr<Conn> old;
    std::lock_guard lock(m_);
    auto& slot = map_[n];
    old = std::move(slot);
    slot = std::move(c);
}
std::shared_ptr<Conn> ConnMap::remove(std::uint32_t n) {
    std::lock_guard lock(m_);
    auto it = map_.find(n);
    if (it == map_.end()) return nullptr;
    auto c = std::move(it->second);
    map_.erase(it);
    return c;
}
std::vector<std::uint32_t> ConnMap::keys() const {
    std::lock_guard lock(m_);
    std::vector<std::uint32_t> out;
    for (auto& [k, v] : map_) out.push_back(k);
    return out;
}
std::size_t ConnMap::size() const {
    std::lock_guard lock(m_);
    return map_.size();
}

std::shared_ptr<GuardedParams> copy_params(const GuardedParams& params) {
    auto out = std::make_shared<GuardedParams>();
    std::lock_guard lock(const_cast<std::mutex&>(params.m));
    out->map = params.map;
    return out;
}

InboundQueue make_inbound_queue() {
    auto [tx, rx] = core::make_queue<Bytes>();
    auto slot = std::make_shared<InboundSlot>();
    slot->tx = std::move(tx);
    return InboundQueue{std::move(rx), std::move(slot)};
}

std::function<void(Bytes)> make_channel_message_handler(std::shared_ptr<InboundSlot> slot, std::string channel_id,
                                                        ChannelHooks hooks) {
    return [slot = std::move(slot), channel_id = std::move(channel_id),
            hooks = std::move(hooks)](Bytes message) mutable {
        if (hooks.activity) hooks.activity();
        // The message is already immutable shared bytes owned by nobody else
        // for writing: it is queued as it is, without a copy.
        if (hooks.message_received) hooks.message_received(channel_id, message.size());
        if (log::is_verbose_logging())
            NQW_DEBUG(kHelpers, "Channel: Received bytes from WebRTC data channel (channel_id: {}, bytes_count: {})", channel_id, message.size());
        std::lock_guard lock(slot->m);
        if (!slot->tx) return;
        if (slot->tx.try_send(std::move(message)) == core::SendResult::Closed)
            NQW_DEBUG(kHelpers, "Channel: Data arrived after channel closed, dropping (channel_id: {})", channel_id);
    };
}

Result<std::shared_ptr<Channel>> Channel::create(ChannelInit init) {
    NQW_DEBUG(kCore, "Channel::new called (channel_id: {}, conversation_id: {})", init.channel_id, init.conversation_id);
    if (log::is_verbose_logging())
        NQW_DEBUG(kCore, "Initial protocol_settings received by Channel::new (channel_id: {}, conversation_id: {})", init.channel_id, init.conversation_id);
    SettingsContext ctx{init.channel_id, init.conversation_id, init.server_mode, init.python_handler_tx.has_value()};
    auto cfg = read_protocol_settings(init.protocol_settings, ctx);
    if (!cfg) return cfg.error();

    std::shared_ptr<Channel> ch(new Channel());
    ch->executor_ = init.executor ? init.executor : core::get_runtime()->executor();
    ch->channel_id = std::move(init.channel_id);
    ch->conversation_id = std::move(init.conversation_id);
    ch->client_version = std::move(init.client_version);
    ch->server_mode = init.server_mode;
    ch->capabilities = init.capabilities;
    ch->config = std::move(cfg.value());
    ch->active_protocol = ch->config.protocol;
    ch->guacd_params->map = std::move(ch->config.guacd_params);
    ch->db_params->map = std::move(ch->config.db_params);
    ch->config.guacd_params.clear();
    ch->config.db_params.clear();
    ch->timeouts = init.timeouts.value_or(TunnelTimeouts{});
    ch->pipe = std::move(init.pipe);
    ch->pipe_closing = init.pipe_closing ? init.pipe_closing : std::make_shared<std::atomic<bool>>(false);
    ch->pipe_open = init.pipe_open ? init.pipe_open : std::make_shared<std::atomic<bool>>(false);
    ch->inbound_slot = std::move(init.inbound_slot);
    ch->inbound_rx_ = std::move(init.inbound_rx);
    ch->shutdown = init.shutdown ? init.shutdown : std::make_shared<core::Latch>();
    ch->python_handler_tx = std::move(init.python_handler_tx);
    ch->hooks = std::move(init.hooks);
    ch->handler_registry = std::move(init.handler_registry);
    ch->handler_extra = std::move(init.handler_extra);
    ch->video_output = std::move(init.video_output);
    ch->handler_done_tx = std::move(init.handler_done_tx);
    auto [ctx_tx, ctx_rx] = core::make_queue<ConnClosedNotice>();
    ch->conn_closed_tx = std::move(ctx_tx);
    ch->conn_closed_rx_ = std::move(ctx_rx);
    auto [reg_tx, reg_rx] = core::make_queue<ServerRegistration>(REGISTRATION_QUEUE_CAPACITY);
    ch->registration_tx = std::move(reg_tx);
    ch->registration_rx_ = std::move(reg_rx);
    ch->reassembler_ = std::make_unique<FragmentReassembler>(ch->channel_id, ch->conversation_id);
    NQW_DEBUG(kCore, "Channel initialized (channel_id: {}, conversation_id: {}, server_mode: {}, capabilities: {})",
              ch->channel_id, ch->conversation_id, ch->server_mode, ch->capabilities.to_string());
    return ch;
}

Channel::~Channel() {
    closing->store(true);
    for (auto* list : {listener_tasks.get(), notification_tasks.get(), other_tasks.get()}) {
        std::lock_guard lock(list->m);
        for (auto& t : list->tasks) t.abort();
    }
    if (local_listener_task) local_listener_task->abort();
    if (!conns->size() || !executor_) return;
    core::spawn_logged(executor_, core::RunsOn::Executor, channel_drop_task(channel_id, conversation_id, conns, buffer_pool, pipe, active_protocol),
                       kCore, "Channel task");
}

void Channel::install_sender(std::shared_ptr<FrameSender> sender) {
    std::lock_guard lock(sender_m_);
    sender_ = std::move(sender);
}

std::shared_ptr<FrameSender> Channel::event_sender() {
    std::lock_guard lock(sender_m_);
    if (!sender_ && hooks.make_event_sender) sender_ = hooks.make_event_sender(*this);
    return sender_;
}

asio::awaitable<Status> Channel::send_control_message(ControlMessage type, std::span<const std::uint8_t> data) {
    Frame f = Frame::new_control(control_message_code(type), data, buffer_pool);
    Bytes encoded = f.encode_with_pool(buffer_pool);
    if (pipe && pipe->buffered_amount() >= 8192 && log::is_verbose_logging())
        NQW_DEBUG(kCore, "Control message buffer full, but sending control message anyway (channel_id: {}, conversation_id: {})", channel_id, conversation_id);
    if (pipe_closing->load()) co_return Status::err(ErrorKind::Closed, "Channel is closing");
    if ((type == ControlMessage::CloseConnection || type == ControlMessage::SendEOF) && data.size() >= 4 &&
        read_u32(data) != 0) {
        std::shared_ptr<FrameSender> sender;
        {
            std::lock_guard lock(sender_m_);
            sender = sender_;
        }
        // Behind the connection's own data, outside the byte budget.
        if (sender && sender->enqueue_after_queued(encoded)) co_return Status{};
    }
    if (!pipe) co_return Status::err("Failed to send data: no data channel");
    auto st = co_await pipe->send(std::move(encoded));
    if (!st) co_return Status::err(fmt::format("Failed to send data: {}", st.message()));
    co_return Status{};
}

asio::awaitable<Status> Channel::send_data_frame(std::uint32_t conn_no, std::span<const std::uint8_t> data) {
    BytesMut buf = buffer_pool.acquire();
    encode_data_frame(buf, conn_no, data);
    Bytes encoded = buf.freeze();
    if (pipe_closing->load()) co_return Status::err(ErrorKind::Closed, "Channel is closing");
    if (capabilities.has_fragmentation() && encoded.size() > MAX_MESSAGE_SIZE) {
        if (auto frags = fragment_frame(encoded.span(), MAX_MESSAGE_SIZE, MAX_FRAGMENTS_PER_FRAME)) {
            for (auto& piece : *frags) {
                auto st = co_await pipe->send(std::move(piece));
                if (!st) co_return Status::err(fmt::format("Failed to send data: {}", st.message()));
            }
            co_return Status{};
        }
    }
    auto st = co_await pipe->send(std::move(encoded));
    if (!st) co_return Status::err(fmt::format("Failed to send data: {}", st.message()));
    co_return Status{};
}

std::optional<Bytes> Channel::reassemble_fragment(const Bytes& message) {
    return reassembler_->reassemble(message);
}

bool Channel::takes_as_fragment(const ReceiveBuffer& buf, const Bytes& msg, bool& warned) {
    if (!looks_like_fragment(msg.span())) return false;
    if (capabilities.has_fragmentation()) return true;
    // Without the capability a far end may still fragment. Such pieces never
    // go into the frame stream (they would corrupt it): at a frame boundary
    // a message that can only be a fragment is reassembled all the same.
    if (!buf.empty() || !is_unambiguous_fragment(msg.span())) return false;
    if (!warned) {
        warned = true;
        NQW_WARN(kCore, "Channel({}): Far end sends fragments though fragmentation is off here; reassembling them (conversation_id: {})",
                 channel_id, conversation_id);
    }
    return true;
}

asio::awaitable<std::optional<ChannelError>> Channel::closing_sequence() {
    log_close_summary();
    co_await stop_handler_connections();
    const auto recorded = close_reason->load();
    if (recorded && is_critical(*recorded)) {
        NQW_INFO(kCore, "Channel run loop completed with critical error (channel_id: {}, conversation_id: {}, reason: {})",
                 channel_id, conversation_id, close_reason_name(*recorded));
        co_return ChannelError{ChannelError::Kind::CriticalUpstreamClosed, channel_id};
    }
    co_return std::nullopt;
}

asio::awaitable<std::optional<ChannelError>> Channel::run() {
    auto self = shared_from_this();
    NQW_DEBUG(kCore, "Channel.run() started (channel_id: {}, conversation_id: {})", channel_id, conversation_id);
    setup_state_monitoring();

    if (!server_mode) {
        BytesMut ping = buffer_pool.acquire();
        bool stop = false;
        for (int i = 0; i < 3 && !stop; ++i) {
            for (int attempt = 1; attempt <= 5; ++attempt) {
                if (closing->load()) {
                    stop = true;
                    break;
                }
                ping.clear();
                ping.put_u32(0);
                ping.resize(4 + 1400);
                std::memset(ping.data() + 4, 0, 1400);
                auto st = co_await send_control_message(ControlMessage::Ping, ping.span());
                if (st) break;
                if (attempt == 5) {
                    NQW_DEBUG(kCore, "Warmup ping {} failed after retries (channel_id: {}, conversation_id: {}): {}",
                              i, channel_id, conversation_id, st.message());
                    stop = true;
                    break;
                }
                co_await sleep_for(std::chrono::milliseconds(20));
            }
        }
        buffer_pool.release(std::move(ping));
    }

    ReceiveBuffer buf(65536);
    std::optional<core::QueueRx<ServerRegistration>> reg_rx = std::move(registration_rx_);
    registration_rx_.reset();
    if (!conn_closed_rx_) {
        NQW_ERROR(kCore, "conn_closed_rx was already taken or None. Channel cannot monitor connection closures. (channel_id: {}, conversation_id: {})", channel_id, conversation_id);
        co_return ChannelError{ChannelError::Kind::Internal, "conn_closed_rx missing at start of run"};
    }
    core::QueueRx<ConnClosedNotice> closed_rx = std::move(*conn_closed_rx_);
    conn_closed_rx_.reset();
    core::QueueRx<Bytes> inbound;
    if (inbound_rx_) {
        inbound = std::move(*inbound_rx_);
        inbound_rx_.reset();
    } else {
        inbound = core::make_queue<Bytes>().second;  // already closed
    }

    auto wake = std::make_shared<core::Notify>(executor_);
    if (inbound) inbound.set_listener(wake);
    closed_rx.set_listener(wake);
    if (reg_rx) reg_rx->set_listener(wake);
    shutdown->subscribe(wake);
    bool closed_rx_open = true;
    bool unasked_fragments = false;

    for (;;) {
        if (closing->load()) co_return co_await closing_sequence();

        for (;;) {
            auto parsed = try_parse_frame(buf);
            if (!parsed) {
                ChannelError e{ChannelError::Kind::Internal, parsed.message()};
                NQW_ERROR(kCoreFrames, "Fatal frame parse error, closing channel (channel_id: {}, conversation_id: {}, error: {})", channel_id, conversation_id, e.display());
                co_return e;
            }
            if (!parsed.value()) break;
            Frame frame = std::move(*parsed.value());
            Status st;
            if (frame.conn_no == 0) {
                st = co_await handle_control_frame(std::move(frame.payload));
            } else {
                if (frame.conn_no >= 2 && log::is_verbose_logging())
                    NQW_DEBUG(kCoreFrames, "Routing short-lived connection frame (channel_id: {}, conn_no: {})", channel_id, frame.conn_no);
                st = co_await forward_data_frame(frame.conn_no, std::move(frame.payload));
            }
            if (!st)
                NQW_ERROR(kCoreFrames, "Error handling frame (channel_id: {}, conversation_id: {}, error: {})", channel_id, conversation_id, st.message());
        }

        // Fair wait over the four arms: each wait starts at a random arm.
        for (;;) {
            int start = int(thread_rng()() % 4);
            bool handled = false;
            for (int k = 0; k < 4 && !handled; ++k) {
                switch ((start + k) % 4) {
                    case 0:
                        if (shutdown->is_set()) {
                            NQW_INFO(kCore, "Shutdown notification received, exiting channel run loop (channel_id: {}, conversation_id: {})", channel_id, conversation_id);
                            if (active_protocol == ActiveProtocol::Guacd) send_guacd_disconnect_immediate();
                            co_return co_await closing_sequence();
                        }
                        break;
                    case 1: {
                        if (!reg_rx) break;
                        ServerRegistration reg;
                        auto ps = reg_rx->try_recv(reg);
                        if (ps == core::PollState::Closed) {
                            reg_rx.reset();
                        } else if (ps == core::PollState::Item) {
                            if (log::is_verbose_logging())
                                NQW_DEBUG(kCore, "Registering connection from server (channel_id: {}, conversation_id: {})", channel_id, conversation_id);
                            auto conn = std::make_shared<Conn>();
                            auto [tx, rx] = make_backend_queue();
                            conn->data_tx = std::move(tx);
                            if (reg.write_side)
                                conn->backend_task = core::TaskHandle::spawn(
                                    executor_, backend_write_task(channel_id, BackendStream::writer(reg.write_side),
                                                                  std::move(rx), reg.conn_no));
                            conn->to_webrtc_task = std::move(reg.reader_task);
                            if (log::is_verbose_logging())
                                NQW_DEBUG("norvel_qel_webrtc::models", "Connection created with real outbound task (channel_id: {}, conn_no: {})", channel_id, reg.conn_no);
                            conns->insert_or_replace(reg.conn_no, std::move(conn));
                            handled = true;
                        }
                        break;
                    }
                    case 2: {
                        Bytes msg;
                        auto ps = inbound.try_recv(msg);
                        if (ps == core::PollState::Item) {
                            if (takes_as_fragment(buf, msg, unasked_fragments)) {
                                if (auto whole = reassemble_fragment(msg)) {
                                    buf.append(*whole);
                                    if (log::is_verbose_logging())
                                        NQW_DEBUG(kCore, "Buffer size after reassembled frame (channel_id: {}, conversation_id: {}, buffer_size: {})", channel_id, conversation_id, buf.size());
                                }
                            } else {
                                buf.append(msg);
                                if (log::is_verbose_logging())
                                    NQW_DEBUG(kCore, "Buffer size after adding chunk (channel_id: {}, conversation_id: {}, buffer_size: {})", channel_id, conversation_id, buf.size());
                            }
                            handled = true;
                        } else if (ps == core::PollState::Closed) {
                            NQW_INFO(kCore, "WebRTC data channel closed or sender dropped. (channel_id: {}, conversation_id: {})", channel_id, conversation_id);
                            if (active_protocol == ActiveProtocol::Guacd) send_guacd_disconnect_immediate();
                            co_await sleep_for(std::chrono::milliseconds(50));
                            std::optional<std::uint32_t> critical;
                            ConnClosedNotice n;
                            while (!critical && closed_rx.try_recv(n) == core::PollState::Item) {
                                NQW_INFO(kCore, "Processing deferred connection closure signal (channel_id: {}, conversation_id: {}, conn_no: {})", channel_id, conversation_id, n.conn_no);
                                if (active_protocol == ActiveProtocol::Guacd) {
                                    std::lock_guard lock(primary_guacd->m);
                                    if (primary_guacd->conn_no == n.conn_no) {
                                        NQW_WARN(kCore, "Critical Guacd data connection has closed (deferred processing). (channel_id: {}, conversation_id: {}, conn_no: {})", channel_id, conversation_id, n.conn_no);
                                        critical = n.conn_no;
                                    }
                                }
                            }
                            if (!critical) co_return co_await closing_sequence();
                            closing->store(true);
                            NQW_INFO(kCore, "Closing failed data connection ({}) due to critical upstream closure. (channel_id: {}, conversation_id: {})", *critical, channel_id, conversation_id);
                            std::optional<std::string> why = std::string("Critical upstream closure");
                            (void)co_await close_connection(*critical, CloseConnectionReason::UpstreamClosed, why);
                            if (*critical != 0) {
                                NQW_INFO(kCore, "Shutting down control connection (0) due to critical upstream closure. (channel_id: {}, conversation_id: {})", channel_id, conversation_id);
                                (void)co_await close_connection(0, CloseConnectionReason::UpstreamClosed, why);
                            }
                            log_close_summary();
                            co_await stop_handler_connections();
                            co_return ChannelError{ChannelError::Kind::CriticalUpstreamClosed, channel_id};
                        }
                        break;
                    }
                    case 3: {
                        if (!closed_rx_open) break;
                        ConnClosedNotice n;
                        auto ps = closed_rx.try_recv(n);
                        if (ps == core::PollState::Closed) {
                            NQW_INFO(kCore, "Connection closure signal channel (conn_closed_rx) closed. (channel_id: {}, conversation_id: {})", channel_id, conversation_id);
                            closed_rx_open = false;
                        } else if (ps == core::PollState::Item) {
                            handled = true;
                            NQW_INFO(kCore, "Connection task reported exit to Channel run loop. (channel_id: {}, conversation_id: {}, conn_no: {})", n.channel_id, conversation_id, n.conn_no);
                            if (active_protocol != ActiveProtocol::Guacd) break;
                            bool is_primary;
                            {
                                std::lock_guard lock(primary_guacd->m);
                                is_primary = primary_guacd->conn_no == n.conn_no;
                            }
                            if (!is_primary) break;
                            NQW_WARN(kCore, "Critical Guacd data connection has closed. Initiating channel shutdown. (channel_id: {}, conversation_id: {}, conn_no: {})", channel_id, conversation_id, n.conn_no);
                            closing->store(true);
                            const CloseConnectionReason r = close_reason->load().value_or(CloseConnectionReason::UpstreamClosed);
                            if (auto conn = conns->get(n.conn_no); conn && !conn->data_tx.is_closed()) {
                                NQW_DEBUG(kCore, "Critical closure: Sending Guacamole disconnect then EOF (channel_id: {}, conversation_id: {}, conn_no: {})", channel_id, conversation_id, n.conn_no);
                                conn->data_tx.send(BackendMessage::make_data(guacd_disconnect()));
                                co_await sleep_for(disconnect_to_eof_delay());
                                conn->data_tx.send(BackendMessage::eof());
                            }
                            if (auto removed = conns->remove(n.conn_no)) {
                                co_await graceful_shutdown(*removed, channel_id, n.conn_no);
                                NQW_DEBUG(kCore, "Removed failed connection {} from registry (channel_id: {}, conversation_id: {})", n.conn_no, channel_id, conversation_id);
                            }
                            NQW_INFO(kCore, "Channel run loop exiting due to critical upstream closure (channel_id: {}, conversation_id: {}, reason: {})", channel_id, conversation_id, close_reason_name(r));
                            co_return co_await closing_sequence();
                        }
                        break;
                    }
                }
            }
            if (handled) break;
            if (closing->load()) break;
            co_await wake->wait();
        }
    }
}

}  // namespace nqw::channel
