#pragma once
// Shared internals of the stack layer's .cpp files; the only header that
// includes libwebrtc. Never include it outside src/webrtc/stack/.
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/data_channel_interface.h"
#include "api/jsep.h"
#include "api/peer_connection_interface.h"
#include "rtc_base/thread.h"
#include "webrtc/stack/await_stack.hpp"
#include "webrtc/stack/data_channel.hpp"
#include "webrtc/stack/factory.hpp"
#include "webrtc/stack/peer_connection.hpp"
#include "webrtc/stack/sctp_path_window.hpp"

namespace nqw::webrtc::stack {

// A handler slot: installing replaces; the call runs outside the lock.
template <class Sig>
class Slot {
public:
    void set(std::function<Sig> f) {
        auto p = f ? std::make_shared<std::function<Sig>>(std::move(f)) : nullptr;
        std::lock_guard lk(m_);
        f_ = std::move(p);
    }
    std::shared_ptr<std::function<Sig>> get() const {
        std::lock_guard lk(m_);
        return f_;
    }
    template <class... A>
    bool call(A&&... a) const {
        auto f = get();
        if (!f) return false;
        (*f)(std::forward<A>(a)...);
        return true;
    }

private:
    mutable std::mutex m_;
    std::shared_ptr<std::function<Sig>> f_;
};

// Runs f on `t`, inline when already there.
template <class F>
auto run_on(rtc::Thread* t, F&& f) -> decltype(f()) {
    using R = decltype(f());
    if (t->IsCurrent()) return f();
    if constexpr (std::is_void_v<R>) {
        t->BlockingCall([&] { f(); });
    } else {
        std::optional<R> r;
        t->BlockingCall([&] { r.emplace(f()); });
        return std::move(*r);
    }
}

StackError to_stack_error(const ::webrtc::RTCError& e);
::webrtc::SdpType to_webrtc(SdpType t);
::webrtc::PeerConnectionInterface::RTCConfiguration to_webrtc(const RtcConfiguration& c);
SdpType from_webrtc(::webrtc::SdpType t);

struct MediaState;

struct Factory::Impl {
    rtc::Thread* network = nullptr;
    rtc::Thread* worker = nullptr;
    rtc::Thread* signaling = nullptr;
    rtc::scoped_refptr<::webrtc::PeerConnectionFactoryInterface> factory;
    std::shared_ptr<MediaState> media;  // video factories only
};

struct PeerConnection::Impl : ::webrtc::PeerConnectionObserver, std::enable_shared_from_this<PeerConnection::Impl> {
    std::shared_ptr<Factory> factory;  // outlives the stack's peer connection
    rtc::Thread* signaling = nullptr;
    rtc::scoped_refptr<::webrtc::PeerConnectionInterface> pc;
    std::shared_ptr<std::atomic<std::size_t>> max_message_size =
        std::make_shared<std::atomic<std::size_t>>(kLocalMaxMessageSize);
    // The SCTP association's window, attached when a data channel opens.
    std::shared_ptr<SctpPathLink> sctp_path = std::make_shared<SctpPathLink>();

    Slot<void(std::optional<IceCandidate>)> candidate;
    Slot<void(IceGatheringState)> gathering;
    Slot<void(SignalingState)> signaling_change;
    Slot<void(PeerConnectionState)> connection;
    Slot<void(IceConnectionState)> ice_connection;
    Slot<void(std::shared_ptr<DataChannel>)> data_channel;
    std::mutex pending_mu;
    std::deque<std::shared_ptr<DataChannel>> pending_channels;  // announced before a handler existed
    // The stack's connection state as last announced, written on the
    // signaling thread as the stack changes it (it announces every change at
    // once), read from any: a reader costs no hop to that thread.
    std::atomic<PeerConnectionState> connection_state{PeerConnectionState::New};
    mutable std::mutex selected_mu;  // `selected`
    SelectedPairHistory selected;

    std::shared_ptr<DataChannel> wrap(rtc::scoped_refptr<::webrtc::DataChannelInterface> dc);
    // Ties sctp_path to the association once a channel is open (it exists
    // then). Signaling thread only.
    void attach_sctp_path();

    // A data-only factory's peer connection gathers the network half of a
    // stats report on its one thread, in a task the request posts there;
    // the stack's Close waits for a pending report, and run before that
    // task it waits for ever. Stats requests go through request_stats and
    // the close through after_stats, which runs it once every report asked
    // for has been delivered. Signaling thread only.
    void request_stats(rtc::scoped_refptr<::webrtc::RTCStatsCollectorCallback> callback);
    void after_stats(std::function<void()> fn);
    void stats_delivered();
    int stats_in_flight = 0;
    std::vector<std::function<void()>> waiting_for_stats;

    void OnSignalingChange(::webrtc::PeerConnectionInterface::SignalingState s) override;
    void OnDataChannel(rtc::scoped_refptr<::webrtc::DataChannelInterface> dc) override;
    void OnIceGatheringChange(::webrtc::PeerConnectionInterface::IceGatheringState s) override;
    void OnIceCandidate(const ::webrtc::IceCandidateInterface* c) override;
    void OnConnectionChange(::webrtc::PeerConnectionInterface::PeerConnectionState s) override;
    void OnIceConnectionChange(::webrtc::PeerConnectionInterface::IceConnectionState s) override;
    void OnIceSelectedCandidatePairChanged(const cricket::CandidatePairChangeEvent& event) override;
    void OnRenegotiationNeeded() override {}
    ~Impl() override;
};

struct DataChannel::Impl : ::webrtc::DataChannelObserver {
    std::shared_ptr<PeerConnection::Impl> owner;  // the stack channel refers to its peer connection
    rtc::Thread* signaling = nullptr;
    rtc::scoped_refptr<::webrtc::DataChannelInterface> dc;
    std::shared_ptr<std::atomic<std::size_t>> max_message_size;

    Slot<void()> open;
    Slot<void()> closed;
    Slot<void(std::string)> error;
    Slot<void(Bytes, bool)> message;
    Slot<void(std::uint64_t)> buffered;
    Slot<void()> low;
    std::deque<std::pair<Bytes, bool>> early;  // signaling thread only
    std::atomic<std::uint64_t> low_threshold{0};
    std::atomic<std::uint64_t> buffered_cache{0};  // last buffered amount seen on the signaling thread
    bool above_threshold = false;  // signaling thread only
    bool in_send = false;          // signaling thread only
    bool change_pending = false;   // signaling thread only
    bool close_reported = false;

    StackStatus send_here(const Bytes& message, bool binary);  // on the signaling thread
    void report_buffered();

    void OnStateChange() override;
    void OnMessage(const ::webrtc::DataBuffer& buffer) override;
    void OnBufferedAmountChange(uint64_t sent_data_size) override;
};

}  // namespace nqw::webrtc::stack
