// The explicit, bounded teardown of one tube. Every wait is bounded, every
// problem is logged and the next step runs; the close never fails.
#include <algorithm>
#include <array>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "channel/frame/control_message.hpp"
#include "channel/frame/frame_format.hpp"
#include "core/sleep.hpp"
#include "core/buffer_pool.hpp"
#include "core/config.hpp"
#include "core/logger.hpp"
#include "tube/tube.hpp"

namespace nqw::tube {

namespace {
using Clock = std::chrono::steady_clock;
using config::format_duration;

using core::sleep_for;

std::string since(Clock::time_point start) { return format_duration(Clock::now() - start); }

// CloseConnection for conn 0 with the reason's code: type 102, four zero
// bytes, the reason byte.
Bytes close_connection_frame(CloseConnectionReason reason) {
    const std::array<std::uint8_t, 5> data{0, 0, 0, 0, static_cast<std::uint8_t>(code_of(reason))};
    core::BufferPool pool(core::DEFAULT_BUFFER_POOL_CONFIG);
    auto frame = channel::Frame::new_control(static_cast<std::uint16_t>(channel::ControlMessage::CloseConnection),
                                             data, pool);
    return frame.encode_with_pool(pool);
}

asio::awaitable<void> notify_channels(std::shared_ptr<Tube> tube, CloseConnectionReason reason, std::size_t n,
                                      Clock::time_point start) {
    const auto grace = config::channel_shutdown_grace();
    NQW_INFO(kTubeTarget, "Tube {}: Signaling {} channels to shut down (conversation_id: {}, after {} grace period)",
             tube->id, n, tube->conversation_or_dash(), format_duration(grace));
    co_await sleep_for(grace);
    // The close's reason wins over whatever a channel recorded, critical too.
    for (auto& [label, cell] : tube->channel_close_reasons())
        if (cell) cell->store(reason);
    for (auto& [label, notifier] : tube->channel_shutdown_notifiers())
        if (notifier) notifier->set();
    NQW_DEBUG(kTubeTarget, "Tube {}: All {} channels notified to shut down (conversation_id: {}, {} elapsed, {} for grace+notify)",
              tube->id, n, tube->conversation_or_dash(), since(start), format_duration(grace));
    co_await sleep_for(std::chrono::milliseconds(100));
}

asio::awaitable<void> send_close_connections(std::shared_ptr<Tube> tube, CloseConnectionReason reason) {
    auto channels = tube->data_channels();
    if (channels.empty()) co_return;
    NQW_DEBUG(kTubeTarget, "Tube {}: Sending CloseConnection(conn 0) to {} channels (conversation_id: {}, reason: {}) after conn 1",
              tube->id, channels.size(), tube->conversation_or_dash(), reason);
    for (auto& [label, dc] : channels) {
        if (!dc) continue;
        auto op = dc->send(close_connection_frame(reason));
        auto st = co_await std::move(op);
        if (st.ok())
            NQW_DEBUG(kTubeTarget, "Sent CloseConnection(conn 0, {}) to channel {} (tube_id: {}, conversation_id: {})",
                      reason, label, tube->id, tube->conversation_or_dash());
        else
            NQW_WARN(kTubeTarget, "Failed to send CloseConnection to channel {} (tube_id: {}, conversation_id: {}): {}",
                     label, tube->id, tube->conversation_or_dash(), st.error().message);
    }
    co_await sleep_for(std::chrono::milliseconds(50));
}

asio::awaitable<void> wait_for_channel_tasks(std::shared_ptr<Tube> tube) {
    const std::size_t c0 = tube->registered_channel_count();
    if (c0 == 0) co_return;
    const auto wait_start = Clock::now();
    const auto limit = config::channel_task_completion_timeout();
    const auto limit_secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    const std::uint64_t max_polls = static_cast<std::uint64_t>(limit_secs) * 10 + 1;
    for (std::uint64_t polls = 0;;) {
        const std::size_t c = tube->registered_channel_count();
        if (c == 0) {
            NQW_DEBUG(kTubeTarget, "Tube {}: All {} channel tasks completed and buffers released (conversation_id: {}, {} elapsed for task completion)",
                      tube->id, c0, tube->conversation_or_dash(), since(wait_start));
            co_return;
        }
        if (tube->all_data_channels_closed()) {
            NQW_DEBUG(kTubeTarget, "Tube {}: All data channels closed, proceeding without waiting for {} channel tasks (conversation_id: {}, {} elapsed)",
                      tube->id, c, tube->conversation_or_dash(), since(wait_start));
            co_return;
        }
        if (++polls >= max_polls) {
            NQW_WARN(kTubeTarget, "Tube {}: Channel task completion max iterations reached ({}) - {} channels still active (conversation_id: {}, buffers may leak)",
                     tube->id, max_polls, c, tube->conversation_or_dash());
            co_return;
        }
        if (Clock::now() - wait_start >= limit) {
            NQW_WARN(kTubeTarget, "Tube {}: Channel task completion timeout after {} - {} channels still active (conversation_id: {}, buffers may leak)",
                     tube->id, format_duration(limit), c, tube->conversation_or_dash());
            co_return;
        }
        co_await sleep_for(std::chrono::milliseconds(100));
    }
}

asio::awaitable<void> close_data_channels(std::shared_ptr<Tube> tube, Clock::time_point start) {
    auto taken = tube->take_data_channels();
    if (taken.empty()) {
        NQW_DEBUG(kTubeTarget, "Tube {}: No data channels to close (conversation_id: {}, {} elapsed)", tube->id,
                  tube->conversation_or_dash(), since(start));
        co_return;
    }
    NQW_INFO(kTubeTarget, "Tube {}: Closing {} data channels in parallel (conversation_id: {})", tube->id, taken.size(),
             tube->conversation_or_dash());
    auto ex = co_await asio::this_coro::executor;
    auto results = std::make_shared<Guarded<std::vector<DataChannelCloseResult>>>();
    std::vector<core::TaskHandle> closes;
    for (auto& [label, dc] : taken) {
        auto one = [](std::string label, std::shared_ptr<WebRTCDataChannel> dc, std::string tube_id, std::string conv,
                      std::shared_ptr<Guarded<std::vector<DataChannelCloseResult>>> out) -> asio::awaitable<void> {
            auto op = close_data_channel_with_timeout(std::move(label), std::move(dc), std::move(tube_id), std::move(conv));
            auto r = co_await std::move(op);
            out->with([&](auto& v) { v.push_back(std::move(r)); });
        };
        closes.push_back(core::TaskHandle::spawn(ex, one(label, dc, tube->id, tube->conversation_or_dash(), results)));
    }
    taken.clear();
    // Each close is bounded on its own; the joins only collect them.
    for (auto& t : closes) {
        auto join = t.join_for(config::kMaxDuration);
        (void)co_await std::move(join);
    }
    const auto all = results->load();
    const auto ok = static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const auto& r) { return r.ok; }));
    NQW_INFO(kTubeTarget, "Tube {}: Data channel close results: {} succeeded, {} failed/timeout (conversation_id: {}, {} elapsed for parallel close)",
             tube->id, ok, closes.size() - ok, tube->conversation_or_dash(), since(start));
}

