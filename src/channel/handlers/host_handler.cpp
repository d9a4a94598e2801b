#include "channel/handlers/host_handler.hpp"

#include "channel/message_pipe.hpp"
#include "channel/pipe_drain.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "channel/frame/frame_format.hpp"
#include "core/buffer_pool.hpp"
#include "core/logger.hpp"

namespace nqw::channel {

namespace {
constexpr std::string_view kHostHandlerTarget = "norvel_qel_webrtc::python::handler_task";
}

asio::awaitable<HandlerTaskStats> handler_task(std::string conversation_id, HandlerEventRx rx,
                                               HandlerBatchDelivery deliver) {
    NQW_DEBUG(kHostHandlerTarget, "Python handler task started (conversation_id: {})", conversation_id);
    HandlerTaskStats stats;
    for (;;) {
        bool timed_out = false;
        auto first = co_await rx.recv_for(std::chrono::milliseconds(1), timed_out);
        if (timed_out) continue;
        if (!first) {
            NQW_DEBUG(kHostHandlerTarget, "Python handler channel closed (conversation_id: {})", conversation_id);
            break;
        }
        std::vector<PythonHandlerEvent> batch;
        batch.reserve(HANDLER_BATCH_SIZE);
        batch.push_back(std::move(*first));
        PythonHandlerEvent more;
        while (batch.size() < HANDLER_BATCH_SIZE && rx.try_recv(more) == core::PollState::Item) batch.push_back(std::move(more));
        stats.total_messages += batch.size();
        stats.total_batches += 1;
        auto st = deliver(std::move(batch));
        if (!st) NQW_ERROR(kHostHandlerTarget, "Error delivering batch to Python handler (conversation_id: {}): {}", conversation_id, st.message());
        if (rx.senders_gone()) break;  // what is still queued is not delivered
    }
    NQW_DEBUG(kHostHandlerTarget, "Python handler task completed (conversation_id: {}, total_messages: {}, total_batches: {})",
              conversation_id, stats.total_messages, stats.total_batches);
    co_return stats;
}

namespace {
// Where a queued message goes: the conversation's pipe, or the error that
// drops it.
Result<std::shared_ptr<MessagePipe>> outbound_pipe(const OutboundLookup& lookup, const std::string& conversation_id) {
    OutboundRoute route = lookup ? lookup(conversation_id) : OutboundRoute{};
    if (!route.tube_found) return Result<std::shared_ptr<MessagePipe>>::err("No tube found for conversation ID: " + conversation_id);
    if (!route.pipe) return Result<std::shared_ptr<MessagePipe>>::err("Channel not found: " + conversation_id);
    return route.pipe;
}

asio::awaitable<void> send_queued_close(HandlerOutboundMessage& msg, const OutboundLookup& lookup) {
    auto pipe = outbound_pipe(lookup, msg.conversation_id);
    if (!pipe) {
        NQW_WARN(kHostHandlerTarget, "Outbound sender: {} (close of conn_no {} dropped)", pipe.message(), msg.conn_no);
        (void)msg.sent.try_send(Status(pipe.error()));
        co_return;
    }
    auto send_op = (*pipe)->send(encode_host_close(msg.conn_no, *msg.close));
    Status st = co_await std::move(send_op);
    if (!st)
        NQW_ERROR(kHostHandlerTarget, "Outbound sender: Failed to send CloseConnection (conversation_id: {}, conn_no: {}, error: {})", msg.conversation_id, msg.conn_no, st.message());
    (void)msg.sent.try_send(std::move(st));  // the closer may have given up waiting
}
}  // namespace

namespace {
asio::awaitable<void> send_queued_host_data(HandlerOutboundMessage& msg, const OutboundLookup& lookup, core::BufferPool& pool) {
    auto pipe = outbound_pipe(lookup, msg.conversation_id);
    if (!pipe) {
        NQW_WARN(kHostHandlerTarget, "Outbound sender: {} (message dropped)", pipe.message());
        co_return;
    }
    Frame f = Frame::make(msg.conn_no, msg.data.span(), pool);
    Bytes encoded = f.encode_with_pool(pool);
    const std::size_t room = pipe_room_for(encoded.size(), pipe_send_mark(**pipe));
    if ((*pipe)->buffered_amount() > room) {
        auto wait = wait_pipe_drained(*pipe, nullptr, HOST_SEND_ROOM_LIMIT, DRAIN_RECHECK, room);
        (void)co_await std::move(wait);
    }
    auto send_op = (*pipe)->send(std::move(encoded));
    const Status st = co_await std::move(send_op);
    if (st)
        NQW_DEBUG(kHostHandlerTarget, "Outbound sender: Sent {} bytes (conversation_id: {}, conn_no: {})", msg.data.size(), msg.conversation_id, msg.conn_no);
    else
        NQW_ERROR(kHostHandlerTarget, "Outbound sender: Failed to send frame (conversation_id: {}, conn_no: {}, error: {})", msg.conversation_id, msg.conn_no, st.message());
}

// One conversation's sends, in the order queued; only this lane waits for
// its data channel to drain.
asio::awaitable<void> outbound_lane_task(core::QueueRx<HandlerOutboundMessage> rx, OutboundLookup lookup,
                                         std::shared_ptr<std::atomic<std::size_t>> pending) {
    core::BufferPool pool;
    for (;;) {
        auto msg = co_await rx.recv();
        if (!msg) co_return;
        if (msg->close) {
            auto op = send_queued_close(*msg, lookup);
            co_await std::move(op);
        } else {
            auto op = send_queued_host_data(*msg, lookup, pool);
            co_await std::move(op);
        }
        msg.reset();  // gives its place in the conversation's queue back
        pending->fetch_sub(1, std::memory_order_acq_rel);
    }
}

struct OutboundLane {
    core::QueueTx<HandlerOutboundMessage> tx;
    std::shared_ptr<std::atomic<std::size_t>> pending = std::make_shared<std::atomic<std::size_t>>(0);
    std::optional<core::TaskHandle> task;
    std::chrono::steady_clock::time_point last_used;
};
using OutboundLanes = std::map<std::string, OutboundLane>;

// A lane with nothing queued and unused for this long ends; the next send of
// its conversation starts a new one (nothing of the old one can overtake it).
constexpr std::chrono::seconds kIdleOutboundLaneEnd{60};

void retire_idle_outbound_lanes(OutboundLanes& lanes, std::vector<core::TaskHandle>& retired) {
    std::erase_if(retired, [](const core::TaskHandle& t) { return t.is_finished(); });
    const auto now = std::chrono::steady_clock::now();
    for (auto it = lanes.begin(); it != lanes.end();) {
        if (it->second.pending->load(std::memory_order_acquire) == 0 && now - it->second.last_used > kIdleOutboundLaneEnd) {
            it->second.tx.reset();
            if (it->second.task) retired.push_back(std::move(*it->second.task));
            it = lanes.erase(it);
        } else {
            ++it;
        }
    }
}

OutboundLane& outbound_lane_for(OutboundLanes& lanes, std::vector<core::TaskHandle>& retired, const std::string& conversation_id,
                       const asio::any_io_executor& ex, const OutboundLookup& lookup) {
    auto it = lanes.find(conversation_id);
    if (it == lanes.end()) {
        retire_idle_outbound_lanes(lanes, retired);
        auto [tx, rx] = core::make_queue<HandlerOutboundMessage>();
        OutboundLane lane;
        lane.tx = std::move(tx);
        lane.task = core::TaskHandle::spawn(ex, outbound_lane_task(std::move(rx), lookup, lane.pending));
        it = lanes.emplace(conversation_id, std::move(lane)).first;
    }
    it->second.last_used = std::chrono::steady_clock::now();
    return it->second;
}

// The lanes finish what they hold, side by side.
asio::awaitable<void> end_outbound_lanes(OutboundLanes& lanes, std::vector<core::TaskHandle>& retired) {
    for (auto& [conversation_id, lane] : lanes) {
        lane.tx.reset();
        if (lane.task) retired.push_back(std::move(*lane.task));
    }
    lanes.clear();
    for (auto& task : retired) {
        auto join = task.join_for(HOST_SEND_ROOM_LIMIT + HOST_CLOSE_LIMIT);
        (void)co_await std::move(join);
    }
}
}  // namespace

asio::awaitable<OutboundStats> outbound_sender_task(std::string conversation_id, core::QueueRx<HandlerOutboundMessage> rx,
                                                    OutboundLookup lookup) {
    NQW_DEBUG(kHostHandlerTarget, "Outbound sender task started (conversation_id: {})", conversation_id);
    OutboundStats stats;
    const auto ex = co_await asio::this_coro::executor;
    OutboundLanes lanes;
    std::vector<core::TaskHandle> retired;
    for (;;) {
        auto msg = co_await rx.recv();
        if (!msg) break;
        stats.total_messages += 1;
        if (!msg->close) stats.total_bytes += msg->data.size();
        OutboundLane& lane = outbound_lane_for(lanes, retired, msg->conversation_id, ex, lookup);
        lane.pending->fetch_add(1, std::memory_order_acq_rel);
        if (!lane.tx.send(std::move(*msg))) lane.pending->fetch_sub(1, std::memory_order_acq_rel);
    }
    auto ending = end_outbound_lanes(lanes, retired);
    co_await std::move(ending);
    NQW_DEBUG(kHostHandlerTarget, "Outbound sender task completed (conversation_id: {}, total_messages: {}, total_bytes: {})",
              conversation_id, stats.total_messages, stats.total_bytes);
    co_return stats;
}

std::shared_ptr<void> OutboundPlaces::take(const std::string& conversation_id) {
    {
        std::lock_guard lock(m_);
        auto& held = held_[conversation_id];
        if (held >= per_conversation_) return nullptr;
        ++held;
    }
    auto self = shared_from_this();
    // Non-empty (it points at this object, which the deleter keeps alive).
    return std::shared_ptr<void>(self.get(), [self, conversation_id](void*) { self->give_back(conversation_id); });
}

void OutboundPlaces::give_back(const std::string& conversation_id) {
    std::lock_guard lock(m_);
    auto it = held_.find(conversation_id);
    if (it == held_.end()) return;
    if (--it->second == 0) held_.erase(it);
}

Bytes encode_host_close(std::uint32_t conn_no, CloseConnectionReason reason) {
    core::BufferPool pool;
    BytesMut data = pool.acquire();
    write_close_connection(data, conn_no, reason, std::nullopt);
    Frame f = Frame::new_control(control_message_code(ControlMessage::CloseConnection), data.span(), pool);
    pool.release(std::move(data));
    return f.encode_with_pool(pool);
}

asio::awaitable<Result<HostClose>> send_host_close(core::QueueTx<HandlerOutboundMessage> outbound, std::shared_ptr<MessagePipe> pipe,
                                        std::string conversation_id, std::uint32_t conn_no, CloseConnectionReason reason,
                                        std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    using R = Result<HostClose>;
    if (outbound.is_closed()) {
        if (!pipe) co_return R::err("Channel not found: " + conversation_id);
        auto direct = pipe->send(encode_host_close(conn_no, reason));
        const Status st = co_await std::move(direct);
        if (!st) co_return R::err(st.message());
        co_return HostClose::Sent;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto sent = core::make_queue<Status>(1);
    HandlerOutboundMessage msg{std::move(conversation_id), conn_no, {}, reason, std::move(sent.first)};
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    // A full queue makes the close wait for room, within the same bound.
    auto queue_op = outbound.async_send(std::move(msg));
    auto wait_op = timer.async_wait(asio::use_awaitable);
    auto first = std::move(queue_op) || std::move(wait_op);
    auto queued = co_await std::move(first);
    outbound.reset();
    if (queued.index() == 1) co_return R::err(fmt::format("Outbound queue full for {} ms", limit.count()));
    if (!std::get<0>(queued)) co_return R::err("Outbound channel closed");
    bool timed_out = false;
    const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    auto st = co_await sent.second.recv_for(left, timed_out);
    // Queued is not failed: the close leaves in its turn.
    if (timed_out) co_return HostClose::StillQueued;
    if (!st) co_return R::err("Outbound channel closed");
    if (!*st) co_return R::err(st->message());
    co_return HostClose::Sent;
}

}  // namespace nqw::channel
