#pragma once
// A tube's handle on one WebRTC data channel, as the message pipe a channel
// runs over. Every field is a shared handle: copies see the same data channel
// and the same closing flag.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "channel/message_pipe.hpp"
#include "core/bytes.hpp"
#include "core/result.hpp"
#include "webrtc/stack/data_channel.hpp"

namespace nqw::tube {

inline constexpr std::string_view kChannelClosing = "Channel is closing";

class WebRTCDataChannel final : public channel::MessagePipe {
public:
    explicit WebRTCDataChannel(std::shared_ptr<webrtc::stack::DataChannel> rtc_channel);

    static std::shared_ptr<WebRTCDataChannel> make(std::shared_ptr<webrtc::stack::DataChannel> rtc_channel) {
        return std::make_shared<WebRTCDataChannel>(std::move(rtc_channel));
    }

    std::string label() const override { return rtc_channel_->label(); }
    channel::PipeState ready_state() const override;
    // 0 once closing, whatever the stack still holds.
    std::size_t buffered_amount() const override;
    std::size_t max_message_size() const override { return rtc_channel_->max_message_size(); }

    // One binary message. Fails with "Channel is closing" once close() ran,
    // else with "Failed to send data: <stack error>" when the stack refuses
    // (not open, no transport, above the far end's message size).
    asio::awaitable<Status> send(Bytes message) override;
    // Sets the closing flag; only the first call closes the data channel.
    void close() override;

    void on_open(std::function<void()> handler) override;
    void on_close(std::function<void()> handler) override;
    void on_error(std::function<void(std::string)> handler) override;
    void on_message(std::function<void(Bytes)> handler) override;
    void on_buffered_amount_change(std::function<void(std::size_t)> handler) override;

    bool is_closing() const noexcept { return is_closing_->load(); }
    // The flag an EventDrivenSender over this wrapper shares.
    const std::shared_ptr<std::atomic<bool>>& closing_flag() const noexcept { return is_closing_; }
    const std::shared_ptr<webrtc::stack::DataChannel>& rtc_channel() const noexcept { return rtc_channel_; }

private:
    std::shared_ptr<webrtc::stack::DataChannel> rtc_channel_;
    std::shared_ptr<std::atomic<bool>> is_closing_;
};

}  // namespace nqw::tube
