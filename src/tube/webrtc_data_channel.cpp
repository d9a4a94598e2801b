#include "tube/webrtc_data_channel.hpp"

#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "channel/pipe_drain.hpp"
#include "core/logger.hpp"

namespace nqw::tube {

using webrtc::stack::DataState;

namespace {
std::atomic<bool> g_stall_closes{false};

// The text form of a duration in the wrapper's log lines: "10s", "500ms".
std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
    return fmt::format("{}ms", d.count());
}
}  // namespace

namespace test_hooks {
void stall_data_channel_closes(bool on) { g_stall_closes.store(on); }
}  // namespace test_hooks

// Everything the stack's handlers touch. The handlers hold this, never the
// wrapper, so a wrapper may go while the stack still delivers.
struct WebRTCDataChannel::State {
    std::string label;
    EarlyBufferLimits limits;
    std::shared_ptr<core::Latch> is_open;

    // Early buffer and consumer: one lock for capture, drain and switch.
    std::mutex msg_m;
    bool capturing = true;
    bool overflowed = false;
    std::deque<Bytes> early;
    std::size_t early_bytes = 0;
    std::uint64_t captured = 0;
    std::function<void(Bytes)> consumer;

    // Pipe-user handlers; the open one under `open_m` so a late registration
    // and the open event never both run it.
    std::mutex open_m;
    std::function<void()> user_open;
    std::mutex handlers_m;
    std::function<void()> user_close;
    std::function<void()> tube_close;
    std::function<void(std::string)> user_error;
    std::function<void(std::size_t)> user_buffered;
    // Drain waits, woken on every drop and on close.
    std::shared_ptr<channel::DrainWaiters> drain = std::make_shared<channel::DrainWaiters>();

    core::Latch opened;
    core::Latch closed;

    void deliver(Bytes m) {
        std::function<void(Bytes)> to;
        {
            std::lock_guard lock(msg_m);
            if (capturing) {
                capture(std::move(m));
                return;
            }
            to = consumer;
        }
        // Outside the lock: the stack delivers one message at a time, and a
        // switch that ran before this point has already handed over the backlog.
        if (to) to(std::move(m));
    }

    // Under msg_m.
    void capture(Bytes m) {
        const std::size_t len = m.size();
        if (early.size() >= limits.max_messages || early_bytes + len > limits.max_bytes) {
            if (!overflowed)
                NQW_WARN(kDataChannelTarget,
                         "[EARLY_BUFFER] Early buffer of channel '{}' is full ({} messages, {} bytes), dropping further "
                         "messages until a handler is attached",
                         label, early.size(), early_bytes);
            overflowed = true;
            capturing = false;
            return;
        }
        const std::uint64_t n = ++captured;
        early.push_back(std::move(m));
        early_bytes += len;
        NQW_DEBUG(kDataChannelTarget, "[EARLY_BUFFER] Captured early message #{} ({} bytes) on channel '{}' before handler ready",
                  n, len, label);
    }

    void mark_open() {
        std::function<void()> h;
        {
            std::lock_guard lock(open_m);
            // Under open_m, the only place the wrapper sets it.
            if (!is_open->is_set()) {
                is_open->set();
                h = user_open;
            }
        }
        opened.set();
        if (h) h();
    }
};

WebRTCDataChannel::WebRTCDataChannel(std::shared_ptr<webrtc::stack::DataChannel> rtc_channel,
                                     std::shared_ptr<SendObserverSlot> send_observer, EarlyBufferLimits limits)
    : rtc_channel_(std::move(rtc_channel)),
      is_closing_(std::make_shared<std::atomic<bool>>(false)),
      is_open_(std::make_shared<core::Latch>()),
      send_observer_(send_observer ? std::move(send_observer) : std::make_shared<SendObserverSlot>()),
      state_(std::make_shared<State>()) {
    state_->label = rtc_channel_->label();
    state_->limits = limits;
    state_->is_open = is_open_;
    std::weak_ptr<State> weak = state_;
    // Capture first, so nothing the stack delivers from now on is lost.
    rtc_channel_->on_message([weak](Bytes m, bool) {
        if (auto s = weak.lock()) s->deliver(std::move(m));
    });
    rtc_channel_->on_close([weak] {
        auto s = weak.lock();
        if (!s) return;
        s->closed.set();
        std::function<void()> user, tube;
        {
            std::lock_guard lock(s->handlers_m);
            user = s->user_close;
            tube = s->tube_close;
        }
        if (user) user();
        if (tube) tube();
    });
    rtc_channel_->on_error([weak](std::string e) {
        auto s = weak.lock();
        if (!s) return;
        std::function<void(std::string)> h;
        {
            std::lock_guard lock(s->handlers_m);
            h = s->user_error;
        }
        if (h) h(std::move(e));
    });
    rtc_channel_->on_buffered_amount_change([weak](std::uint64_t amount) {
        auto s = weak.lock();
        if (!s) return;
        std::function<void(std::size_t)> h;
        {
            std::lock_guard lock(s->handlers_m);
            h = s->user_buffered;
        }
        if (h) h(static_cast<std::size_t>(amount));
        s->drain->wake_all();
    });
    // The stack runs an open handler at once on an open channel.
    rtc_channel_->on_open([weak] {
        if (auto s = weak.lock()) s->mark_open();
    });
    if (rtc_channel_->ready_state() == DataState::Open) state_->mark_open();
}

