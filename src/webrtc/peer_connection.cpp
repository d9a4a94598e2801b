#include "webrtc/peer_connection.hpp"

#include <utility>

#include "core/logger.hpp"
#include "core/runtime.hpp"
#include "core/asio_frame_warning.hpp"

NQW_ASIO_FRAME_WARNING_OFF

namespace nqw::webrtc {
namespace {
constexpr const char* kPeerConnectionTarget = "norvel_qel_webrtc::webrtc_core";
}

const char* signaling_state_name(stack::SignalingState s) noexcept {
    switch (s) {
        case stack::SignalingState::Stable: return "Stable";
        case stack::SignalingState::HaveLocalOffer: return "HaveLocalOffer";
        case stack::SignalingState::HaveRemoteOffer: return "HaveRemoteOffer";
        case stack::SignalingState::HaveLocalPrAnswer: return "HaveLocalPranswer";
        case stack::SignalingState::HaveRemotePrAnswer: return "HaveRemotePranswer";
        case stack::SignalingState::Closed: return "Closed";
    }
    return "Unspecified";
}

WebRTCPeerConnection::WebRTCPeerConnection(Token, const PeerConnectionParams& p, Parts parts)
    : runtime_ref_(std::move(parts.runtime_ref)),
      tube_id_(p.tube_id),
      conversation_id_(p.conversation_id),
      client_version_(p.client_version),
      qzv_config_(p.qzv_config),
      trickle_ice_(p.trickle_ice),
      signal_sender_(p.signal_sender),
      keepalive_interval_(parts.keepalive_interval),
      executor_(p.executor),
      stack_events_(p.executor, p.tube_id),
      peer_connection_(std::move(parts.peer_connection)),
      isolated_api_(std::move(parts.isolated_api)),
      video_track_(parts.video_rtp_sender ? isolated_api_->video_track() : nullptr),
      video_rtp_sender_(std::move(parts.video_rtp_sender)),
      circuit_breaker_(std::move(parts.circuit_breaker)),
      network_monitor_(std::move(parts.network_monitor)),
      network_registration_(std::move(parts.network_registration)),
      last_activity_ms_(monotonic_ms()),
      ice_agent_permit_(std::move(parts.ice_agent_permit)) {}

asio::awaitable<Result<std::shared_ptr<WebRTCPeerConnection>>> WebRTCPeerConnection::create(PeerConnectionParams p) {
    using R = Result<std::shared_ptr<WebRTCPeerConnection>>;
    const auto& conv = or_dash(p.conversation_id);
    NQW_DEBUG(kPeerConnectionTarget, "Creating isolated WebRTC connection for tube {} (conversation_id: {})", p.tube_id, conv);
    std::shared_ptr<void> runtime_ref;
    if (!p.executor) {
        auto rt = core::get_runtime();
        p.executor = rt->executor();
        runtime_ref = rt;
    }

    std::shared_ptr<IsolatedWebRTCApi> api;
    if (p.video) {
        auto v = IsolatedWebRTCApi::create_with_video(p.tube_id, p.conversation_id, p.factory_options);
        if (!v.ok()) co_return R(v.error());
        api = v.value();
    } else {
        api = IsolatedWebRTCApi::create(p.tube_id, p.conversation_id, p.factory_options);
    }

    auto breaker = std::make_shared<CircuitBreaker>(p.tube_id);

    NetworkMonitorConfig mc;
    mc.connectivity_endpoints = connectivity_check_endpoints();
    auto monitor = std::make_shared<NetworkMonitor>(std::move(mc), p.conversation_id, p.executor);
    auto reg = NetworkMonitor::register_change_callback(monitor);

    auto permit = services().acquire_ice_agent_permit();
    if (!permit.ok()) {
        auto limits = services().read_resource_limits();
        NQW_WARN(kPeerConnectionTarget, "ICE agent resource exhausted: {} limit ({}) exceeded (tube_id: {}, conversation_id: {})",
                 "ice_agents", limits.max_concurrent_ice_agents, p.tube_id, conv);
        co_return R(permit.error());
    }

    stack::RtcConfiguration cfg = p.configuration.value_or(stack::RtcConfiguration{});
    auto limits = services().read_resource_limits();
    cfg.ice_transport_policy = p.turn_only ? stack::IceTransportPolicy::Relay : stack::IceTransportPolicy::All;
    // Gathered once, when the description is set: a pool makes the stack
    // pre-gather that many whole sessions (a TURN allocation each) that a
    // tube never uses. The interfaces limit stays a setting of its own.
    cfg.ice_candidate_pool_size = 0;
    auto keepalive = limits.nat_keepalive_interval;

    auto op = api->create_peer_connection(std::move(cfg));
    auto created = co_await std::move(op);
    if (!created.ok())
        co_return R(Error{"Failed to create isolated peer connection for tube " + p.tube_id + ": " +
                          created.error().to_string()});

    std::shared_ptr<stack::VideoRtpSender> video_sender;
    if (api->video_track()) {
        auto added = created.value()->add_video_track(api->video_track());
        if (!added.ok())
            co_return R(Error{"add_track failed for tube " + p.tube_id + ": " + added.error().to_string()});
        video_sender = std::move(added.value());
        NQW_DEBUG(kPeerConnectionTarget, "Video track registered with peer connection (tube_id: {}, conversation_id: {})", p.tube_id,
                  conv);
    }

    NQW_DEBUG(kPeerConnectionTarget, "Successfully created WebRTC peer connection with resource management (tube_id: {}, "
                       "conversation_id: {})",
              p.tube_id, conv);
    Parts parts;
    parts.peer_connection = std::move(created.value());
    parts.isolated_api = std::move(api);
    parts.video_rtp_sender = std::move(video_sender);
    parts.circuit_breaker = std::move(breaker);
    parts.network_monitor = std::move(monitor);
    parts.network_registration = std::move(reg);
    parts.keepalive_interval = keepalive;
    parts.ice_agent_permit = std::move(permit.value());
    parts.runtime_ref = std::move(runtime_ref);
    co_return R(std::make_shared<WebRTCPeerConnection>(Token{}, p, std::move(parts)));
}

std::shared_ptr<VideoOutput> WebRTCPeerConnection::video_output() {
    if (!video_track_ || !video_rtp_sender_) return nullptr;
    return VideoSender::create(video_track_, video_rtp_sender_, executor_);
}

void WebRTCPeerConnection::update_activity() {
    last_activity_ms_.store(monotonic_ms());
    if (log::is_verbose_logging())
        NQW_DEBUG(kPeerConnectionTarget, "Activity updated - connection active (tube_id: {}, conversation_id: {})", tube_id_,
                  or_dash(conversation_id_));
}

bool WebRTCPeerConnection::claim_initial_scan() noexcept {
    bool expected = false;
    return initial_scan_started_.compare_exchange_strong(expected, true);
}

void WebRTCPeerConnection::install_keepalive(std::shared_ptr<core::Latch> stop) {
    keepalive_active_.store(true);
    std::shared_ptr<core::Latch> previous;
    {
        std::lock_guard lk(tasks_mu_);
        previous = std::exchange(keepalive_task_, std::move(stop));
    }
    if (previous) previous->set();
}

bool WebRTCPeerConnection::is_current_keepalive(const std::shared_ptr<core::Latch>& stop) const {
    if (!keepalive_active_.load()) return false;
    std::lock_guard lk(tasks_mu_);
    return keepalive_task_ == stop;
}

void WebRTCPeerConnection::install_stats_task(std::shared_ptr<core::Latch> stop) {
    std::lock_guard lk(tasks_mu_);
    stats_task_ = std::move(stop);
}

bool WebRTCPeerConnection::begin_network_restart() noexcept { return !ice_restart_in_progress_.exchange(true); }

void WebRTCPeerConnection::end_network_restart() noexcept { ice_restart_in_progress_.store(false); }

std::uint32_t WebRTCPeerConnection::record_restart_attempt() {
    std::lock_guard lk(ice_restart_mu_);
    last_ice_restart_attempt_ = std::chrono::steady_clock::now();
    return ++ice_restart_attempts_;
}

std::uint64_t WebRTCPeerConnection::await_restart_answer(bool network_road) {
    std::uint64_t generation = 0;
    bool superseded = false;
    {
        std::lock_guard lk(answer_mu_);
        generation = ice_restart_generation_.fetch_add(1) + 1;
        answer_pending_generation_.store(generation);
        if (network_road) {
            network_answer_generation_ = generation;
        } else if (network_answer_generation_ != 0) {
            network_answer_generation_ = 0;
            ice_restart_in_progress_.store(false);
            superseded = true;
        }
    }
    if (superseded)
        NQW_DEBUG(kPeerConnectionTarget, "ICE restart #{} superseded an unanswered network-change restart, which ends here "
                           "(tube_id: {}, conversation_id: {})",
                  generation, tube_id_, or_dash(conversation_id_));
    return generation;
}

bool WebRTCPeerConnection::expire_restart_answer(std::uint64_t generation) noexcept {
    std::lock_guard lk(answer_mu_);
    std::uint64_t expected = generation;
    if (!answer_pending_generation_.compare_exchange_strong(expected, 0)) return false;
    network_answer_generation_ = 0;
    ice_restart_in_progress_.store(false);
    return true;
}

void WebRTCPeerConnection::complete_ice_restart() {
    const auto& conv = or_dash(conversation_id_);
    bool network = false, answered = false;
    {
        std::lock_guard lk(answer_mu_);
        network = ice_restart_in_progress_.exchange(false);
        answered = answer_pending_generation_.exchange(0) != 0;
        network_answer_generation_ = 0;
    }
    if (network || answered) {
        NQW_INFO(kPeerConnectionTarget, "ICE restart completed successfully - answer received and applied (tube_id: {}, "
                          "conversation_id: {})",
                 tube_id_, conv);
        if (answered) circuit_breaker_->record_success();
    } else {
        NQW_DEBUG(kPeerConnectionTarget, "complete_ice_restart called but no restart was in progress (tube_id: {}, conversation_id: {})",
                  tube_id_, conv);
    }
}

void WebRTCPeerConnection::send_signal(const std::string& kind, std::string data) const {
    if (!signal_sender_) return;
    SignalMessage m;
    m.tube_id = tube_id_;
    m.kind = kind;
    m.data = std::move(data);
    m.conversation_id = conversation_id_.value_or(tube_id_);
    m.signal_id = new_uuid_v4();
    m.status = "OK";
    signal_sender_(std::move(m));  // a closed queue drops it
}

asio::awaitable<Status> WebRTCPeerConnection::close() {
    if (close_started_.exchange(true)) co_return Status{};
    is_closing_.store(true);
    // A closed connection awaits no answer: a restart still awaited ends
    // here, so its watch neither closes the tube again nor leaves the
    // single flight set.
    {
        std::lock_guard lk(answer_mu_);
        answer_pending_generation_.store(0);
        network_answer_generation_ = 0;
        ice_restart_in_progress_.store(false);
    }
    const auto& conv = or_dash(conversation_id_);

    keepalive_active_.store(false);
    std::shared_ptr<core::Latch> keepalive, stats;
    {
        std::lock_guard lk(tasks_mu_);
        keepalive = std::move(keepalive_task_);
        stats = std::move(stats_task_);
    }
    if (keepalive) {
        keepalive->set();  // wakes the task where it sleeps; it ends there
        NQW_INFO(kPeerConnectionTarget, "Keepalive task stopped and cleaned up (tube_id: {}, conversation_id: {})", tube_id_, conv);
    } else {
        NQW_DEBUG(kPeerConnectionTarget, "No active keepalive task to stop (tube_id: {}, conversation_id: {})", tube_id_, conv);
    }
    NQW_INFO(kPeerConnectionTarget, "NAT timeout prevention stopped (tube_id: {}, conversation_id: {})", tube_id_, conv);

    // Logged only when a metrics collector took the unregistration.
    if (conversation_id_) {
        auto unregister = services().unregister_connection;
        if (unregister) {
            unregister(*conversation_id_);
            NQW_DEBUG(kPeerConnectionTarget, "Unregistered monitoring connection from metrics (tube_id: {}, conversation_id: {})",
                      tube_id_, conv);
        }
    }
    if (stats) {
        stats->set();
        NQW_INFO(kPeerConnectionTarget, "Stats collection task stopped and cleaned up (tube_id: {}, conversation_id: {})", tube_id_,
                 conv);
    }
    network_monitor_->stop();
    NetworkMonitor::unregister_change_callback(network_registration_, tube_id_);
    network_registration_.monitor->stop();
    NQW_INFO(kPeerConnectionTarget, "Monitoring systems stopped for tube {} (conversation_id: {})", tube_id_, conv);

    peer_connection_->clear_handlers();
    // Nothing the stack raised may run once the connection is gone.
    auto events = stack_events_.close(std::chrono::seconds(2));
    co_await std::move(events);

    std::unique_ptr<IceAgentPermit> permit;
    {
        std::lock_guard lk(permit_mu_);
        permit = std::move(ice_agent_permit_);
    }
    if (permit) {
        NQW_INFO(kPeerConnectionTarget, "Explicitly dropping ICE agent guard to ensure resource cleanup (tube_id: {}, "
                          "conversation_id: {})",
                 tube_id_, conv);
        permit.reset();
    }

    auto limit = peer_connection_close_timeout();
    auto op = peer_connection_->close();
    bool done = co_await with_timeout(std::move(op), limit);
    if (!done) {
        NQW_WARN(kPeerConnectionTarget,
                 "Peer connection close operation timed out: the WebRTC stack did not finish closing within {} "
                 "(tube_id: {}, conversation_id: {})",
                 format_duration(peer_connection_close_timeout()), tube_id_, conv);
        co_return Status(Error{"Peer connection close operation timed out for tube " + tube_id_});
    }
    co_return Status{};
}

asio::awaitable<Status> peer_connection_close_task(std::shared_ptr<WebRTCPeerConnection> pc) {
    if (!pc) co_return Status{};
    auto op = pc->close();
    co_return co_await std::move(op);
}

}  // namespace nqw::webrtc

NQW_ASIO_FRAME_WARNING_RESTORE