asio::awaitable<PeerConnectionPtr> close_peer_connection(std::shared_ptr<Tube> tube, Clock::time_point start) {
    PeerConnectionPtr previous = tube->take_peer_connection();
    if (!previous) {
        NQW_DEBUG(kTubeTarget, "Peer connection already closed for tube {} (conversation_id: {}, {} elapsed)", tube->id,
                  tube->conversation_or_dash(), since(start));
        co_return previous;
    }
    auto ex = co_await asio::this_coro::executor;
    auto outcome = std::make_shared<Guarded<std::optional<Status>>>();
    auto task = [](PeerConnectionPtr pc, std::shared_ptr<Guarded<std::optional<Status>>> out) -> asio::awaitable<void> {
        auto op = webrtc::peer_connection_close_task(std::move(pc));
        auto st = co_await std::move(op);
        out->store(std::move(st));
    };
    // A task of its own: an overrun is left running, not cancelled.
    auto handle = core::TaskHandle::spawn(ex, task(previous, outcome));
    const auto limit = config::peer_connection_close_timeout();
    auto join = handle.join_for(limit);
    auto joined = co_await std::move(join);
    const std::string& conv = tube->conversation_or_dash();
    switch (joined.outcome) {
        case core::TaskHandle::Outcome::Completed: {
            auto st = outcome->load();
            if (st && !st->ok())
                NQW_WARN(kTubeTarget, "Peer connection close reported an error for tube {} after {} (conversation_id: {}): {} - continuing teardown",
                         tube->id, since(start), conv, st->error().message);
            else
                NQW_INFO(kTubeTarget, "Tube {} closed successfully (conversation_id: {}, peer connection closed, TURN allocation released, total time: {})",
                         tube->id, conv, since(start));
            break;
        }
        case core::TaskHandle::Outcome::Failed:
            NQW_WARN(kTubeTarget, "Peer connection close task failed for tube {} (conversation_id: {}): {} - continuing teardown",
                     tube->id, conv, joined.error);
            break;
        case core::TaskHandle::Outcome::TimedOut:
            NQW_WARN(kTubeTarget, "Peer connection close for tube {} still in flight after {} (conversation_id: {}) - left running to completion, continuing teardown",
                     tube->id, format_duration(limit), conv);
            break;
    }
    co_return previous;
}

