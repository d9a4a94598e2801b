#pragma once
// A tube's handle on one WebRTC data channel, as the message pipe a channel
// runs over. Every field is a shared handle: copies see the same data
// channel, the same flags and the same early buffer.
//
// The wrapper owns the stack's handler slots. Until a consumer is attached
// it captures arriving messages (the early buffer); attaching a consumer
// hands it the captured messages first and then every later one, under the
// one lock the stack's deliveries take, so no message overtakes the backlog
// and none falls between the drain and the switch.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "channel/message_pipe.hpp"
#include "core/bytes.hpp"
#include "core/latch.hpp"
#include "core/result.hpp"
#include "webrtc/stack/data_channel.hpp"

namespace nqw::tube {

inline constexpr std::string_view kChannelClosing = "Channel is closing";
inline constexpr std::string_view kDataChannelTarget = "norvel_qel_webrtc::webrtc_data_channel";
inline constexpr std::chrono::seconds kDataChannelCloseBound{3};

// Called with the label and the payload before every send of a tube's data
// channels (the tube's slot starts empty).
class SendObserver {
public:
    virtual ~SendObserver() = default;
    virtual void on_send(const std::string& label, const Bytes& payload) = 0;
};
struct SendObserverSlot {
    std::shared_mutex m;
    std::shared_ptr<SendObserver> observer;
};

// Bounds of the early buffer: a far end cannot grow it without limit before
// a channel takes over. Past either bound capture stops, later messages are
// dropped and the overflow is logged once; early_overflowed() then tells the
// set-up that the stream is incomplete.
struct EarlyBufferLimits {
    std::size_t max_messages = 4096;
    std::size_t max_bytes = 64u << 20;
};

class WebRTCDataChannel final : public channel::MessagePipe {
public:
    explicit WebRTCDataChannel(std::shared_ptr<webrtc::stack::DataChannel> rtc_channel,
                               std::shared_ptr<SendObserverSlot> send_observer = nullptr,
                               EarlyBufferLimits limits = {});

    static std::shared_ptr<WebRTCDataChannel> make(std::shared_ptr<webrtc::stack::DataChannel> rtc_channel,
                                                   std::shared_ptr<SendObserverSlot> send_observer = nullptr,
                                                   EarlyBufferLimits limits = {}) {
        return std::make_shared<WebRTCDataChannel>(std::move(rtc_channel), std::move(send_observer), limits);
    }

    std::string label() const override { return rtc_channel_->label(); }
    channel::PipeState ready_state() const override;
    // 0 once closing, whatever the stack still holds.
    std::size_t buffered_amount() const override;
    std::size_t max_message_size() const override { return rtc_channel_->max_message_size(); }
    std::size_t path_window() const override { return rtc_channel_->path_window(); }
    std::size_t path_rate() const override { return rtc_channel_->path_rate(); }

    // One binary message. Fails with "Channel is closing" once closing, else
    // with "Failed to send data: <stack error>" when the stack refuses.
    asio::awaitable<Status> send(Bytes message) override;
    // Sets the closing flag; only the first call asks the stack to close.
    void close() override;

    // The bounded close: sets the closing flag (only the first caller goes
    // on), asks the stack to close and waits for the Closed state at most
    // `bound`. A close that overruns is abandoned with a warning.
    enum class CloseOutcome { Closed, AlreadyClosing, Abandoned, Failed };
    struct CloseResult {
        CloseOutcome outcome = CloseOutcome::Closed;
        std::string error;  // Failed: "Failed to close data channel: ..."
    };
    asio::awaitable<CloseResult> close_bounded(std::chrono::steady_clock::duration bound = kDataChannelCloseBound);
    // close_bounded with the fixed 3 s bound: an abandoned close counts as done.
    asio::awaitable<Status> close_async();

    // Pipe-user handler slots (the wrapper's own handlers stay on the stack).
    // An open handler registered on an open channel runs at once.
    void on_open(std::function<void()> handler) override;
    void on_close(std::function<void()> handler) override;
    void on_error(std::function<void(std::string)> handler) override;
    // Attaches the consumer: the early backlog first, in arrival order.
    void on_message(std::function<void(Bytes)> handler) override;
    void on_buffered_amount_change(std::function<void(std::size_t)> handler) override;
    std::shared_ptr<channel::DrainWaiters> drain_waiters() const override;
    // The tube's close report, beside the pipe user's close handler.
    void on_tube_close(std::function<void()> handler);

    // Same as on_message; returns how many captured messages were handed over.
    std::size_t attach_message_handler(std::function<void(Bytes)> handler);
    // Turns capture off and returns the captured messages, oldest first.
    std::vector<Bytes> drain_early_messages();
    std::uint64_t early_message_count() const;
    bool early_buffer_active() const;
    bool early_overflowed() const;

    // true: open; false: not open within the timeout (10 s when absent);
    // error "Data channel is closing".
    asio::awaitable<Result<bool>> wait_for_channel_open(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // true: drained (or closing); false: bytes still buffered at the timeout.
    // Woken by the stack's drops, not by polling.
    asio::awaitable<bool> wait_for_buffer_drain(std::chrono::milliseconds timeout);

    bool is_closing() const noexcept { return is_closing_->load(); }
    bool is_open() const { return is_open_->is_set(); }
    // The flags an EventDrivenSender and a channel over this wrapper share.
    const std::shared_ptr<std::atomic<bool>>& closing_flag() const noexcept { return is_closing_; }
    const std::shared_ptr<core::Latch>& open_flag() const noexcept { return is_open_; }
    const std::shared_ptr<webrtc::stack::DataChannel>& rtc_channel() const noexcept { return rtc_channel_; }
    const std::shared_ptr<SendObserverSlot>& send_observer() const noexcept { return send_observer_; }

    struct State;  // shared with the stack's handlers

private:
    std::shared_ptr<webrtc::stack::DataChannel> rtc_channel_;
    std::shared_ptr<std::atomic<bool>> is_closing_;
    std::shared_ptr<core::Latch> is_open_;
    std::shared_ptr<SendObserverSlot> send_observer_;
    std::shared_ptr<State> state_;
};

namespace test_hooks {
// While on, close_bounded never asks the stack to close, so the close hangs
// until its bound (a close the far end never completes).
void stall_data_channel_closes(bool on);
}  // namespace test_hooks

}  // namespace nqw::tube
