#include "tube/event_driven_sender.hpp"
#include "core/spawn.hpp"

#include <algorithm>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/logger.hpp"
#include "channel/pipe_drain.hpp"
#include "core/notify.hpp"

namespace nqw::tube {

namespace {
constexpr std::string_view kTarget = "norvel_qel_webrtc::webrtc_data_channel";
// The room wait's own bound only backs the watchdog's, which ends it first.
constexpr std::chrono::milliseconds kRoomWaitBound{std::chrono::minutes(10)};
constexpr std::chrono::milliseconds kRoomRecheck{5};
}

// Shared by the actor and its watchdog, both on one strand.
struct EventDrivenSender::ActorState {
    bool in_flight = false;
    bool timed_out = false;
    bool done = false;
    std::chrono::steady_clock::time_point started;
    asio::cancellation_signal cancel;
    // The watchdog's timer while it sleeps with no send in flight: the actor
    // cancels it to wake the watchdog as a send starts or as the actor ends.
    asio::steady_timer* idle_wait = nullptr;
    std::atomic<std::uint64_t> idle_sleeps{0};  // read by tests from any thread
    void wake_watchdog() {
        if (idle_wait) idle_wait->cancel();
    }
};

ByteBudget::Take ByteBudget::try_take(std::size_t n) {
    if (closed_.load()) return Take::Closed;
    std::size_t cur = free_.load();
    do {
        if (cur < n) return closed_.load() ? Take::Closed : Take::Insufficient;
    } while (!free_.compare_exchange_weak(cur, cur - n));
    return Take::Ok;
}

void ByteBudget::give_back(std::size_t n) {
    free_.fetch_add(n);
    if (watchers_.load() > 0) wake_one();
}

void ByteBudget::close() {
    closed_.store(true);
    std::deque<Ticket> all;
    {
        std::lock_guard lock(m_);
        all.swap(waiters_);
        watchers_.store(0);
    }
    for (auto& t : all) t.latch.set();
}

ByteBudget::Ticket ByteBudget::watch() {
    std::lock_guard lock(m_);
    Ticket t{next_id_++, core::Latch()};
    waiters_.push_back(t);
    watchers_.store(waiters_.size());
    if (closed_.load()) t.latch.set();
    return t;
}

void ByteBudget::unwatch(std::uint64_t id) {
    std::lock_guard lock(m_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (it->id != id) continue;
        waiters_.erase(it);
        break;
    }
    watchers_.store(waiters_.size());
}

void ByteBudget::pass_on() {
    if (watchers_.load() > 0 && available() > 0) wake_one();
}

void ByteBudget::wake_one() {
    std::optional<core::Latch> first;
    {
        std::lock_guard lock(m_);
        if (waiters_.empty()) return;
        first = std::move(waiters_.front().latch);
        waiters_.pop_front();
        watchers_.store(waiters_.size());
    }
    first->set();
}

EventDrivenSender EventDrivenSender::create(const asio::any_io_executor& ex,
                                            std::shared_ptr<channel::MessagePipe> pipe,
                                            std::size_t capacity,
                                            std::shared_ptr<std::atomic<bool>> is_closing,
                                            Duration send_timeout) {
    EventDrivenSender s;
    auto [tx, rx] = core::make_queue<Item>();
    s.tx_ = std::move(tx);
    s.budget_ = std::make_shared<ByteBudget>(capacity);
    s.is_closing_ = is_closing ? std::move(is_closing) : std::make_shared<std::atomic<bool>>(false);
    s.capacity_ = capacity;
    s.pipe_ = pipe;
    auto strand = asio::make_strand(ex);
    auto state = std::make_shared<ActorState>();
    s.state_ = state;
    // The completion handler keeps the signal alive as long as the actor.
    core::spawn_logged(strand, core::RunsOn::Executor, actor(std::move(rx), std::move(pipe), s.budget_, state), kTarget,
                       "Sender actor", core::SpawnHooks{state->cancel.slot(), [state] {}});
    core::spawn_logged(strand, core::RunsOn::Executor, watchdog(s.budget_, state, send_timeout), kTarget, "Sender watchdog");
    return s;
}

std::uint64_t EventDrivenSender::watchdog_sleeps() const { return state_->idle_sleeps.load(std::memory_order_relaxed); }

std::size_t EventDrivenSender::weight_of(std::size_t len) const noexcept {
    return std::max<std::size_t>(1, std::min(len, capacity_));
}

std::size_t EventDrivenSender::max_message_size() const {
    auto p = pipe_.lock();
    return p ? p->max_message_size() : 0;
}

std::size_t EventDrivenSender::bytes_queued() const noexcept {
    std::size_t free = budget_->available();
    return free > capacity_ ? 0 : capacity_ - free;
}

Status EventDrivenSender::try_send(Bytes message, std::uint32_t conn_no) {
    return queue(std::move(message), conn_no, core::Resume::Deferred);
}

Status EventDrivenSender::queue(Bytes message, std::uint32_t conn_no, core::Resume how) {
    if (is_closing_->load()) return Status::err(ErrorKind::Closed, std::string(kSenderClosed));
    std::size_t w = weight_of(message.size());
    switch (budget_->try_take(w)) {
        case ByteBudget::Take::Closed:
            return Status::err(ErrorKind::Closed, std::string(kSenderClosed));
        case ByteBudget::Take::Insufficient:
            return Status::err(ErrorKind::QueueFull, std::string(kQueueFull));
        case ByteBudget::Take::Ok:
            break;
    }
    Item item;
    item.message = std::move(message);
    item.conn_no = conn_no;
    item.weight = w;
    if (!tx_.send(std::move(item), how)) {
        budget_->give_back(w);
        return Status::err(ErrorKind::Closed, std::string(kSenderClosed));
    }
    return {};
}

Status EventDrivenSender::enqueue_after_queued(Bytes message) { return enqueue_after_queued(std::move(message), nullptr); }

Status EventDrivenSender::enqueue_after_queued(Bytes message, std::shared_ptr<core::Latch> handed) {
    if (is_closing_->load() || budget_->is_closed()) return Status::err(ErrorKind::Closed, std::string(kSenderClosed));
    Item item;
    item.message = std::move(message);
    item.fence = true;
    item.handed = std::move(handed);
    if (!tx_.send(std::move(item))) return Status::err(ErrorKind::Closed, std::string(kSenderClosed));
    return {};
}

asio::awaitable<Status> EventDrivenSender::send(Bytes message) {
    auto op = send(std::move(message), 0);
    co_return co_await std::move(op);
}

asio::awaitable<Status> EventDrivenSender::send(Bytes message, std::uint32_t conn_no) {
    // A coroutine between two suspensions holds no lock: the idle actor may
    // take a small message on this thread at once instead of a scheduler
    // turn later.
    const core::Resume how =
        message.size() <= channel::kInlineHandOffMax ? core::Resume::Here : core::Resume::Deferred;
    Status first = queue(message, conn_no, how);
    if (first.ok() || first.kind() != ErrorKind::QueueFull) co_return first;
    for (;;) {
        // Watched before the attempt, so a give-back between the attempt and
        // the wait is not missed; the wait still ends after 10 ms at most.
        ByteBudget::Ticket ticket = budget_->watch();
        Status st = queue(message, conn_no, how);
        if (st.ok() || st.kind() != ErrorKind::QueueFull) {
            budget_->unwatch(ticket.id);
            budget_->pass_on();
            co_return st;
        }
        (void)co_await ticket.latch.wait_for(std::chrono::milliseconds(10));
        budget_->unwatch(ticket.id);
    }
}

namespace {

// Moves everything queued so far into the lanes; false once every producer
// is gone and nothing is left in the queue.
bool take_in_queued_sends(core::QueueRx<SendItem>& rx, SendLanes& lanes) {
    SendItem item;
    for (;;) {
        switch (rx.try_recv(item)) {
            case core::PollState::Item: lanes.push(std::move(item)); break;
            case core::PollState::Empty: return true;
            case core::PollState::Closed: return false;
        }
    }
}

}  // namespace

// Until a message of `len` bytes fits under the pipe's mark, woken by its
// drops; the watchdog bounds the wait with the send.
asio::awaitable<void> EventDrivenSender::wait_for_room(std::shared_ptr<channel::MessagePipe> pipe, std::size_t len) {
    const std::size_t room = channel::pipe_room_for(len, channel::pipe_send_mark(*pipe));
    if (pipe->buffered_amount() <= room) co_return;
    auto wait = channel::wait_pipe_drained(std::move(pipe), nullptr, kRoomWaitBound, kRoomRecheck, room);
    (void)co_await std::move(wait);
}

asio::awaitable<void> EventDrivenSender::actor(core::QueueRx<Item> rx,
                                               std::shared_ptr<channel::MessagePipe> pipe,
                                               std::shared_ptr<ByteBudget> budget,
                                               std::shared_ptr<ActorState> state) {
    struct Done {
        ActorState& s;
        ~Done() {
            s.done = true;
            s.wake_watchdog();
        }
    } done{*state};
    SendLanes lanes;
    bool open = true;
    for (;;) {
        open = open && take_in_queued_sends(rx, lanes);
        if (lanes.empty()) {
            if (!open) co_return;
            std::optional<Item> first = co_await rx.recv();
            if (!first) co_return;
            lanes.push(std::move(*first));
            continue;
        }
        // The watchdog bounds the room wait and the send; no timer is armed
        // per message.
        state->started = std::chrono::steady_clock::now();
        state->in_flight = true;
        state->wake_watchdog();
        Status st;
        Item item;
        try {
            auto room = wait_for_room(pipe, lanes.next_size());
            co_await std::move(room);
            // What came in meanwhile takes its turn before the lane chosen
            // above sends more.
            open = open && take_in_queued_sends(rx, lanes);
            item = lanes.pop();
            st = co_await pipe->send(std::move(item.message));
        } catch (const std::system_error&) {
            if (state->timed_out) co_return;
            throw;
        }
        state->in_flight = false;
        if (item.handed) item.handed->set();
        if (state->timed_out) co_return;
        if (!st) {
            NQW_DEBUG(kTarget, "Actor send failed, closing channel: {}", st.message());
            budget->close();
            co_return;
        }
        if (item.weight) budget->give_back(item.weight);
    }
}

// Looks at the send in flight a few times per time-out (at most once a
// second); one that has taken longer closes the sender and is cancelled.
// With nothing in flight it sleeps until the actor starts a send: an idle
// channel's sender costs no wake-up.
asio::awaitable<void> EventDrivenSender::watchdog(std::shared_ptr<ByteBudget> budget,
                                                  std::shared_ptr<ActorState> state, Duration send_timeout) {
    const Duration period = std::clamp<Duration>(send_timeout / 4, std::chrono::milliseconds(1), std::chrono::seconds(1));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Gone before the timer, so the actor never wakes a timer that has gone.
    struct Unpublish {
        ActorState& s;
        ~Unpublish() { s.idle_wait = nullptr; }
    } unpublish{*state};
    while (!state->done && !budget->is_closed()) {
        const bool idle = !state->in_flight;
        if (idle)
            timer.expires_at(asio::steady_timer::time_point::max());
        else
            timer.expires_after(period);
        state->idle_wait = idle ? &timer : nullptr;
        if (idle) state->idle_sleeps.fetch_add(1, std::memory_order_relaxed);
        std::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        state->idle_wait = nullptr;
        if (idle) continue;  // woken by the actor: a send started or it ended
        if (ec) co_return;
        if (state->in_flight && std::chrono::steady_clock::now() - state->started >= send_timeout) {
            NQW_DEBUG(kTarget, "Actor dc.send() timed out after 30s, closing channel");
            state->timed_out = true;
            budget->close();
            state->cancel.emit(asio::cancellation_type::terminal);
            co_return;
        }
    }
}

std::function<std::shared_ptr<channel::FrameSender>(channel::Channel&)> channel_event_sender_factory(
    std::size_t capacity) {
    return [capacity](channel::Channel& ch) -> std::shared_ptr<channel::FrameSender> {
        return std::make_shared<EventDrivenSender>(
            EventDrivenSender::create(ch.executor(), ch.pipe(), capacity, ch.pipe_closing()));
    };
}

}  // namespace nqw::tube
