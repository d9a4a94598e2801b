#pragma once
// A tube's peer connection: the stack's peer connection with the tube's
// identity and signal sender. Its state (candidate buffer and counters,
// restart bookkeeping, task handles, closing flags, ICE-agent permit) is its
// own, changed through operations named after what they do. Held by shared
// pointer; every holder sees the same state.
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

#include "core/latch.hpp"
#include "core/result.hpp"
#include "webrtc/isolated_api.hpp"
#include "webrtc/stack_event_serial.hpp"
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
    // Construction goes through `create`: only it can name these.
    struct Token {};
    // What `create` made.
    struct Parts {
        std::shared_ptr<stack::PeerConnection> peer_connection;
        std::shared_ptr<IsolatedWebRTCApi> isolated_api;
        std::shared_ptr<stack::VideoRtpSender> video_rtp_sender;  // null without video
        std::shared_ptr<CircuitBreaker> circuit_breaker;
        std::shared_ptr<NetworkMonitor> network_monitor;
        TubeNetworkRegistration network_registration;
        std::chrono::milliseconds keepalive_interval{};
        std::unique_ptr<IceAgentPermit> ice_agent_permit;
        std::shared_ptr<void> runtime_ref;
    };

public:
    // Builds the record; the error text names the failing step.
    static asio::awaitable<Result<std::shared_ptr<WebRTCPeerConnection>>> create(PeerConnectionParams params);

    WebRTCPeerConnection(Token, const PeerConnectionParams& p, Parts parts);
    WebRTCPeerConnection(const WebRTCPeerConnection&) = delete;
    WebRTCPeerConnection& operator=(const WebRTCPeerConnection&) = delete;

    // Identity and settings, fixed at creation.
    const std::string& tube_id() const noexcept { return tube_id_; }
    const std::optional<std::string>& conversation_id() const noexcept { return conversation_id_; }
    const std::string& client_version() const noexcept { return client_version_; }
    const std::optional<std::string>& qzv_config() const noexcept { return qzv_config_; }
    bool trickle_ice() const noexcept { return trickle_ice_; }
    // Empty when the tube has no sender.
    const SignalSender& signal_sender() const noexcept { return signal_sender_; }
    std::chrono::milliseconds keepalive_interval() const noexcept { return keepalive_interval_; }
    const asio::any_io_executor& executor() const noexcept { return executor_; }
    // The one path the stack's callbacks for this connection take.
    StackEventSerial& stack_events() noexcept { return stack_events_; }

    // The objects it is made of, fixed at creation.
    const std::shared_ptr<stack::PeerConnection>& peer_connection() const noexcept { return peer_connection_; }
    const std::shared_ptr<IsolatedWebRTCApi>& isolated_api() const noexcept { return isolated_api_; }
    // Both present exactly when the tube carries video.
    const std::shared_ptr<stack::VideoTrack>& video_track() const noexcept { return video_track_; }
    const std::shared_ptr<stack::VideoRtpSender>& video_rtp_sender() const noexcept { return video_rtp_sender_; }
    const std::shared_ptr<CircuitBreaker>& circuit_breaker() const noexcept { return circuit_breaker_; }
    const std::shared_ptr<NetworkMonitor>& network_monitor() const noexcept { return network_monitor_; }
    const TubeNetworkRegistration& network_registration() const noexcept { return network_registration_; }

    // A new sender (with its own RTCP reader) over the video track; none
    // without video.
    std::shared_ptr<VideoOutput> video_output();

    // Once closing, candidates, descriptions, offers, restarts and the
    // watch tasks are refused or end at their next tick.
    bool is_closing() const noexcept { return is_closing_.load(); }
    void mark_closing() noexcept { is_closing_.store(true); }

    // The far end's candidates handled so far, and when the first came
    // (monotonic ms, 0 before it).
    std::uint64_t remote_candidate_count() const noexcept { return remote_candidate_count_.load(); }
    std::uint64_t first_remote_candidate_ms() const noexcept { return first_remote_candidate_ms_.load(); }

    // Records now as the last activity.
    void update_activity();
    // Monotonic milliseconds of the last activity.
    std::uint64_t last_activity_ms() const noexcept { return last_activity_ms_.load(); }

    // True exactly once: the first Connected starts the network scan.
    bool claim_initial_scan() noexcept;

    // The watch tasks, each with a stop latch it sleeps on, so a stop ends
    // it at once rather than at its next tick. A NAT timeout prevention
    // task runs while its latch is the installed one; installing another
    // stops it. A statistics task whose latch is replaced runs on until it
    // sees the peer closing.
    void install_keepalive(std::shared_ptr<core::Latch> stop);
    bool is_current_keepalive(const std::shared_ptr<core::Latch>& stop) const;
    void install_stats_task(std::shared_ptr<core::Latch> stop);

    // ICE restart bookkeeping. The network-change road runs single flight:
    // begin is false while one runs, end lets the next one start.
    bool begin_network_restart() noexcept;
    void end_network_restart() noexcept;
    // Counts one restart attempt and stamps it; the attempt's number.
    std::uint32_t record_restart_attempt();
    // Numbers a restart whose offer went out and whose answer is now
    // awaited; an earlier awaited one is superseded. A host restart that
    // supersedes a network restart ends that one's single flight: its offer
    // can no longer be answered, and its watch judges only its own number.
    std::uint64_t await_restart_answer(bool network_road);
    // When restart `generation` is still the awaited one, gives up on its
    // answer (ending the single flight) and returns true; false when it was
    // answered or superseded.
    bool expire_restart_answer(std::uint64_t generation) noexcept;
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

