#include "channel/channel.hpp"
#include "channel/backends/conn.hpp"
#include "channel/backends/conn_teardowns.hpp"
#include "channel/frame/fragments.hpp"
#include "channel/message_pipe.hpp"
#include "core/spawn.hpp"

#include <random>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "channel/frame/frame_format.hpp"
#include "core/config.hpp"
#include "core/logger.hpp"
#include "core/runtime.hpp"
#include "drelm_protocol/streaming.hpp"

namespace nqw::channel {

namespace {
constexpr std::string_view kCore = "norvel_qel_webrtc::channel::core";
constexpr std::string_view kCoreFrames = "norvel_qel_webrtc::channel::frame_handling";
constexpr std::string_view kHelpers = "norvel_qel_webrtc::tube_and_channel_helpers";
// A connection task is stopped where it waits; this bounds the few that
// are mid-way through a close of their own.
constexpr std::chrono::seconds kConnTasksCloseLimit{2};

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
        // Queued through a copy of the sender, outside the slot's lock: on a
        // runtime worker the waiting run loop takes a small message at once
        // on this thread, and it must not run under a lock the close path takes.
        core::QueueTx<Bytes> tx;
        {
            std::lock_guard lock(slot->m);
            tx = slot->tx;
        }
        if (!tx) return;
        const std::size_t size = message.size();
        // Charged before it is queued: the run loop releases it as it takes it.
        (void)slot->queued->charge(size);
        const core::Resume how = size <= kInlineHandOffMax ? core::Resume::Here : core::Resume::Deferred;
        if (tx.try_send(std::move(message), how) == core::SendResult::Closed) {
            slot->queued->release(size);
            NQW_DEBUG(kHelpers, "Channel: Data arrived after channel closed, dropping (channel_id: {})", channel_id);
        }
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
    ch->channel_id_ = std::move(init.channel_id);
    ch->conversation_id_ = std::move(init.conversation_id);
    ch->client_version_ = std::move(init.client_version);
    ch->server_mode_ = init.server_mode;
    ch->capabilities_ = init.capabilities;
    ch->config_ = std::move(cfg.value());
    ch->active_protocol_ = ch->config_.protocol;
    ch->guacd_params_->map = std::move(ch->config_.guacd_params);
    ch->db_params_->map = std::move(ch->config_.db_params);
    ch->config_.guacd_params.clear();
    ch->config_.db_params.clear();
    ch->timeouts_ = init.timeouts.value_or(TunnelTimeouts{});
    ch->pipe_ = std::move(init.pipe);
    ch->pipe_closing_ = init.pipe_closing ? init.pipe_closing : std::make_shared<std::atomic<bool>>(false);
    ch->pipe_open_ = init.pipe_open ? init.pipe_open : std::make_shared<core::Latch>();
    ch->inbound_slot_ = std::move(init.inbound_slot);
    ch->inbound_rx_ = std::move(init.inbound_rx);
    ch->shutdown_ = init.shutdown ? init.shutdown : std::make_shared<core::Latch>();
    if (init.close_reason) ch->close_reason_ = std::move(init.close_reason);
    ch->python_handler_tx_ = std::move(init.python_handler_tx);
    ch->hooks_ = std::move(init.hooks);
    ch->handler_registry_ = std::move(init.handler_registry);
    ch->handler_extra_ = std::move(init.handler_extra);
    ch->video_output_ = std::move(init.video_output);
    ch->handler_done_tx_ = std::move(init.handler_done_tx);
    auto [ctx_tx, ctx_rx] = core::make_queue<ConnClosedNotice>();
    ch->conn_closed_tx_ = std::move(ctx_tx);
    ch->conn_closed_rx_ = std::move(ctx_rx);
    auto [reg_tx, reg_rx] = core::make_queue<ServerRegistration>(REGISTRATION_QUEUE_CAPACITY);
    ch->registration_tx_ = std::move(reg_tx);
    ch->registration_rx_ = std::move(reg_rx);
    ch->reassembler_ = std::make_unique<FragmentReassembler>(ch->channel_id_, ch->conversation_id_);
    ch->teardowns_ = std::make_shared<ConnTeardowns>();
    ch->conn_tasks_ = std::make_shared<core::TaskGroup>(
        kCore, fmt::format("channel_id: {}, conversation_id: {}", ch->channel_id_, ch->conversation_id_));
    ch->handler_queued_ =
        std::make_shared<core::ByteAccount>(core::BufferBudget::process(), config::connection_buffer_bytes());
    if (ch->python_handler_tx_) {
        ch->handler_queued_->set_evictor([weak = ch->weak_from_this()](std::uint64_t held) {
            if (auto c = weak.lock()) c->on_backlog_eviction(held);
        });
    }
    if (ch->inbound_slot_) {
        ch->inbound_slot_->queued->set_evictor([weak = ch->weak_from_this()](std::uint64_t held) {
            if (auto c = weak.lock()) c->on_backlog_eviction(held);
        });
    }
    NQW_DEBUG(kCore, "Channel initialized (channel_id: {}, conversation_id: {}, server_mode: {}, capabilities: {})",
              ch->channel_id_, ch->conversation_id_, ch->server_mode_, ch->capabilities_.to_string());
    return ch;
}

Channel::~Channel() {
    closing_.set();
    for (auto* list : {notification_tasks_.get(), other_tasks_.get()}) {
        std::lock_guard lock(list->m);
        for (auto& t : list->tasks) t.abort();
    }
    if (local_listener_task_) local_listener_task_->abort();
    if (conn_tasks_) conn_tasks_->abort();
    if (!conns_->size() || !executor_) return;
    core::spawn_logged(executor_, core::RunsOn::Executor, channel_drop_task(channel_id_, conversation_id_, conns_, buffer_pool_, pipe_, active_protocol_),
                       kCore, "Channel task");
}

std::optional<CloseConnectionReason> Channel::peek_close_reason() const {
    if (auto r = close_reason_->try_read()) return *r;
    return std::nullopt;
}

std::optional<std::string> Channel::peek_error_message() const {
    if (auto e = error_message_->try_read()) return *e;
    return std::nullopt;
}

std::map<std::string, std::string> Channel::db_params_copy() const {
    std::lock_guard lock(db_params_->m);
    return db_params_->map;
}

bool Channel::spawn_conn_task(asio::awaitable<void> task, std::string_view what) {
    return conn_tasks_->spawn(executor_, std::move(task), what);
}

ConnectionShare Channel::share_with_connections() const {
    return ConnectionShare{conns_, close_reason_, error_message_, should_exit_, pipe_open_, conn_tasks_, teardowns_};
}

void Channel::add_handler_sender(std::uint32_t conn_no, core::QueueTx<Bytes> tx) {
    std::lock_guard lock(handler_senders_m_);
    handler_senders_[conn_no] = std::move(tx);
}

bool Channel::remove_handler_sender(std::uint32_t conn_no) {
    core::QueueTx<Bytes> dropped;
    std::lock_guard lock(handler_senders_m_);
    auto it = handler_senders_.find(conn_no);
    if (it == handler_senders_.end()) return false;
    dropped = std::move(it->second);
    handler_senders_.erase(it);
    return true;
}

std::optional<std::uint32_t> Channel::claim_primary_guacd(std::uint32_t conn_no) {
    std::lock_guard lock(primary_guacd_->m);
    auto before = primary_guacd_->conn_no;
    if (!before) primary_guacd_->conn_no = conn_no;
    return before;
}

std::optional<std::uint32_t> Channel::primary_guacd() const {
    std::lock_guard lock(primary_guacd_->m);
    return primary_guacd_->conn_no;
}

void Channel::set_local_listener(std::shared_ptr<asio::ip::tcp::acceptor> acceptor) { local_listener_ = std::move(acceptor); }

void Channel::set_local_listener_task(core::TaskHandle task) { local_listener_task_ = std::move(task); }

Channel::LocalListener Channel::take_local_listener() {
    return LocalListener{std::exchange(local_listener_task_, std::nullopt), std::exchange(local_listener_, nullptr)};
}

void Channel::install_sender(std::shared_ptr<FrameSender> sender) {
    std::lock_guard lock(sender_m_);
    sender_ = std::move(sender);
}

std::shared_ptr<FrameSender> Channel::event_sender() {
    std::lock_guard lock(sender_m_);
    if (!sender_ && hooks_.make_event_sender) sender_ = hooks_.make_event_sender(*this);
    return sender_;
}

asio::awaitable<Status> Channel::send_control_message(ControlMessage type, std::span<const std::uint8_t> data) {
    Frame f = Frame::new_control(control_message_code(type), data, buffer_pool_);
    Bytes encoded = f.encode_with_pool(buffer_pool_);
    if (pipe_ && pipe_->buffered_amount() >= 8192 && log::is_verbose_logging())
        NQW_DEBUG(kCore, "Control message buffer full, but sending control message anyway (channel_id: {}, conversation_id: {})", channel_id_, conversation_id_);
    if (pipe_closing_->load()) co_return Status::err(ErrorKind::Closed, "Channel is closing");
    if ((type == ControlMessage::CloseConnection || type == ControlMessage::SendEOF) && data.size() >= 4 &&
        read_u32(data) != 0) {
        // Behind the connection's own data, outside the byte budget.
        if (send_behind_queued(encoded)) co_return Status{};
    }
    if (!pipe_) co_return Status::err("Failed to send data: no data channel");
    auto st = co_await pipe_->send(std::move(encoded));
    if (!st) co_return st;  // the pipe's own text: it names the failure
    co_return Status{};
}

bool Channel::send_behind_queued(const Bytes& encoded) {
    std::shared_ptr<FrameSender> sender;
    {
        std::lock_guard lock(sender_m_);
        sender = sender_;
    }
    return sender && sender->enqueue_after_queued(encoded);
}

asio::awaitable<Status> Channel::send_data_frame(std::uint32_t conn_no, std::span<const std::uint8_t> data) {
    BytesMut buf = buffer_pool_.acquire();
    encode_data_frame(buf, conn_no, data);
    Bytes encoded = buf.freeze();
    if (pipe_closing_->load()) co_return Status::err(ErrorKind::Closed, "Channel is closing");
    if (capabilities_.has_fragmentation() && encoded.size() > MAX_MESSAGE_SIZE) {
        if (auto frags = fragment_frame(encoded.span(), MAX_MESSAGE_SIZE, MAX_FRAGMENTS_PER_FRAME)) {
            for (auto& piece : *frags) {
                auto st = co_await pipe_->send(std::move(piece));
                if (!st) co_return st;  // the pipe's own text: it names the failure
            }
            co_return Status{};
        }
    }
    auto st = co_await pipe_->send(std::move(encoded));
    if (!st) co_return st;  // the pipe's own text: it names the failure
    co_return Status{};
}

std::optional<Bytes> Channel::reassemble_fragment(const Bytes& message) {
    return reassembler_->reassemble(message);
}

bool Channel::takes_as_fragment(const ReceiveBuffer& buf, const Bytes& msg, bool& warned) {
    if (!looks_like_fragment(msg.span())) return false;
    if (capabilities_.has_fragmentation()) return true;
    // Without the capability a far end may still fragment. Such pieces never
    // go into the frame stream (they would corrupt it): at a frame boundary
    // a message that can only be a fragment is reassembled all the same.
    if (!buf.empty() || !is_unambiguous_fragment(msg.span())) return false;
    if (!warned) {
        warned = true;
        NQW_WARN(kCore, "Channel({}): Far end sends fragments though fragmentation is off here; reassembling them (conversation_id: {})",
                 channel_id_, conversation_id_);
    }
    return true;
}

asio::awaitable<std::optional<ChannelError>> Channel::closing_sequence() {
    log_close_summary();
    co_await stop_handler_connections();
    // The listener has stopped: no connection task starts after this.
    auto tasks = conn_tasks_->close(kConnTasksCloseLimit);
    co_await std::move(tasks);
    // Each teardown is bounded; together they take the longest one.
    co_await teardowns_->wait_all();
    if (close_requested_.is_set()) co_await announce_requested_close();
    const auto recorded = close_reason_->load();
    if (recorded && is_critical(*recorded)) {
        NQW_INFO(kCore, "Channel run loop completed with critical error (channel_id: {}, conversation_id: {}, reason: {})",
                 channel_id_, conversation_id_, close_reason_name(*recorded));
        co_return ChannelError{ChannelError::Kind::CriticalUpstreamClosed, channel_id_};
    }
    co_return std::nullopt;
}

struct Channel::RunState {
    ReceiveBuffer buf{65536};
    std::optional<core::QueueRx<ServerRegistration>> registrations;
    core::QueueRx<ConnClosedNotice> closures;
    bool closures_open = true;
    core::QueueRx<Bytes> inbound;
    bool unasked_fragments = false;
};

asio::awaitable<void> Channel::send_warmup_pings() {
    BytesMut ping = buffer_pool_.acquire();
    bool stop = false;
    for (int i = 0; i < 3 && !stop; ++i) {
        for (int attempt = 1; attempt <= 5; ++attempt) {
            if (closing_.is_set()) {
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
                          i, channel_id_, conversation_id_, st.message());
                stop = true;
                break;
            }
            co_await sleep_for(std::chrono::milliseconds(20));
        }
    }
    buffer_pool_.release(std::move(ping));
}

