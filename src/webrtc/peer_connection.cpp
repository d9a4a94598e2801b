#include "webrtc/peer_connection.hpp"

#include <asio/post.hpp>

#include "core/logger.hpp"
#include "core/runtime.hpp"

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

WebRTCPeerConnection::WebRTCPeerConnection(PeerConnectionParams& p, std::shared_ptr<stack::PeerConnection> pc,
                                           std::shared_ptr<IsolatedWebRTCApi> api,
                                           std::shared_ptr<CircuitBreaker> breaker,
                                           std::shared_ptr<NetworkMonitor> monitor, TubeNetworkRegistration reg,
                                           std::chrono::milliseconds keepalive, std::unique_ptr<IceAgentPermit> permit,
                                           std::shared_ptr<stack::VideoRtpSender> video_sender)
    : tube_id(p.tube_id),
      conversation_id(p.conversation_id),
      client_version(p.client_version),
      qzv_config(p.qzv_config),
      trickle_ice(p.trickle_ice),
      signal_sender(p.signal_sender),
      keepalive_interval(keepalive),
      peer_connection(std::move(pc)),
      isolated_api(std::move(api)),
      video_track(video_sender ? isolated_api->video_track() : nullptr),
      video_rtp_sender(std::move(video_sender)),
      circuit_breaker(std::move(breaker)),
      network_monitor(std::move(monitor)),
      network_registration(std::move(reg)),
      executor(p.executor),
      last_activity_ms(monotonic_ms()),
      ice_agent_permit(std::move(permit)) {
    activity_instants[0] = activity_instants[1] = std::chrono::steady_clock::now();
}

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
    cfg.ice_candidate_pool_size = static_cast<std::uint8_t>(limits.max_interfaces_per_agent & 0xff);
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
    auto rec = std::make_shared<WebRTCPeerConnection>(p, std::move(created.value()), std::move(api), std::move(breaker),
                                                      std::move(monitor), std::move(reg), keepalive,
                                                      std::move(permit.value()), std::move(video_sender));
    rec->runtime_ref = std::move(runtime_ref);
    co_return R(std::move(rec));
}

std::shared_ptr<VideoOutput> WebRTCPeerConnection::video_output() {
    if (!video_track || !video_rtp_sender) return nullptr;
    return VideoSender::create(video_track, video_rtp_sender, executor);
}

void WebRTCPeerConnection::update_activity() {
    auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lk(activity_mu);
        activity_instants[0] = activity_instants[1] = now;
    }
    last_activity_ms.store(monotonic_ms());
    if (log::is_verbose_logging())
        NQW_DEBUG(kPeerConnectionTarget, "Activity updated - connection active (tube_id: {}, conversation_id: {})", tube_id,
                  or_dash(conversation_id));
}

void WebRTCPeerConnection::complete_ice_restart() {
    const auto& conv = or_dash(conversation_id);
    const bool network = ice_restart_in_progress.exchange(false);
    const bool answered = answer_pending_generation.exchange(0) != 0;
    if (network || answered) {
        NQW_INFO(kPeerConnectionTarget, "ICE restart completed successfully - answer received and applied (tube_id: {}, "
                          "conversation_id: {})",
                 tube_id, conv);
        if (answered) circuit_breaker->record_success();
    } else {
        NQW_DEBUG(kPeerConnectionTarget, "complete_ice_restart called but no restart was in progress (tube_id: {}, conversation_id: {})",
                  tube_id, conv);
    }
}

void WebRTCPeerConnection::send_signal(const std::string& kind, std::string data) const {
    if (!signal_sender) return;
    SignalMessage m;
    m.tube_id = tube_id;
    m.kind = kind;
    m.data = std::move(data);
    m.conversation_id = conversation_id.value_or(tube_id);
    m.signal_id = new_uuid_v4();
    m.status = "OK";
    signal_sender(std::move(m));  // a closed queue drops it
}

asio::awaitable<Status> WebRTCPeerConnection::close() {
    if (close_started.exchange(true)) co_return Status{};
    is_closing.store(true);
    const auto& conv = or_dash(conversation_id);

    keepalive_active.store(false);
    std::shared_ptr<asio::cancellation_signal> keepalive, stats;
    {
        std::lock_guard lk(tasks_mu);
        keepalive = std::move(keepalive_task);
        stats = std::move(stats_task);
    }
    if (keepalive) {
        asio::post(executor, [keepalive] { keepalive->emit(asio::cancellation_type::terminal); });
        NQW_INFO(kPeerConnectionTarget, "Keepalive task stopped and cleaned up (tube_id: {}, conversation_id: {})", tube_id, conv);
    } else {
        NQW_DEBUG(kPeerConnectionTarget, "No active keepalive task to stop (tube_id: {}, conversation_id: {})", tube_id, conv);
    }
    NQW_INFO(kPeerConnectionTarget, "NAT timeout prevention stopped (tube_id: {}, conversation_id: {})", tube_id, conv);

    if (conversation_id) {
        services().unregister_connection(*conversation_id);
        NQW_DEBUG(kPeerConnectionTarget, "Unregistered monitoring connection from metrics (tube_id: {}, conversation_id: {})",
                  tube_id, conv);
    }
    if (stats) {
        asio::post(executor, [stats] { stats->emit(asio::cancellation_type::terminal); });
        NQW_INFO(kPeerConnectionTarget, "Stats collection task stopped and cleaned up (tube_id: {}, conversation_id: {})", tube_id,
                 conv);
    }
    network_monitor->stop();
    NetworkMonitor::unregister_change_callback(network_registration, tube_id);
    network_registration.monitor->stop();
    NQW_INFO(kPeerConnectionTarget, "Monitoring systems stopped for tube {} (conversation_id: {})", tube_id, conv);

    peer_connection->clear_handlers();

    std::unique_ptr<IceAgentPermit> permit;
    {
        std::lock_guard lk(permit_mu);
        permit = std::move(ice_agent_permit);
    }
    if (permit) {
        NQW_INFO(kPeerConnectionTarget, "Explicitly dropping ICE agent guard to ensure resource cleanup (tube_id: {}, "
                          "conversation_id: {})",
                 tube_id, conv);
        permit.reset();
    }

    auto limit = peer_connection_close_timeout();
    auto op = peer_connection->close();
    bool done = co_await with_timeout(std::move(op), limit);
    if (!done) {
        NQW_WARN(kPeerConnectionTarget,
                 "Peer connection close operation timed out: the WebRTC stack did not finish closing within {} "
                 "(tube_id: {}, conversation_id: {})",
                 format_duration(peer_connection_close_timeout()), tube_id, conv);
        co_return Status(Error{"Peer connection close operation timed out for tube " + tube_id});
    }
    co_return Status{};
}

asio::awaitable<Status> peer_connection_close_task(std::shared_ptr<WebRTCPeerConnection> pc) {
    if (!pc) co_return Status{};
    auto op = pc->close();
    co_return co_await std::move(op);
}

}  // namespace nqw::webrtc