private:
    friend struct PeerConnectionTestAccess;  // tests only
    void send_signal(const std::string& kind, std::string data) const;
    void on_local_candidate(const std::optional<stack::IceCandidate>& c);

    // First, so it goes last: keeps the shared runtime alive, when its
    // executor is the one used, until everything below is gone.
    const std::shared_ptr<void> runtime_ref_;
    const std::string tube_id_;
    const std::optional<std::string> conversation_id_;
    const std::string client_version_;
    const std::optional<std::string> qzv_config_;
    const bool trickle_ice_;
    const SignalSender signal_sender_;
    const std::chrono::milliseconds keepalive_interval_;
    const asio::any_io_executor executor_;
    StackEventSerial stack_events_;

    const std::shared_ptr<stack::PeerConnection> peer_connection_;
    const std::shared_ptr<IsolatedWebRTCApi> isolated_api_;
    const std::shared_ptr<stack::VideoTrack> video_track_;
    const std::shared_ptr<stack::VideoRtpSender> video_rtp_sender_;
    const std::shared_ptr<CircuitBreaker> circuit_breaker_;
    const std::shared_ptr<NetworkMonitor> network_monitor_;
    const TubeNetworkRegistration network_registration_;

    // Every cell below is safe from any task: atomic, or behind the mutex
    // named next to it.
    std::atomic<bool> is_closing_{false};
    std::atomic<bool> close_started_{false};
    std::mutex candidates_mu_;  // the buffer below
    std::vector<std::string> buffered_incoming_ice_candidates_;
    std::atomic<std::uint64_t> local_candidate_count_{0}, first_local_candidate_ms_{0};
    std::atomic<std::uint64_t> remote_candidate_count_{0}, first_remote_candidate_ms_{0};
    std::atomic<std::uint64_t> last_activity_ms_;
    std::atomic<bool> initial_scan_started_{false};
    std::atomic<bool> keepalive_active_{false};
    mutable std::mutex tasks_mu_;  // the two stop latches
    std::shared_ptr<core::Latch> keepalive_task_, stats_task_;
    // Single flight of the network-change restart: set from its start until
    // the answer is applied, the restart fails, or its answer watch expires.
    std::atomic<bool> ice_restart_in_progress_{false};
    // Every restart offer gets the next number; the number of the one whose
    // answer is awaited (0: none) lets an answer watch judge only its own.
    std::atomic<std::uint64_t> ice_restart_generation_{0};
    std::atomic<std::uint64_t> answer_pending_generation_{0};
    // The number of the awaited network restart (0: none); with the two
    // above and the flag, changed together under answer_mu_.
    std::mutex answer_mu_;
    std::uint64_t network_answer_generation_ = 0;
    std::mutex ice_restart_mu_;  // the two below
    std::uint32_t ice_restart_attempts_ = 0;
    std::chrono::steady_clock::time_point last_ice_restart_attempt_;
    std::mutex permit_mu_;  // the permit
    std::unique_ptr<IceAgentPermit> ice_agent_permit_;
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