void Channel::log_frame_error(const Status& st) {
    const auto pass = frame_errors_log_.admit();
    if (!pass.log) return;
    if (pass.suppressed)
        NQW_ERROR(kCoreFrames, "Error handling frame (channel_id: {}, conversation_id: {}, error: {}, similar_errors_not_logged: {})", channel_id_, conversation_id_, st.message(), pass.suppressed);
    else
        NQW_ERROR(kCoreFrames, "Error handling frame (channel_id: {}, conversation_id: {}, error: {})", channel_id_, conversation_id_, st.message());
}

asio::awaitable<std::optional<ChannelError>> Channel::handle_buffered_frames(ReceiveBuffer& buf) {
    for (;;) {
        auto parsed = try_parse_frame(buf);
        if (!parsed) {
            ChannelError e{ChannelError::Kind::Internal, parsed.message()};
            NQW_ERROR(kCoreFrames, "Fatal frame parse error, closing channel (channel_id: {}, conversation_id: {}, error: {})", channel_id_, conversation_id_, e.display());
            co_return e;
        }
        if (!parsed.value()) co_return std::nullopt;
        Frame frame = std::move(*parsed.value());
        auto held = hold_for_open(frame.conn_no, frame.payload);
        if (held.over_cap) co_await close_over_cap(frame.conn_no, *held.over_cap, held.size);
        if (held.taken) continue;
        Status st;
        if (frame.conn_no == 0) {
            st = co_await handle_control_frame(std::move(frame.payload));
        } else {
            if (frame.conn_no >= 2 && log::is_verbose_logging())
                NQW_DEBUG(kCoreFrames, "Routing short-lived connection frame (channel_id: {}, conn_no: {})", channel_id_, frame.conn_no);
            st = co_await forward_data_frame(frame.conn_no, std::move(frame.payload));
        }
        if (!st) log_frame_error(st);
    }
}

