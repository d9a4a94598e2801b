#pragma once
// The data channel a peer connection's far end opened, kept from the moment
// the stack announces it; the announcement handler goes with this object.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "common/wait_until.hpp"
#include "webrtc/stack/data_channel.hpp"
#include "webrtc/stack/peer_connection.hpp"

namespace nqw::webrtc::test {

class AnnouncedChannel {
public:
    using Arrival = std::function<void(const std::shared_ptr<stack::DataChannel>&)>;

    // `on_arrival` runs on the stack's thread before the channel is kept
    // (to install its handlers before any message).
    explicit AnnouncedChannel(std::shared_ptr<stack::PeerConnection> pc, Arrival on_arrival = {}) : pc_(std::move(pc)) {
        pc_->on_data_channel([this, on_arrival = std::move(on_arrival)](std::shared_ptr<stack::DataChannel> c) {
            if (on_arrival) on_arrival(c);
            std::lock_guard lk(mu_);
            channel_ = std::move(c);
        });
    }
    ~AnnouncedChannel() { pc_->on_data_channel(nullptr); }
    AnnouncedChannel(const AnnouncedChannel&) = delete;
    AnnouncedChannel& operator=(const AnnouncedChannel&) = delete;

    std::shared_ptr<stack::DataChannel> get() const {
        std::lock_guard lk(mu_);
        return channel_;
    }
    // The channel once it is open; nothing when it is not within `limit`.
    std::shared_ptr<stack::DataChannel> wait_open(std::chrono::milliseconds limit) const {
        std::shared_ptr<stack::DataChannel> c;
        nqw::test::wait_until(
            [&] {
                c = get();
                return c && c->ready_state() == stack::DataState::Open;
            },
            limit);
        return c && c->ready_state() == stack::DataState::Open ? c : nullptr;
    }

private:
    std::shared_ptr<stack::PeerConnection> pc_;
    mutable std::mutex mu_;
    std::shared_ptr<stack::DataChannel> channel_;
};

}  // namespace nqw::webrtc::test
