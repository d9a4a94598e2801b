#include "channel/handlers/handler_sessions.hpp"
#include "core/spawn.hpp"

#include <algorithm>
#include <chrono>

#include <asio/co_spawn.hpp>
#include <fmt/format.h>

#include "channel/frame/control_message.hpp"
#include "channel/frame/frame_format.hpp"
#include "core/logger.hpp"

namespace nqw::channel {

namespace {
constexpr std::string_view kHandlerSessionsTarget = "norvel_qel_webrtc::channel::handler_connections";
constexpr std::string_view kHandlerSessionsProto = "norvel_qel_webrtc::channel::protocol";
constexpr std::size_t kPreviewBytes = 60;

bool sessions_verbose() { return log::is_verbose_logging(); }

// Names only, as a debug list: the values carry hosts and credentials.
std::string name_list(const HandlerParams& params) {
    std::string out = "[";
    bool first = true;
    for (const auto& [name, value] : params) {
        if (!first) out += ", ";
        first = false;
        out += '"';
        for (char c : name) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    out += ']';
    return out;
}

// A session task has no deadline of its own; wait in long steps.
asio::awaitable<core::TaskHandle::JoinResult> wait_for_task(core::TaskHandle& task) {
    for (;;) {
        auto r = co_await task.join_for(std::chrono::hours(1));
        if (r.outcome != core::TaskHandle::Outcome::TimedOut) co_return r;
    }
}

void remove_handler_input(const std::weak_ptr<Channel>& channel, std::uint32_t conn_no) {
    auto ch = channel.lock();
    if (!ch) return;
    (void)ch->remove_handler_sender(conn_no);
}

void push_closure_notice(core::QueueTx<ConnClosedNotice>& tx, std::uint32_t conn_no, const std::string& channel_id) {
    // A channel that no longer reads closures has nothing left to remove.
    (void)tx.try_send(ConnClosedNotice{conn_no, channel_id});
}

asio::awaitable<Status> channel_handler_task(std::shared_ptr<ProtocolHandler> handler, HandlerParams params,
                                             core::QueueTx<Bytes> output, core::QueueRx<Bytes> input, HandlerExtra extra,
                                             std::string protocol, std::string channel_id,
                                             std::string conversation_id) {
    NQW_DEBUG(kHandlerSessionsTarget, "Channel-based handler task started for protocol: {} (channel: {}, conversation_id: {})", protocol, channel_id, conversation_id);
    // The output sender goes with the run, so the outbound task ends once
    // it has drained what the handler left.
    HandlerResult result = co_await handler->run(std::move(params), std::move(output), std::move(input), std::move(extra));
    if (!result) {
        NQW_INFO(kHandlerSessionsTarget, "Channel-based handler completed successfully: {} (channel: {}, conversation_id: {})", protocol, channel_id, conversation_id);
        co_return Status{};
    }
    const std::string why = result->to_string();
    NQW_ERROR(kHandlerSessionsTarget, "Channel-based handler failed: {} - {} (channel: {}, conversation_id: {})", protocol, why, channel_id, conversation_id);
    co_return Status::err(fmt::format("Handler error: {}", why));
}

// The session end waits for this task; its result is not looked at.
asio::awaitable<void> run_dropping_status(asio::awaitable<Status> task) {
    (void)co_await std::move(task);
}

asio::awaitable<void> handler_outbound_task(core::QueueRx<Bytes> rx, DataChannelLink link, core::BufferPool pool,
                                            std::uint32_t conn_no, std::string protocol, std::string channel_id,
                                            std::string conversation_id, core::QueueTx<ConnClosedNotice> closed_tx) {
    NQW_DEBUG(kHandlerSessionsTarget, "Handler outbound task started (channel: {}, conversation_id: {}, protocol: {})", channel_id, conversation_id, protocol);
    std::uint64_t messages = 0;
    std::uint64_t bytes = 0;
    for (;;) {
        auto msg = co_await rx.recv();
        if (!msg) break;
        ++messages;
        bytes += msg->size();
        if (sessions_verbose()) {
            auto head = msg->span().first(std::min(msg->size(), kPreviewBytes));
            NQW_TRACE(kHandlerSessionsTarget, "Handler \u2192 WebRTC: message #{} ({} bytes): {}... (channel: {}, conversation_id: {})", messages, msg->size(), utf8_lossy(head), channel_id, conversation_id);
        }
        BytesMut frame = pool.acquire();
        encode_data_frame(frame, conn_no, msg->span());
        Bytes encoded = frame.freeze();
        auto st = co_await link.send(std::move(encoded));
        if (!st) {
            NQW_ERROR(kHandlerSessionsTarget, "Failed to send handler message #{} to WebRTC: {} (channel: {}, conversation_id: {})", messages, st.message(), channel_id, conversation_id);
            break;
        }
        if (sessions_verbose())
            NQW_DEBUG(kHandlerSessionsTarget, "Handler message #{} sent to WebRTC successfully (channel: {}, conversation_id: {})", messages, channel_id, conversation_id);
    }
    NQW_INFO(kHandlerSessionsTarget, "Handler outbound task ended (total messages: {}, total bytes: {}, channel: {}, conversation_id: {})", messages, bytes, channel_id, conversation_id);
    push_closure_notice(closed_tx, conn_no, channel_id);
}

asio::awaitable<void> handler_session_end_task(core::TaskHandle handler_task, core::TaskHandle outbound_task,
                                               std::weak_ptr<Channel> channel, std::uint32_t conn_no,
                                               std::string protocol, std::string channel_id,
                                               std::string conversation_id) {
    (void)co_await wait_for_task(handler_task);
    (void)co_await wait_for_task(outbound_task);
    remove_handler_input(channel, conn_no);
    NQW_INFO(kHandlerSessionsTarget, "Channel-based handler session ended for protocol: {} (channel: {}, conversation_id: {})", protocol, channel_id, conversation_id);
}

asio::awaitable<void> event_handler_task(std::shared_ptr<ProtocolHandler> handler, HandlerParams params,
                                         std::shared_ptr<HandlerEventSink> sink, core::QueueRx<Bytes> input,
                                         HandlerExtra extra, std::string protocol, std::string channel_id,
                                         std::string conversation_id, std::weak_ptr<Channel> channel,
                                         core::QueueTx<ConnClosedNotice> closed_tx, std::uint32_t conn_no) {
    NQW_DEBUG(kHandlerSessionsTarget, "Event-based handler task started for protocol: {} (channel: {}, conversation_id: {})", protocol, channel_id, conversation_id);
    if (auto events = handler->event_interface()) {
        HandlerResult result = co_await events->run(std::move(params), std::move(sink), std::move(input), std::move(extra));
        if (!result)
            NQW_INFO(kHandlerSessionsTarget, "Event-based handler completed successfully: {} (channel: {}, conversation_id: {})", protocol, channel_id, conversation_id);
        else
            NQW_ERROR(kHandlerSessionsTarget, "Event-based handler failed: {} - {} (channel: {}, conversation_id: {})", protocol, result->to_string(), channel_id, conversation_id);
    }
    // Without the sink the send queue loses its last sender here, so the
    // dedicated sender drains and ends.
    sink.reset();
    input = core::QueueRx<Bytes>();
    remove_handler_input(channel, conn_no);
    push_closure_notice(closed_tx, conn_no, channel_id);
    NQW_INFO(kHandlerSessionsTarget, "Event-based handler session ended for protocol: {} (channel: {}, conversation_id: {})", protocol, channel_id, conversation_id);
}

void spawn_monitor(const asio::any_io_executor& ex, core::TaskHandle task, const char* name, const Channel& ch) {
    core::spawn_logged(ex, core::RunsOn::Executor,
                       handler_task_monitor(std::move(task), name, ch.channel_id(), ch.conversation_id(), ch.handler_done_tx()),
                       kHandlerSessionsTarget, "Handler task monitor");
}

}  // namespace

void HandlerRegistry::register_handler(std::string protocol, std::shared_ptr<ProtocolHandler> handler) {
    std::lock_guard lock(m_);
    handlers_[std::move(protocol)] = std::move(handler);
}

std::shared_ptr<ProtocolHandler> HandlerRegistry::find(std::string_view protocol) const {
    std::lock_guard lock(m_);
    auto it = handlers_.find(protocol);
    return it == handlers_.end() ? nullptr : it->second;
}

asio::awaitable<void> handler_task_monitor(core::TaskHandle task, const char* name, std::string channel_id,
                                           std::string conversation_id,
                                           std::optional<core::QueueTx<HandlerTaskDone>> done_tx) {
    auto r = co_await wait_for_task(task);
    if (r.outcome == core::TaskHandle::Outcome::Failed)
        NQW_ERROR(kHandlerSessionsTarget, "{} panicked or was cancelled: {} (channel: {}, conversation_id: {})", name, r.error, channel_id, conversation_id);
    else if (sessions_verbose())
        NQW_DEBUG(kHandlerSessionsTarget, "{} completed normally (channel: {}, conversation_id: {})", name, channel_id, conversation_id);
    if (done_tx) (void)done_tx->try_send(HandlerTaskDone{});
}

Status start_builtin_session(Channel& ch, std::uint32_t conn_no, const std::string& protocol,
                             const GuardedParams& params) {
    const std::string& cid = ch.channel_id();
    const std::string& conv = ch.conversation_id();
    NQW_INFO(kHandlerSessionsTarget, "Channel({}): Invoking built-in handler for protocol '{}' (conversation_id: {}, conn_no: {})", cid, protocol, conv, conn_no);
    auto handler = ch.handler_registry() ? ch.handler_registry()->find(protocol) : nullptr;
    if (!handler) return Status::err(fmt::format("No handler registered for protocol: {}", protocol));
    NQW_DEBUG(kHandlerSessionsTarget, "Channel({}): Found handler for protocol: {} (conversation_id: {})", cid, protocol, conv);
    HandlerParams map;
    {
        std::lock_guard lock(const_cast<std::mutex&>(params.m));
        map = params.map;
    }
    NQW_DEBUG(kHandlerSessionsTarget, "Channel({}): Handler params: {} (conversation_id: {})", cid, name_list(map), conv);

    const auto& ex = ch.executor();
    DataChannelLink link{ch.pipe(), ch.pipe_closing()};
    std::weak_ptr<Channel> weak = ch.weak_from_this();
    auto events = handler->event_interface();
    if (!events) {
        NQW_INFO(kHandlerSessionsTarget, "Channel({}): Using channel-based interface (fallback) for protocol: {} (conversation_id: {})", cid, protocol, conv);
        auto [out_tx, out_rx] = core::make_queue<Bytes>(HANDLER_OUTPUT_QUEUE_CAPACITY);
        auto [in_tx, in_rx] = core::make_queue<Bytes>(HANDLER_INPUT_QUEUE_CAPACITY);
        ch.add_handler_sender(conn_no, std::move(in_tx));
        auto run = channel_handler_task(handler, std::move(map), std::move(out_tx), std::move(in_rx), ch.handler_extra(), protocol, cid, conv);
        core::TaskHandle handler_task = core::TaskHandle::spawn(ex, run_dropping_status(std::move(run)));
        core::TaskHandle outbound_task = core::TaskHandle::spawn(
            ex, handler_outbound_task(std::move(out_rx), link, ch.buffer_pool(), conn_no, protocol, cid, conv, ch.conn_closed_tx()));
        core::TaskHandle end_task =
            core::TaskHandle::spawn(ex, handler_session_end_task(handler_task, outbound_task, weak, conn_no, protocol, cid, conv));
        spawn_monitor(ex, std::move(end_task), "Channel-based handler cleanup task", ch);
    } else {
        NQW_INFO(kHandlerSessionsTarget, "Channel({}): Using event-based zero-copy interface for protocol: {} (conversation_id: {})", cid, protocol, conv);
        auto [send_tx, send_rx] = core::make_queue<Bytes>(HANDLER_SEND_QUEUE_CAPACITY);
        core::TaskHandle sender_task =
            core::TaskHandle::spawn(ex, dedicated_sender_task(std::move(send_rx), link, ch.buffer_pool(), cid, conv, conn_no));
        spawn_monitor(ex, std::move(sender_task), "Handler sender task", ch);
        auto [in_tx, in_rx] = core::make_queue<Bytes>(HANDLER_INPUT_QUEUE_CAPACITY);
        ch.add_handler_sender(conn_no, std::move(in_tx));
        HandlerEventSink::Parts parts{cid, conv, ch.buffer_pool(), link, ch.conn_closed_tx(), ch.share_with_connections().close_reason,
                                      std::move(send_tx), conn_no, ex};
        auto sink = std::make_shared<HandlerEventSink>(std::move(parts));
        core::TaskHandle event_task = core::TaskHandle::spawn(
            ex, event_handler_task(handler, std::move(map), std::move(sink), std::move(in_rx), ch.handler_extra(), protocol,
                                   cid, conv, weak, ch.conn_closed_tx(), conn_no));
        spawn_monitor(ex, std::move(event_task), "Event-based handler task", ch);
    }
    NQW_DEBUG(kHandlerSessionsTarget, "Handler inbound path ready (conn_no: {}, channel: {}, conversation_id: {})", conn_no, cid, conv);
    NQW_DEBUG(kHandlerSessionsTarget, "Handler spawned successfully for protocol: {}, conn_no: {} (channel: {}, conversation_id: {})", protocol, conn_no, cid, conv);
    return Status{};
}

asio::awaitable<std::optional<OpenAnswer>> route_builtin_handler(Channel& ch, std::uint32_t conn_no,
                                                                 std::shared_ptr<GuardedParams> params) {
    bool requested;
    {
        std::lock_guard lock(params->m);
        auto it = params->map.find("use_drelm");
        requested = it != params->map.end() && it->second == "true";
    }
    if (!requested) co_return std::nullopt;

    std::optional<std::string> missing;
    if (!ch.handler_registry())
        missing = "this build has no built-in handler registry (the 'builtin-handlers' feature is disabled)";
    else if (!ch.config().conversation_type)
        missing = "the conversation type is unknown";
    if (missing) {
        // The far end runs a drelm viewer: an external guacd session would
        // render nothing there, so there is no fallback.
        NQW_ERROR(kHandlerSessionsProto, "Session requested drelm but {} (channel: {}, conversation_id: {}, conn: {}). Refusing to fall back to external guacd: the client is running a drelm viewer and would render nothing.",
                  *missing, ch.channel_id(), ch.conversation_id(), conn_no);
        co_return OpenAnswer::refused(Status::err(fmt::format("drelm requested but unavailable: {}", *missing)));
    }

    const std::string protocol(conversation_type_name(*ch.config().conversation_type));
    Status started = start_builtin_session(ch, conn_no, protocol, *params);
    if (!started) {
        NQW_ERROR(kHandlerSessionsProto, "Handler failed to start (channel: {}, conversation_id: {}, conn: {}): {}", ch.channel_id(), ch.conversation_id(), conn_no, started.message());
        co_return OpenAnswer::refused(std::move(started));
    }
    NQW_DEBUG(kHandlerSessionsProto, "Handler spawned successfully, sending ConnectionOpened (channel: {}, conversation_id: {}, conn: {})", ch.channel_id(), ch.conversation_id(), conn_no);
    co_return OpenAnswer::opened();
}

}  // namespace nqw::channel
