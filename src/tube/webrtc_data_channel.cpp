#include "tube/webrtc_data_channel.hpp"

#include <utility>

#include <fmt/format.h>

namespace nqw::tube {

using webrtc::stack::DataState;

WebRTCDataChannel::WebRTCDataChannel(std::shared_ptr<webrtc::stack::DataChannel> rtc_channel)
    : rtc_channel_(std::move(rtc_channel)), is_closing_(std::make_shared<std::atomic<bool>>(false)) {}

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
    if (closing->load()) co_return Status::err(ErrorKind::Closed, std::string(kChannelClosing));
    Bytes whole = std::move(message);
    const bool binary = true;
    auto op = rtc->send(std::move(whole), binary);
    auto st = co_await std::move(op);
    if (!st.ok()) co_return Status::err(fmt::format("Failed to send data: {}", st.error().to_string()));
    co_return Status{};
}

void WebRTCDataChannel::close() {
    if (is_closing_->exchange(true)) return;
    rtc_channel_->close();
}

void WebRTCDataChannel::on_open(std::function<void()> handler) { rtc_channel_->on_open(std::move(handler)); }

void WebRTCDataChannel::on_close(std::function<void()> handler) { rtc_channel_->on_close(std::move(handler)); }

void WebRTCDataChannel::on_error(std::function<void(std::string)> handler) {
    rtc_channel_->on_error(std::move(handler));
}

void WebRTCDataChannel::on_message(std::function<void(Bytes)> handler) {
    if (!handler) {
        rtc_channel_->on_message(nullptr);
        return;
    }
    // Text and binary messages carry the same bytes to a channel.
    rtc_channel_->on_message([h = std::move(handler)](Bytes m, bool) { h(std::move(m)); });
}

void WebRTCDataChannel::on_buffered_amount_change(std::function<void(std::size_t)> handler) {
    if (!handler) {
        rtc_channel_->on_buffered_amount_change(nullptr);
        return;
    }
    rtc_channel_->on_buffered_amount_change(
        [h = std::move(handler)](std::uint64_t amount) { h(static_cast<std::size_t>(amount)); });
}

}  // namespace nqw::tube