channel::PipeState WebRTCDataChannel::ready_state() const {
    switch (rtc_channel_->ready_state()) {
        case DataState::Connecting: return channel::PipeState::Connecting;
        case DataState::Open: return channel::PipeState::Open;
        case DataState::Closing: return channel::PipeState::Closing;
        case DataState::Closed: return channel::PipeState::Closed;
    }
    return channel::PipeState::Closed;
}

std::size_t WebRTCDataChannel::buffered_amount() const {
    if (is_closing_->load()) return 0;
    return static_cast<std::size_t>(rtc_channel_->buffered_amount());
}

asio::awaitable<Status> WebRTCDataChannel::send(Bytes message) {
    // Own the handles: the wrapper may be dropped while the send is pending.
    auto closing = is_closing_;
    auto rtc = rtc_channel_;
    auto observer_slot = send_observer_;
    if (closing->load()) co_return Status::err(ErrorKind::Closed, std::string(kChannelClosing));
    std::shared_ptr<SendObserver> observer;
    {
        std::shared_lock lock(observer_slot->m);
        observer = observer_slot->observer;
    }
    if (observer) observer->on_send(rtc->label(), message);
    Bytes whole = std::move(message);
    const bool binary = true;
    auto op = rtc->send(std::move(whole), binary);
    auto st = co_await std::move(op);
    if (!st.ok()) co_return Status::err(fmt::format("Failed to send data: {}", st.error().to_string()));
    co_return Status{};
}

void WebRTCDataChannel::close() {
    if (is_closing_->exchange(true)) return;
    state_->drain->wake_all();  // a closing channel has nothing left to drain
    if (!g_stall_closes.load()) rtc_channel_->close();
}

asio::awaitable<WebRTCDataChannel::CloseResult> WebRTCDataChannel::close_bounded(
    std::chrono::steady_clock::duration bound) {
    auto state = state_;
    auto rtc = rtc_channel_;
    if (is_closing_->exchange(true)) co_return CloseResult{CloseOutcome::AlreadyClosing, {}};
    state->drain->wake_all();
    if (!g_stall_closes.load()) rtc->close();
    if (rtc->ready_state() == DataState::Closed) co_return CloseResult{CloseOutcome::Closed, {}};
    const bool done = co_await state->closed.wait_for(bound);
    if (done || rtc->ready_state() == DataState::Closed) co_return CloseResult{CloseOutcome::Closed, {}};
    NQW_WARN(kDataChannelTarget, "Data channel close operation timed out, forcing abandonment");
    co_return CloseResult{CloseOutcome::Abandoned, {}};
}

asio::awaitable<Status> WebRTCDataChannel::close_async() {
    auto op = close_bounded(kDataChannelCloseBound);
    auto r = co_await std::move(op);
    if (r.outcome == CloseOutcome::Failed) co_return Status::err(r.error);
    co_return Status{};
}

void WebRTCDataChannel::on_open(std::function<void()> handler) {
    bool run_now = false;
    {
        std::lock_guard lock(state_->open_m);
        state_->user_open = handler;
        run_now = handler && is_open_->is_set();
    }
    if (run_now) handler();
}

void WebRTCDataChannel::on_close(std::function<void()> handler) {
    std::lock_guard lock(state_->handlers_m);
    state_->user_close = std::move(handler);
}

void WebRTCDataChannel::on_tube_close(std::function<void()> handler) {
    std::lock_guard lock(state_->handlers_m);
    state_->tube_close = std::move(handler);
}

