#include "channel/handlers/handler_event_sink.hpp"
#include "core/debug_optional.hpp"
#include "core/spawn.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>

#include "channel/frame/control_message.hpp"
#include "channel/frame/frame_format.hpp"
#include "core/logger.hpp"

namespace nqw::channel {

namespace {
constexpr std::string_view kHandlerEventSinkTarget = "norvel_qel_webrtc::channel::handler_connections";
constexpr std::string_view kClosed = "channel closed";

struct CloseJob {
    DataChannelLink link;
    core::BufferPool pool;
    std::string channel_id;
    std::string conversation_id;
    std::uint32_t conn_no = 0;
    CloseConnectionReason reason = CloseConnectionReason::Normal;
    HandlerEventSink::CloseCause cause = HandlerEventSink::CloseCause::Error;
};

// One heap record per send, so nothing the task reads lives in its caller.
asio::awaitable<void> close_send_task(std::shared_ptr<CloseJob> job) {
    BytesMut payload = job->pool.acquire();
    payload.clear();
    write_close_connection(payload, job->conn_no, job->reason, std::nullopt);
    Frame f = Frame::new_control(control_message_code(ControlMessage::CloseConnection), payload.span(), job->pool);
    job->pool.release(std::move(payload));
    Bytes encoded = f.encode_with_pool(job->pool);
    auto st = co_await job->link.send(std::move(encoded));
    if (st) co_return;
    const auto& cid = job->channel_id;
    const auto& conv = job->conversation_id;
    switch (job->cause) {
        case HandlerEventSink::CloseCause::Error:
            NQW_ERROR(kHandlerEventSinkTarget, "Failed to send CloseConnection for handler error (channel: {}, conversation_id: {}, conn: {}): {}", cid, conv, job->conn_no, st.message());
            break;
        case HandlerEventSink::CloseCause::Disconnect:
            NQW_ERROR(kHandlerEventSinkTarget, "Failed to send CloseConnection for disconnect (channel: {}, conversation_id: {}, conn: {}): {}", cid, conv, job->conn_no, st.message());
            break;
        case HandlerEventSink::CloseCause::Threat:
            NQW_ERROR(kHandlerEventSinkTarget, "Failed to send CloseConnection for threat (channel: {}, conversation_id: {}, conn: {}): {}", cid, conv, job->conn_no, st.message());
            break;
    }
}

struct QueueJob {
    core::QueueTx<Bytes> tx;
    Bytes data;
    std::string channel_id;
    std::string conversation_id;
    std::uint32_t conn_no = 0;
};

asio::awaitable<void> queue_instruction_task(std::shared_ptr<QueueJob> job) {
    Bytes data = std::move(job->data);
    const bool queued = co_await job->tx.async_send(std::move(data));
    if (!queued)
        NQW_TRACE(kHandlerEventSinkTarget, "Send queue closed (channel: {}, conversation_id: {}, conn: {}): {}", job->channel_id, job->conversation_id, job->conn_no, kClosed);
}
}  // namespace

asio::awaitable<Status> DataChannelLink::send(Bytes message) const {
    // Copies: the link may go away while the send is suspended.
    auto p = pipe;
    auto c = closing;
    if (c && c->load()) co_return Status::err(ErrorKind::Closed, "Channel is closing");
    if (!p) co_return Status::err("Failed to send data: no data channel");
    auto st = co_await p->send(std::move(message));
    if (!st) co_return st;  // the pipe's own text: it names the failure
    co_return Status{};
}

asio::awaitable<Status> HandlerEventSink::send_instruction(Bytes data) {
    const bool queued = co_await p_.send_tx.async_send(std::move(data));
    if (queued) co_return Status{};
    NQW_TRACE(kHandlerEventSinkTarget, "Send queue closed (expected during shutdown) (channel: {}, conversation_id: {}, conn: {}): {}", p_.channel_id, p_.conversation_id, p_.conn_no, kClosed);
    co_return Status::err(fmt::format("Send queue closed: {}", kClosed));
}

void HandlerEventSink::send_close(CloseConnectionReason reason, CloseCause cause) {
    auto job = std::make_shared<CloseJob>(CloseJob{p_.link, p_.pool, p_.channel_id, p_.conversation_id, p_.conn_no, reason, cause});
    core::spawn_logged(p_.executor, core::RunsOn::Executor, close_send_task(std::move(job)), kHandlerEventSinkTarget, "Handler close send");
}

void HandlerEventSink::push_closure_notice() {
    // A channel that stopped reading closures has nothing left to remove.
    (void)p_.closed_tx.try_send(ConnClosedNotice{p_.conn_no, p_.channel_id});
}

void HandlerEventSink::dispatch_handler_event(HandlerEvent event) {
    const auto& cid = p_.channel_id;
    const auto& conv = p_.conversation_id;
    const std::uint32_t conn = p_.conn_no;
    if (auto* e = std::get_if<HandlerEvent::Instruction>(&event.kind)) {
        NQW_WARN(kHandlerEventSinkTarget, "Received Instruction event (should use send_instruction): {} bytes (channel: {}, conversation_id: {}, conn: {})", e->data.size(), cid, conv, conn);
        auto job = std::make_shared<QueueJob>(QueueJob{p_.send_tx, std::move(e->data), cid, conv, conn});
        core::spawn_logged(p_.executor, core::RunsOn::Executor, queue_instruction_task(std::move(job)), kHandlerEventSinkTarget,
                           "Handler instruction queueing");
    } else if (auto* e = std::get_if<HandlerEvent::Error>(&event.kind)) {
        NQW_ERROR(kHandlerEventSinkTarget, "Handler error (channel: {}, conversation_id: {}, conn: {}): {} (code: {})", cid, conv, conn, e->message, debug_optional(e->code));
        send_close(CloseConnectionReason::HandlerError, CloseCause::Error);
        push_closure_notice();
    } else if (auto* e = std::get_if<HandlerEvent::Disconnect>(&event.kind)) {
        NQW_INFO(kHandlerEventSinkTarget, "Handler disconnect (channel: {}, conversation_id: {}, conn: {}): {}", cid, conv, conn, e->reason);
        send_close(CloseConnectionReason::Normal, CloseCause::Disconnect);
        push_closure_notice();
    } else if (auto* e = std::get_if<HandlerEvent::ThreatDetected>(&event.kind)) {
        NQW_ERROR(kHandlerEventSinkTarget, "THREAT DETECTED (channel: {}, conversation_id: {}, conn: {}): [{}] {}", cid, conv, conn, e->level, e->message);
        send_close(CloseConnectionReason::SecurityThreat, CloseCause::Threat);
        if (auto cell = p_.close_reason) {
            asio::post(p_.executor, [cell] { cell->store(CloseConnectionReason::SecurityThreat); });
        }
        push_closure_notice();
    } else if (auto* e = std::get_if<HandlerEvent::Ready>(&event.kind)) {
        NQW_DEBUG(kHandlerEventSinkTarget, "Handler ready (channel: {}, conversation_id: {}, conn: {}, connection_id: {})", cid, conv, conn, e->connection_id);
    } else if (auto* e = std::get_if<HandlerEvent::SizeChange>(&event.kind)) {
        NQW_TRACE(kHandlerEventSinkTarget, "Handler size change (channel: {}, conversation_id: {}, conn: {}): {}x{}", cid, conv, conn, e->width, e->height);
    }
}

asio::awaitable<void> dedicated_sender_task(core::QueueRx<Bytes> rx, DataChannelLink link, core::BufferPool pool,
                                            std::string channel_id, std::string conversation_id,
                                            std::uint32_t conn_no) {
    NQW_DEBUG(kHandlerEventSinkTarget, "Dedicated sender task started (channel: {}, conversation_id: {}, conn: {})", channel_id, conversation_id, conn_no);
    std::optional<Bytes> held;
    auto starts_with_space = [](const Bytes& b) { return !b.empty() && b[0] == 0x20; };
    for (;;) {
        Bytes item;
        if (held) {
            item = std::move(*held);
            held.reset();
        } else {
            auto next = co_await rx.recv();
            if (!next) break;
            item = std::move(*next);
        }
        // Merge only what is already queued; the merge buffer is made only
        // once a second piece joins, so a lone piece is not copied here.
        std::optional<BytesMut> merged;
        if (starts_with_space(item)) {
            std::size_t len = item.size();
            while (len <= MERGE_CONTINUE_LIMIT) {
                Bytes more;
                if (rx.try_recv(more) != core::PollState::Item) break;
                if (!starts_with_space(more) || len + more.size() >= MERGE_SIZE_LIMIT) {
                    held = std::move(more);
                    break;
                }
                if (!merged) {
                    merged = pool.acquire();
                    merged->clear();
                    merged->append(item.span());
                }
                merged->append(more.span());
                len += more.size();
            }
        }
        BytesMut frame = pool.acquire();
        encode_data_frame(frame, conn_no, merged ? merged->span() : item.span());
        if (merged) pool.release(std::move(*merged));
        auto st = co_await link.send(frame.freeze());
        if (!st) {
            NQW_ERROR(kHandlerEventSinkTarget, "Failed to send instruction (channel: {}, conversation_id: {}, conn: {}): {}", channel_id, conversation_id, conn_no, st.message());
            break;
        }
    }
    NQW_DEBUG(kHandlerEventSinkTarget, "Dedicated sender task ended (channel: {}, conversation_id: {}, conn: {})", channel_id, conversation_id, conn_no);
}

}  // namespace nqw::channel
