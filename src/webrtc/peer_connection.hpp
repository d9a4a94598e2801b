#pragma once
// A tube's peer connection: the stack's peer connection with the tube's
// identity, signal sender and every cell the peer-connection steps share
// (candidate buffer and counters, restart bookkeeping, task handles, closing
// flags, breaker, network monitor, ICE-agent permit). Held by shared pointer;
// every holder sees the same cells.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>

#include "core/result.hpp"
#include "webrtc/isolated_api.hpp"
#include "webrtc/stack/peer_connection.hpp"
#include "webrtc/stack/video.hpp"
#include "webrtc/video_sender.hpp"
#include "webrtc/webrtc_circuit_breaker.hpp"
#include "webrtc/webrtc_errors.hpp"
#include "webrtc/webrtc_network_monitor.hpp"
#include "webrtc/webrtc_services.hpp"

namespace nqw::webrtc {

struct PeerConnectionParams {
    std::string tube_id;
    std::optional<std::string> conversation_id;
    std::string client_version;
    std::optional<std::string> qzv_config;
    std::optional<stack::RtcConfiguration> configuration;
    SignalSender signal_sender;  // empty: no sender
    bool trickle_ice = true;
    bool turn_only = false;
    bool video = false;
    // Executor of the tube's tasks; empty: the shared runtime's.
    asio::any_io_executor executor;
    stack::FactoryOptions factory_options;
};

class WebRTCPeerConnection : public std::enable_shared_from_this<WebRTCPeerConnection> {
public:
    // Builds the record; the error text names the failing step.
    static asio::awaitable<Result<std::shared_ptr<WebRTCPeerConnection>>> create(PeerConnectionParams params);

    // Identity and settings.
    const std::string tube_id;
    const std::optional<std::string> conversation_id;
    const std::string client_version;
    const std::optional<std::string> qzv_config;
    const bool trickle_ice;
    const SignalSender signal_sender;
    const std::chrono::milliseconds keepalive_interval;

    // Objects.
    const std::shared_ptr<stack::PeerConnection> peer_connection;
    const std::shared_ptr<IsolatedWebRTCApi> isolated_api;
    // Both present exactly when the tube carries video.
    const std::shared_ptr<stack::VideoTrack> video_track;
    const std::shared_ptr<stack::VideoRtpSender> video_rtp_sender;
    const std::shared_ptr<CircuitBreaker> circuit_breaker;
    const std::shared_ptr<NetworkMonitor> network_monitor;
    const TubeNetworkRegistration network_registration;
    asio::any_io_executor executor;
    std::shared_ptr<void> runtime_ref;  // keeps the shared runtime alive when its executor is used

    // Shared cells.
    std::atomic<bool> is_closing{false};
    std::atomic<bool> close_started{false};
    std::mutex candidates_mu;
    std::vector<std::string> buffered_incoming_ice_candidates;
    std::atomic<bool> keepalive_active{false};
    std::mutex tasks_mu;
    std::shared_ptr<asio::cancellation_signal> keepalive_task, stats_task;
    std::atomic<std::uint64_t> last_activity_ms;
    std::mutex activity_mu;
    std::chrono::steady_clock::time_point activity_instants[2];
    std::atomic<bool> initial_scan_started{false};
    // Single flight of the network-change restart: set from its start until
    // the answer is applied, the restart fails, or its answer watch expires.
    std::atomic<bool> ice_restart_in_progress{false};
    // Every restart offer gets the next number; the number of the one whose
    // answer is awaited (0: none) lets an answer watch judge only its own.
    std::atomic<std::uint64_t> ice_restart_generation{0};
    std::atomic<std::uint64_t> answer_pending_generation{0};
    std::mutex ice_restart_mu;  // the two below
    std::uint32_t ice_restart_attempts = 0;
    std::chrono::steady_clock::time_point last_ice_restart_attempt;
    std::atomic<std::uint64_t> local_candidate_count{0}, first_local_candidate_ms{0};
    std::atomic<std::uint64_t> remote_candidate_count{0}, first_remote_candidate_ms{0};
    std::mutex permit_mu;
    std::unique_ptr<IceAgentPermit> ice_agent_permit;

    // A new sender (with its own RTCP reader) over the video track; none
    // without video.
    std::shared_ptr<VideoOutput> video_output();

    // Records now as the last activity.
    void update_activity();
    // Ends a restart whose answer was applied: the one point where a
    // restart counts as a success of the breaker.
    void complete_ice_restart();

    // Trickle ICE: local candidates become "icecandidate" signals and the
    // buffered remote candidates are added on each signaling change.
    void setup_ice_candidate_handler();
    // The far end's candidate text (empty: the far end finished gathering).
    asio::awaitable<Result<void>> add_ice_candidate(std::string candidate);
    asio::awaitable<void> flush_buffered_incoming_ice_candidates();
    // Applies the far end's description (the core step of set_remote_description).
    asio::awaitable<Result<void>> set_remote_description_checked(std::string sdp, bool is_answer);

    // Closes once: tasks stopped, monitoring unregistered, handlers silenced,
    // permit released, the stack's close bounded.
    asio::awaitable<Status> close();

    WebRTCPeerConnection(PeerConnectionParams& p, std::shared_ptr<stack::PeerConnection> pc,
                         std::shared_ptr<IsolatedWebRTCApi> api, std::shared_ptr<CircuitBreaker> breaker,
                         std::shared_ptr<NetworkMonitor> monitor, TubeNetworkRegistration reg,
                         std::chrono::milliseconds keepalive, std::unique_ptr<IceAgentPermit> permit,
                         std::shared_ptr<stack::VideoRtpSender> video_sender = nullptr);

private:
    void send_signal(const std::string& kind, std::string data) const;
    void on_local_candidate(const std::optional<stack::IceCandidate>& c);
};

// Both the peer-connection close task of a tube: empty slot = success.
asio::awaitable<Status> peer_connection_close_task(std::shared_ptr<WebRTCPeerConnection> pc);

// "candidate:{foundation} {component} {protocol} {priority} {address} {port} typ {type}[ raddr .. rport ..]"
std::string format_candidate_line(const stack::IceCandidate& c);
// The debug lines of one candidate text for a direction ("OUTGOING"/"INCOMING").
void log_candidate_debug(const std::string& tube_id, const std::string& candidate, const char* direction);

// Names of signaling states as the texts print them.
const char* signaling_state_name(stack::SignalingState s) noexcept;

}  // namespace nqw::webrtc