Channel::ArmTurn Channel::shutdown_arm() {
    if (!shutdown_->is_set()) return ArmTurn{};
    NQW_INFO(kCore, "Shutdown notification received, exiting channel run loop (channel_id: {}, conversation_id: {})", channel_id_, conversation_id_);
    if (active_protocol_ == ActiveProtocol::Guacd) send_guacd_disconnect_immediate();
    return ArmTurn{ArmTurn::Kind::Shutdown};
}

Channel::ArmTurn Channel::registration_arm(RunState& st) {
    if (!st.registrations) return ArmTurn{};
    ServerRegistration reg;
    auto ps = st.registrations->try_recv(reg);
    if (ps == core::PollState::Closed) st.registrations.reset();
    if (ps != core::PollState::Item) return ArmTurn{};
    if (log::is_verbose_logging())
        NQW_DEBUG(kCore, "Registering connection from server (channel_id: {}, conversation_id: {})", channel_id_, conversation_id_);
    auto conn = std::make_shared<Conn>();
    auto [tx, rx] = make_backend_queue();
    conn->data_tx = std::move(tx);
    if (reg.write_side)
        conn->backend_task = core::TaskHandle::spawn(
            executor_, backend_write_task(channel_id_, BackendStream::writer(reg.write_side), std::move(rx), reg.conn_no, conn->queued));
    conn->to_webrtc_task = std::move(reg.reader_task);
    if (log::is_verbose_logging())
        NQW_DEBUG("norvel_qel_webrtc::models", "Connection created with real outbound task (channel_id: {}, conn_no: {})", channel_id_, reg.conn_no);
    conns_->insert_or_replace(reg.conn_no, std::move(conn));
    return ArmTurn{ArmTurn::Kind::Handled};
}