asio::awaitable<void> wait_for_spawned_tasks(std::shared_ptr<Tube> tube) {
    const auto wait_start = Clock::now();
    auto last = wait_start;
    std::uint64_t completed = 0;
    const auto limit = config::spawned_task_completion_timeout();
    // A concurrent close holds the receiver: nothing to count here then.
    auto rx = tube->take_spawned_task_rx();
    if (!rx) co_return;
    for (;;) {
        bool timed_out = false;
        auto recv = rx->recv_for(std::chrono::milliseconds(100), timed_out);
        auto msg = co_await std::move(recv);
        if (msg) {
            ++completed;
            last = Clock::now();
            continue;
        }
        if (!timed_out) break;  // queue closed
        const auto now = Clock::now();
        if (completed >= 1 && now - last >= std::chrono::milliseconds(200)) {
            NQW_DEBUG(kTubeTarget, "Tube {}: No spawned task messages for {}, assuming all completed (conversation_id: {}, {} tasks completed)",
                      tube->id, format_duration(now - last), tube->conversation_or_dash(), completed);
            break;
        }
        if (completed == 0 && now - wait_start >= std::chrono::milliseconds(500)) {
            NQW_DEBUG(kTubeTarget, "Tube {}: No spawned task messages after {}, assuming no tasks or early completion (conversation_id: {})",
                      tube->id, format_duration(std::chrono::milliseconds(500)), tube->conversation_or_dash());
            break;
        }
        if (now - wait_start >= limit) {
            NQW_WARN(kTubeTarget, "Tube {}: Spawned task completion timeout after {} - {} tasks completed (conversation_id: {})",
                     tube->id, format_duration(limit), completed, tube->conversation_or_dash());
            break;
        }
    }
    tube->return_spawned_task_rx(std::move(rx));
    if (completed >= 1)
        NQW_DEBUG(kTubeTarget, "Tube {}: {} spawned tasks completed (conversation_id: {}, {} elapsed)", tube->id,
                  completed, tube->conversation_or_dash(), since(wait_start));
}
}  // namespace

asio::awaitable<Status> Tube::close(std::optional<CloseConnectionReason> given) {
    auto self = shared_from_this();
    const CloseConnectionReason reason = given.value_or(CloseConnectionReason::AdminClosed);
    const auto start = Clock::now();
    NQW_INFO(kTubeTarget, "Tube {} explicit close starting (conversation_id: {}, reason: {})", self->id,
             self->conversation_or_dash(), reason);

    if (auto pc = self->peer_connection()) pc->mark_closing();

    self->keepalive_task_.try_with([&](std::optional<core::TaskHandle>& t) {
        if (!t) return;
        t->abort();
        t.reset();
        NQW_DEBUG(kTubeTarget, "Keepalive task stopped for tube {} (conversation_id: {}, {} elapsed)", self->id,
                  self->conversation_or_dash(), since(start));
    });

    const std::size_t n = self->channel_shutdown_notifiers_.with([](const auto& m) { return m.size(); });
    if (n > 0) {
        co_await notify_channels(self, reason, n, start);
        co_await send_close_connections(self, reason);
    }
    co_await wait_for_channel_tasks(self);
    co_await close_data_channels(self, start);
    PeerConnectionPtr previous = co_await close_peer_connection(self, start);
    co_await wait_for_spawned_tasks(self);

    NQW_INFO(kTubeTarget, "Tube {} close() completed successfully (conversation_id: {}, total time: {})", self->id,
             self->conversation_or_dash(), since(start));
    previous.reset();
    co_return Status{};
}

asio::awaitable<DataChannelCloseResult> close_data_channel_with_timeout(std::string label,
                                                                        std::shared_ptr<WebRTCDataChannel> dc,
                                                                        std::string tube_id,
                                                                        std::string conversation_id) {
    // One bound, the smaller of the tube's setting and the wrapper's own, so
    // a hung close ends the same way every time: abandoned, reported as a
    // timeout.
    const auto setting = config::data_channel_close_timeout();
    const Clock::duration bound = std::min<Clock::duration>(
        std::chrono::duration_cast<Clock::duration>(setting), kDataChannelCloseBound);
    auto op = dc->close_bounded(bound);
    auto r = co_await std::move(op);
    dc.reset();
    using O = WebRTCDataChannel::CloseOutcome;
    switch (r.outcome) {
        case O::Closed:
        case O::AlreadyClosing:
            NQW_DEBUG(kTubeTarget, "Data channel {} closed for tube {} (conversation_id: {})", label, tube_id,
                      conversation_id);
            co_return DataChannelCloseResult{label, true, {}};
        case O::Failed:
            NQW_WARN(kTubeTarget, "Error closing data channel {} for tube {} (conversation_id: {}): {}", label, tube_id,
                     conversation_id, r.error);
            co_return DataChannelCloseResult{label, false, fmt::format("close error: {}", r.error)};
        case O::Abandoned:
            break;
    }
    NQW_WARN(kTubeTarget, "Timeout closing data channel {} for tube {} (conversation_id: {}) after {}", label, tube_id,
             conversation_id, format_duration(bound));
    co_return DataChannelCloseResult{label, false, "timeout"};
}

asio::awaitable<std::optional<Status>> Tube::close_within(std::optional<CloseConnectionReason> reason,
                                                         std::chrono::steady_clock::duration limit) {
    auto op = close(reason);
    co_return co_await webrtc::with_timeout(std::move(op), limit);
}

}  // namespace nqw::tube
