#pragma once
// The peer connection of the stack layer: handler slots in which installing a
// handler replaces the previous one, awaitable operations with results, SDP
// as text. Handlers run on the stack's signaling thread and must not block.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "webrtc/stack/stats.hpp"
#include "webrtc/stack/types.hpp"

namespace nqw::webrtc::stack {

class DataChannel;
class Factory;
class VideoTrack;
class VideoRtpSender;

// The data-channel message cap of this stack, whatever the SDP says.
inline constexpr std::size_t kLocalMaxMessageSize = 262144;
// What we send a far end whose SDP names no limit: one byte under the 65536
// the standard defaults to, because some far ends that announce nothing
// read each message into a 65535-byte buffer and close the channel on a
// whole 65536-byte one.
inline constexpr std::size_t kDefaultRemoteMaxMessageSize = 65535;

// The largest message the far end accepts according to its SDP text:
// a=max-message-size:0 means "no limit" and gives the local cap; no
// attribute gives kDefaultRemoteMaxMessageSize; the local cap bounds every value.
std::size_t remote_max_message_size(const std::string& remote_sdp);

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
public:
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // Handler slots. A candidate handler gets nullopt at the end of gathering.
    void on_ice_candidate(std::function<void(std::optional<IceCandidate>)> h);
    void on_ice_gathering_state_change(std::function<void(IceGatheringState)> h);
    void on_signaling_state_change(std::function<void(SignalingState)> h);
    void on_connection_state_change(std::function<void(PeerConnectionState)> h);
    void on_ice_connection_state_change(std::function<void(IceConnectionState)> h);
    void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> h);
    // Installs handlers that do nothing in every slot above.
    void clear_handlers();

    asio::awaitable<StackResult<std::string>> create_offer(bool ice_restart = false);
    asio::awaitable<StackResult<std::string>> create_answer();
    asio::awaitable<StackStatus> set_local_description(SdpType type, std::string sdp);
    asio::awaitable<StackStatus> set_remote_description(SdpType type, std::string sdp);
    // Adds a remote candidate given by its text ("candidate:..." or without the prefix).
    asio::awaitable<StackStatus> add_ice_candidate(std::string candidate,
                                                   std::optional<std::string> sdp_mid = std::nullopt,
                                                   std::optional<int> sdp_mline_index = std::nullopt);
    asio::awaitable<StatsReport> get_stats();
    // Every record of the stack's report, typed (stats.cpp).
    asio::awaitable<RTCStatsReport> get_stats_report();
    // The two periodic readers of the report, the peer connection's
    // statistics task and the metrics collector, take one report per period
    // between them: a report one of them took at most `max_age` ago is
    // handed to the other instead of a new one. A reader never gets the
    // same report twice, so each period brings it a fresh one.
    enum class StatsReader { PeerTask, Collector };
    struct SharedStatsReport {
        RTCStatsReport report;
        std::chrono::steady_clock::time_point taken;  // when it was asked for
    };
    asio::awaitable<SharedStatsReport> get_shared_stats_report(StatsReader reader,
                                                               std::chrono::steady_clock::duration max_age);
    // Reports the stack has gathered for this peer connection so far.
    std::uint64_t stats_reports_taken() const noexcept;
    // Closes the stack's peer connection; completes when the stack is done.
    asio::awaitable<void> close();

    StackResult<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label,
                                                                  const DataChannelOptions& options = {});
    // Replaces the ICE servers and the transport policy of the live peer
    // connection; every other setting stays as it is.
    StackStatus set_configuration(const RtcConfiguration& config);
    // A copy of the configuration in use (servers with their credentials,
    // transport policy, candidate pool size, the ICE timers).
    RtcConfiguration get_configuration() const;
    // The pair the transport sends on now and the one it left last: the
    // stack may move off a pair whose address went before a network change
    // is looked at.
    SelectedPairHistory selected_pair_history() const;
    // Adds a track of this peer connection's (video) factory.
    StackResult<std::shared_ptr<VideoRtpSender>> add_video_track(const std::shared_ptr<VideoTrack>& track);

    SignalingState signaling_state() const;
    IceGatheringState ice_gathering_state() const;
    PeerConnectionState connection_state() const;
    IceConnectionState ice_connection_state() const;
    // Pending description when there is one, else the current one.
    std::optional<SessionDescription> local_description() const;
    std::optional<SessionDescription> remote_description() const;
    std::optional<SessionDescription> current_local_description() const;

    // Negotiated largest message (see remote_max_message_size); the local cap
    // until a remote description is applied.
    std::size_t max_message_size() const noexcept;

    struct Impl;
    static std::shared_ptr<PeerConnection> adopt(std::shared_ptr<Impl> impl);
    Impl& impl() noexcept { return *impl_; }

private:
    PeerConnection();
    std::shared_ptr<Impl> impl_;
    struct SharedStats;
    std::shared_ptr<SharedStats> shared_stats_;  // stats.cpp; under its own mutex
};

}  // namespace nqw::webrtc::stack