Channel::ArmTurn Channel::inbound_arm(RunState& st) {
    Bytes msg;
    auto ps = st.inbound.try_recv(msg);
    if (ps == core::PollState::Closed) return ArmTurn{ArmTurn::Kind::InboundClosed};
    if (ps != core::PollState::Item) return ArmTurn{};
    if (inbound_slot_) inbound_slot_->queued->release(msg.size());
    if (takes_as_fragment(st.buf, msg, st.unasked_fragments)) {
        if (auto whole = reassemble_fragment(msg)) {
            st.buf.append(*whole);
            if (log::is_verbose_logging())
                NQW_DEBUG(kCore, "Buffer size after reassembled frame (channel_id: {}, conversation_id: {}, buffer_size: {})", channel_id_, conversation_id_, st.buf.size());
        }
    } else {
        st.buf.append(msg);
        if (log::is_verbose_logging())
            NQW_DEBUG(kCore, "Buffer size after adding chunk (channel_id: {}, conversation_id: {}, buffer_size: {})", channel_id_, conversation_id_, st.buf.size());
    }
    return ArmTurn{ArmTurn::Kind::Handled};
}

// The data channel is gone: closures still queued decide whether this was a
// critical upstream loss (the primary guacd connection among them).
asio::awaitable<std::optional<ChannelError>> Channel::inbound_closed(RunState& st) {
    NQW_INFO(kCore, "WebRTC data channel closed or sender dropped. (channel_id: {}, conversation_id: {})", channel_id_, conversation_id_);
    if (active_protocol_ == ActiveProtocol::Guacd) send_guacd_disconnect_immediate();
    co_await sleep_for(std::chrono::milliseconds(50));
    std::optional<std::uint32_t> critical;
    ConnClosedNotice n;
    while (!critical && st.closures.try_recv(n) == core::PollState::Item) {
        NQW_INFO(kCore, "Processing deferred connection closure signal (channel_id: {}, conversation_id: {}, conn_no: {})", channel_id_, conversation_id_, n.conn_no);
        if (active_protocol_ == ActiveProtocol::Guacd) {
            std::lock_guard lock(primary_guacd_->m);
            if (primary_guacd_->conn_no == n.conn_no) {
                NQW_WARN(kCore, "Critical Guacd data connection has closed (deferred processing). (channel_id: {}, conversation_id: {}, conn_no: {})", channel_id_, conversation_id_, n.conn_no);
                critical = n.conn_no;
            }
        }
    }
    if (!critical) co_return co_await closing_sequence();
    closing_.set();
    NQW_INFO(kCore, "Closing failed data connection ({}) due to critical upstream closure. (channel_id: {}, conversation_id: {})", *critical, channel_id_, conversation_id_);
    std::optional<std::string> why = std::string("Critical upstream closure");
    (void)co_await close_connection(*critical, CloseConnectionReason::UpstreamClosed, why);
    if (*critical != 0) {
        NQW_INFO(kCore, "Shutting down control connection (0) due to critical upstream closure. (channel_id: {}, conversation_id: {})", channel_id_, conversation_id_);
        (void)co_await close_connection(0, CloseConnectionReason::UpstreamClosed, why);
    }
    log_close_summary();
    co_await stop_handler_connections();
    co_return ChannelError{ChannelError::Kind::CriticalUpstreamClosed, channel_id_};
}