void WebRTCDataChannel::on_error(std::function<void(std::string)> handler) {
    std::lock_guard lock(state_->handlers_m);
    state_->user_error = std::move(handler);
}

void WebRTCDataChannel::on_buffered_amount_change(std::function<void(std::size_t)> handler) {
    std::lock_guard lock(state_->handlers_m);
    state_->user_buffered = std::move(handler);
}

std::shared_ptr<channel::DrainWaiters> WebRTCDataChannel::drain_waiters() const { return state_->drain; }

void WebRTCDataChannel::on_message(std::function<void(Bytes)> handler) { attach_message_handler(std::move(handler)); }

std::size_t WebRTCDataChannel::attach_message_handler(std::function<void(Bytes)> handler) {
    std::lock_guard lock(state_->msg_m);
    state_->capturing = false;
    std::size_t forwarded = 0;
    // Held across the hand-over: a delivery waits for it, so it lands after
    // the backlog. The handler only queues and never blocks.
    if (handler) {
        while (!state_->early.empty()) {
            Bytes m = std::move(state_->early.front());
            state_->early.pop_front();
            handler(std::move(m));
            ++forwarded;
        }
        state_->early_bytes = 0;
    }
    state_->consumer = std::move(handler);
    return forwarded;
}

std::vector<Bytes> WebRTCDataChannel::drain_early_messages() {
    std::vector<Bytes> out;
    std::uint64_t total = 0;
    {
        std::lock_guard lock(state_->msg_m);
        state_->capturing = false;
        out.reserve(state_->early.size());
        while (!state_->early.empty()) {
            out.push_back(std::move(state_->early.front()));
            state_->early.pop_front();
        }
        state_->early_bytes = 0;
        total = state_->captured;
    }
    if (!out.empty())
        NQW_INFO(kDataChannelTarget, "[EARLY_BUFFER] Drained {} early messages from channel '{}' (total captured: {})",
                 out.size(), state_->label, total);
    return out;
}

std::uint64_t WebRTCDataChannel::early_message_count() const {
    std::lock_guard lock(state_->msg_m);
    return state_->captured;
}

bool WebRTCDataChannel::early_buffer_active() const {
    std::lock_guard lock(state_->msg_m);
    return state_->capturing;
}

bool WebRTCDataChannel::early_overflowed() const {
    std::lock_guard lock(state_->msg_m);
    return state_->overflowed;
}

asio::awaitable<Result<bool>> WebRTCDataChannel::wait_for_channel_open(std::optional<std::chrono::milliseconds> timeout) {
    using namespace std::chrono;
    auto state = state_;
    auto rtc = rtc_channel_;
    auto closing = is_closing_;
    auto open = is_open_;
    const milliseconds limit = timeout.value_or(seconds(10));
    const auto deadline = steady_clock::now() + limit;
    const std::string label = state->label;
    NQW_DEBUG(kDataChannelTarget, "Waiting for data channel to open: {} (timeout: {})", label, duration_text(limit));
    for (;;) {
        const DataState s = rtc->ready_state();
        if (closing->load()) {
            NQW_DEBUG(kDataChannelTarget, "wait_for_channel_open: channel closing (expected during cleanup): channel={}", label);
            co_return Result<bool>::err("Data channel is closing");
        }
        if (open->is_set()) co_return true;
        if (s == DataState::Open) {
            NQW_DEBUG(kDataChannelTarget, "Data channel opened (detected via native state polling): {}", label);
            state->mark_open();
            co_return true;
        }
        if (steady_clock::now() >= deadline) {
            NQW_WARN(kDataChannelTarget, "Data channel did not open within timeout ({}), final state: {} (channel: {})",
                     duration_text(limit), webrtc::stack::data_state_name(s), label);
            co_return false;
        }
        auto wait = state->opened.wait_for(milliseconds(50));
        (void)co_await std::move(wait);
    }
}

asio::awaitable<bool> WebRTCDataChannel::wait_for_buffer_drain(std::chrono::milliseconds timeout) {
    auto rtc = rtc_channel_;
    channel::DrainSource source{[rtc] { return static_cast<std::size_t>(rtc->buffered_amount()); }, state_->drain,
                                is_closing_};
    auto wait = channel::wait_drained(std::move(source), timeout);
    const bool drained = co_await std::move(wait);
    if (!drained)
        NQW_WARN(kDataChannelTarget, "WebRTC buffer drain timeout after {}, data may still be buffered",
                 duration_text(timeout));
    co_return drained;
}

}  // namespace nqw::tube