Channel::ArmTurn Channel::closure_arm(RunState& st) {
    if (!st.closures_open) return ArmTurn{};
    ConnClosedNotice n;
    auto ps = st.closures.try_recv(n);
    if (ps == core::PollState::Closed) {
        NQW_INFO(kCore, "Connection closure signal channel (conn_closed_rx) closed. (channel_id: {}, conversation_id: {})", channel_id_, conversation_id_);
        st.closures_open = false;
    }
    if (ps != core::PollState::Item) return ArmTurn{};
    const ArmTurn handled{ArmTurn::Kind::Handled};
    NQW_INFO(kCore, "Connection task reported exit to Channel run loop. (channel_id: {}, conversation_id: {}, conn_no: {})", n.channel_id, conversation_id_, n.conn_no);
    if (active_protocol_ != ActiveProtocol::Guacd) return handled;
    bool is_primary;
    {
        std::lock_guard lock(primary_guacd_->m);
        is_primary = primary_guacd_->conn_no == n.conn_no;
    }
    if (!is_primary) return handled;
    NQW_WARN(kCore, "Critical Guacd data connection has closed. Initiating channel shutdown. (channel_id: {}, conversation_id: {}, conn_no: {})", channel_id_, conversation_id_, n.conn_no);
    closing_.set();
    return ArmTurn{ArmTurn::Kind::PrimaryClosed, n.conn_no};
}

// The primary guacd connection ended: it goes after a disconnect and EOF,
// then the channel closes.
asio::awaitable<std::optional<ChannelError>> Channel::primary_guacd_closed(std::uint32_t conn_no) {
    const CloseConnectionReason r = close_reason_->load().value_or(CloseConnectionReason::UpstreamClosed);
    if (auto conn = conns_->get(conn_no); conn && !conn->data_tx.is_closed()) {
        NQW_DEBUG(kCore, "Critical closure: Sending Guacamole disconnect then EOF (channel_id: {}, conversation_id: {}, conn_no: {})", channel_id_, conversation_id_, conn_no);
        conn->data_tx.send(BackendMessage::make_data(guacd_disconnect()));
        co_await sleep_for(disconnect_to_eof_delay());
        conn->data_tx.send(BackendMessage::eof());
    }
    if (auto removed = conns_->remove(conn_no)) {
        co_await graceful_shutdown(*removed, channel_id_, conn_no);
        NQW_DEBUG(kCore, "Removed failed connection {} from registry (channel_id: {}, conversation_id: {})", conn_no, channel_id_, conversation_id_);
    }
    NQW_INFO(kCore, "Channel run loop exiting due to critical upstream closure (channel_id: {}, conversation_id: {}, reason: {})", channel_id_, conversation_id_, close_reason_name(r));
    co_return co_await closing_sequence();
}

asio::awaitable<std::optional<ChannelError>> Channel::run() {
    auto self = shared_from_this();
    auto ended = co_await run_loop();
    // What the loop never took is let go with its receiver.
    if (inbound_slot_) inbound_slot_->queued->release(inbound_slot_->queued->held());
    // The far end is told too: its data channel closes, so it does not go on
    // sending into a channel nobody reads.
    if (ended && pipe_) {
        NQW_DEBUG(kCore, "Closing the data channel after the channel ended with an error (channel_id: {}, conversation_id: {})", channel_id_, conversation_id_);
        pipe_->close();
    }
    co_return ended;
}

asio::awaitable<std::optional<ChannelError>> Channel::run_loop() {
    NQW_DEBUG(kCore, "Channel.run() started (channel_id: {}, conversation_id: {})", channel_id_, conversation_id_);
    setup_state_monitoring();
    if (!server_mode_) co_await send_warmup_pings();

    RunState st;
    st.registrations = std::move(registration_rx_);
    registration_rx_.reset();
    if (!conn_closed_rx_) {
        NQW_ERROR(kCore, "conn_closed_rx was already taken or None. Channel cannot monitor connection closures. (channel_id: {}, conversation_id: {})", channel_id_, conversation_id_);
        co_return ChannelError{ChannelError::Kind::Internal, "conn_closed_rx missing at start of run"};
    }
    st.closures = std::move(*conn_closed_rx_);
    conn_closed_rx_.reset();
    if (inbound_rx_) {
        st.inbound = std::move(*inbound_rx_);
        inbound_rx_.reset();
    } else {
        st.inbound = core::make_queue<Bytes>().second;  // already closed
    }

    auto wake = std::make_shared<core::Notify>(executor_);
    if (st.inbound) st.inbound.set_listener(wake);
    st.closures.set_listener(wake);
    if (st.registrations) st.registrations->set_listener(wake);
    shutdown_->subscribe(wake);
    closing_.subscribe(wake);

    for (;;) {
        if (closing_.is_set()) co_return co_await closing_sequence();
        auto frames_error = co_await handle_buffered_frames(st.buf);
        if (frames_error) co_return frames_error;

        // Fair wait over the four arms: each wait starts at a random arm.
        for (;;) {
            int start = int(thread_rng()() % 4);
            bool handled = false;
            for (int k = 0; k < 4 && !handled; ++k) {
                ArmTurn turn;
                switch ((start + k) % 4) {
                    case 0: turn = shutdown_arm(); break;
                    case 1: turn = registration_arm(st); break;
                    case 2: turn = inbound_arm(st); break;
                    case 3: turn = closure_arm(st); break;
                }
                switch (turn.kind) {
                    case ArmTurn::Kind::Shutdown: co_return co_await closing_sequence();
                    case ArmTurn::Kind::InboundClosed: co_return co_await inbound_closed(st);
                    case ArmTurn::Kind::PrimaryClosed: co_return co_await primary_guacd_closed(turn.conn_no);
                    case ArmTurn::Kind::Handled: handled = true; break;
                    case ArmTurn::Kind::Idle: break;
                }
            }
            if (handled) break;
            if (closing_.is_set()) break;
            co_await wake->wait();
        }
    }
}

}  // namespace nqw::channel
