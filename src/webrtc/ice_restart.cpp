#include "webrtc/ice_restart.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/config.hpp"
#include "core/logger.hpp"
#include "core/spawn.hpp"
#include "webrtc/peer_state_policy.hpp"
#include "webrtc/webrtc_network_monitor.hpp"
#include "webrtc/stack/factory.hpp"

namespace nqw::webrtc {
namespace {
constexpr const char* kIceRestartTarget = "norvel_qel_webrtc::webrtc_core";

bool starts_with(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

bool is_turn_server(const stack::IceServer& s) {
    for (const auto& u : s.urls)
        if (starts_with(u, "turn:") || starts_with(u, "turns:")) return true;
    return false;
}

// Standard alphabet with "=" padding, as the host decodes SDP.
std::string encode_base64(std::string_view in) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const std::uint32_t v = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8) | std::uint8_t(in[i + 2]);
        for (int s : {18, 12, 6, 0}) out += kAlphabet[(v >> s) & 63];
    }
    if (const std::size_t rest = in.size() - i; rest > 0) {
        std::uint32_t v = std::uint8_t(in[i]) << 16;
        if (rest == 2) v |= std::uint8_t(in[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// The stack's close within the peer-connection close bound; the failure text.
asio::awaitable<std::optional<std::string>> close_stack_bounded(std::shared_ptr<stack::PeerConnection> pc) {
    auto op = pc->close();
    const bool done = co_await with_timeout(std::move(op), peer_connection_close_timeout());
    if (!done)
        co_return "the WebRTC stack did not finish closing within " + format_duration(peer_connection_close_timeout());
    co_return std::nullopt;
}

// The registry's close of the tube; waiting for its reply is bounded like the
// stack's close (the close itself goes on in the registry).
asio::awaitable<Status> close_tube_bounded(std::string tube_id, CloseConnectionReason reason) {
    auto link = tube_registry_link();
    if (!link.close_tube) co_return Status(Error{"Registry actor unavailable"});
    auto op = link.close_tube(std::move(tube_id), reason);
    auto r = co_await with_timeout(std::move(op), peer_connection_close_timeout());
    if (!r)
        co_return Status(
            Error{"no reply from the registry within " + format_duration(peer_connection_close_timeout())});
    co_return std::move(*r);
}

void send_restart_offer(WebRTCPeerConnection& peer, const std::string& offer) {
    const auto& conv = or_dash(peer.conversation_id());
    if (!peer.signal_sender()) {
        NQW_WARN(kIceRestartTarget, "No signal sender available for ICE restart offer (tube_id: {}, conversation_id: {})",
                 peer.tube_id(), conv);
        return;
    }
    SignalMessage m;
    m.tube_id = peer.tube_id();
    m.kind = "ice_restart_offer";
    m.data = encode_base64(offer);
    m.conversation_id = peer.conversation_id().value_or(peer.tube_id());
    m.signal_id = new_uuid_v4();
    m.status = "ICE restart offer sent, awaiting answer";
    if (!peer.signal_sender()(std::move(m))) {
        NQW_ERROR(kIceRestartTarget, "Failed to send ICE restart offer signal (tube_id: {}, error: {}, conversation_id: {})",
                  peer.tube_id(), "channel closed", conv);
        return;
    }
    NQW_INFO(kIceRestartTarget, "Sent ICE restart offer to remote peer (tube_id: {}, sdp_length: {}, conversation_id: {})",
             peer.tube_id(), offer.size(), conv);
}

// The breaker refused: the connection cannot recover, so it and its tube go.
asio::awaitable<WebRTCError> close_after_breaker_trip(std::shared_ptr<WebRTCPeerConnection> peer,
                                                      const WebRTCError& refused) {
    const auto& conv = or_dash(peer->conversation_id());
    std::uint64_t failures = 0;
    if (const auto* f = refused.field("failure_count")) failures = std::get<std::uint64_t>(*f);
    NQW_ERROR(kIceRestartTarget, "ICE restart circuit breaker tripped after {} failures - closing connection (tube_id: {}, "
                       "breaker_type: {}, conversation_id: {})",
              failures, peer->tube_id(), "ICE restart", conv);
    peer->end_network_restart();
    peer->mark_closing();
    // The tube first: closing the stack's peer connection first would let
    // its Closed state close the tube as a normal end before this reason.
    auto tube_close = close_tube_bounded(peer->tube_id(), CloseConnectionReason::TunnelClosed);
    const auto closed = co_await std::move(tube_close);
    if (!closed.ok())
        NQW_ERROR(kIceRestartTarget, "Failed to close tube after circuit breaker trip: {} (tube_id: {}, conversation_id: {})",
                  closed.message(), peer->tube_id(), conv);
    auto stack_close = close_stack_bounded(peer->peer_connection());
    if (auto err = co_await std::move(stack_close))
        NQW_ERROR(kIceRestartTarget, "Failed to close peer connection after circuit breaker trip (tube_id: {}): {} "
                           "(conversation_id: {})",
                  peer->tube_id(), *err, conv);
    else
        NQW_INFO(kIceRestartTarget, "Peer connection closed after circuit breaker trip (tube_id: {}, conversation_id: {})",
                 peer->tube_id(), conv);
    const auto n = static_cast<std::uint32_t>(failures);
    co_return WebRTCError::ice_restart_failed(
        peer->tube_id(), "Circuit breaker tripped after " + std::to_string(n) + " failures - recovery impossible", n);
}
}  // namespace

asio::awaitable<Status> refresh_turn_credentials(std::shared_ptr<WebRTCPeerConnection> peer) {
    const auto& conv = or_dash(peer->conversation_id());
    const auto& qzv = peer->qzv_config();
    if (!qzv || qzv->empty() || starts_with(*qzv, "TEST_MODE")) {
        NQW_DEBUG(kIceRestartTarget, "No qzv_config available for credential refresh, skipping (tube_id: {}, conversation_id: {})",
                  peer->tube_id(), conv);
        co_return Status{};
    }
    auto link = tube_registry_link();
    if (!link.fetch_relay_credentials)
        co_return Status(Error{"Failed to fetch credentials from router: no router client"});
    auto op = link.fetch_relay_credentials(*qzv, peer->client_version(), kRestartCredentialLifetimeS);
    auto creds = co_await std::move(op);
    if (!creds.ok()) co_return Status(Error{"Failed to fetch credentials from router: " + creds.message()});
    if (!creds.value().username || !creds.value().password)
        co_return Status(Error{"Invalid credential format in router response"});
    const std::string& username = *creds.value().username;
    NQW_INFO(kIceRestartTarget, "Fetched fresh TURN credentials for ICE restart (tube_id: {}, username: {}, conversation_id: {})",
             peer->tube_id(), username, conv);
    if (log::is_verbose_logging())
        NQW_DEBUG(kIceRestartTarget, "ICE restart TURN credentials (tube_id: {}, username: {}, conversation_id: {})",
                  peer->tube_id(), username, conv);

    auto config = peer->peer_connection()->get_configuration();
    std::size_t changed = 0;
    for (auto& s : config.servers) {
        if (!is_turn_server(s)) continue;
        s.username = username;
        s.password = *creds.value().password;
        ++changed;
    }
    if (changed == 0) {
        NQW_DEBUG(kIceRestartTarget, "No TURN servers found in configuration (tube_id: {}, conversation_id: {})", peer->tube_id(),
                  conv);
        co_return Status{};
    }
    NQW_INFO(kIceRestartTarget, "Updated {} TURN server(s) with fresh credentials for ICE restart (tube_id: {}, conversation_id: {})",
             changed, peer->tube_id(), conv);
    if (auto st = peer->peer_connection()->set_configuration(config); !st.ok())
        co_return Status(Error{"Failed to apply updated configuration: " + st.error().to_string()});
    NQW_INFO(kIceRestartTarget, "Fresh TURN credentials applied and ready for ICE restart (tube_id: {}, conversation_id: {})",
             peer->tube_id(), conv);
    co_return Status{};
}

asio::awaitable<Result<std::string>> perform_ice_restart(std::shared_ptr<WebRTCPeerConnection> peer) {
    using R = Result<std::string>;
    const auto& conv = or_dash(peer->conversation_id());
    if (!peer->trickle_ice()) {
        NQW_WARN(kIceRestartTarget, "ICE restart blocked: trickle ICE is required but disabled (tube_id: {}, conversation_id: {})",
                 peer->tube_id(), conv);
        co_return R(Error{"ICE restart requires trickle ICE to be enabled for proper signaling"});
    }
    NQW_INFO(kIceRestartTarget, "ICE restart initiated for connection recovery (tube_id: {}, conversation_id: {})", peer->tube_id(),
             conv);
    const auto attempt = peer->record_restart_attempt();
    NQW_INFO(kIceRestartTarget, "ICE restart attempt #{} (tube_id: {}, attempt: {}, conversation_id: {})", attempt,
             peer->tube_id(), attempt, conv);
    NQW_INFO(kIceRestartTarget, "Fetching fresh TURN credentials for ICE restart (tube_id: {}, conversation_id: {})",
             peer->tube_id(), conv);
    auto refresh = refresh_turn_credentials(peer);
    const auto refreshed = co_await std::move(refresh);
    if (!refreshed.ok())
        NQW_WARN(kIceRestartTarget, "Failed to refresh TURN credentials before ICE restart: {} (tube_id: {}) - continuing with "
                          "existing credentials (conversation_id: {})",
                 refreshed.message(), peer->tube_id(), conv);

    auto create = peer->peer_connection()->create_offer(/*ice_restart=*/true);
    auto offer = co_await std::move(create);
    if (!offer.ok()) {
        const auto e = offer.error().to_string();
        NQW_WARN(kIceRestartTarget, "Failed to create ICE restart offer (tube_id: {}, error: {}, conversation_id: {})",
                 peer->tube_id(), e, conv);
        co_return R(Error{"Failed to create ICE restart offer: " + e});
    }
    std::string sdp = std::move(offer.value());
    NQW_INFO(kIceRestartTarget, "Successfully generated ICE restart offer (tube_id: {}, sdp_length: {}, conversation_id: {})",
             peer->tube_id(), sdp.size(), conv);
    if (auto parsed = stack::parse_session_description(stack::SdpType::Offer, sdp); !parsed.ok())
        co_return R(Error{"Failed to create offer session description: " + parsed.error().to_string()});
    auto set = peer->peer_connection()->set_local_description(stack::SdpType::Offer, sdp);
    auto st = co_await std::move(set);
    if (!st.ok()) {
        const auto e = st.error().to_string();
        NQW_WARN(kIceRestartTarget, "Failed to set ICE restart offer as local description (tube_id: {}, error: {}, "
                          "conversation_id: {})",
                 peer->tube_id(), e, conv);
        co_return R(Error{"Failed to set local description for ICE restart: " + e});
    }
    NQW_INFO(kIceRestartTarget, "ICE restart offer set as local description - new ICE session will begin (tube_id: {}, "
                      "conversation_id: {})",
             peer->tube_id(), conv);
    peer->update_activity();
    co_return R(std::move(sdp));
}

asio::awaitable<ProtectedRestart> restart_ice_protected(std::shared_ptr<WebRTCPeerConnection> peer, bool network_road) {
    NQW_INFO(kIceRestartTarget, "ICE restart with circuit breaker protection for tube {} (conversation_id: {})", peer->tube_id(),
             or_dash(peer->conversation_id()));
    // A produced offer is not yet a success: complete_ice_restart records it
    // when the answer is applied.
    auto op = peer->circuit_breaker()->execute(perform_ice_restart(peer), /*record_value=*/false);
    auto g = co_await std::move(op);
    ProtectedRestart out;
    using O = decltype(g.outcome);
    switch (g.outcome) {
        case O::Succeeded:
            out.offer = std::move(*g.value);
            out.generation = peer->await_restart_answer(network_road);
            NQW_INFO(kIceRestartTarget, "Protected ICE restart successful for tube {} (conversation_id: -)", peer->tube_id());
            break;
        case O::TimedOut:
            NQW_WARN(kIceRestartTarget, "Protected ICE restart timed out in circuit breaker (retryable, tube_id: {}, "
                              "conversation_id: -)",
                     peer->tube_id());
            out.error = WebRTCError::ice_restart_failed(peer->tube_id(), "ICE restart timed out (circuit breaker timeout)", 1);
            break;
        case O::Failed:
            NQW_WARN(kIceRestartTarget, "Protected ICE restart operation failed (retryable, tube_id: {}, error: {}, "
                              "conversation_id: -)",
                     peer->tube_id(), g.error);
            out.error = WebRTCError::ice_restart_failed(peer->tube_id(), "ICE restart operation failed: " + g.error, 1);
            break;
        case O::Refused: {
            const auto n = peer->circuit_breaker()->get_stats().failed_requests;
            NQW_ERROR(kIceRestartTarget, "Protected ICE restart blocked — circuit open after {} failures (tube_id: {}, "
                               "conversation_id: -)",
                      n, peer->tube_id());
            out.error = WebRTCError::circuit_breaker_open(peer->tube_id(), "ICE restart", static_cast<std::uint32_t>(n));
            break;
        }
    }
    co_return out;
}

asio::awaitable<std::optional<WebRTCError>> start_ice_restart(std::shared_ptr<WebRTCPeerConnection> peer) {
    const auto& conv = or_dash(peer->conversation_id());
    if (!peer->begin_network_restart()) {
        NQW_DEBUG(kIceRestartTarget, "ICE restart already in progress, skipping duplicate request (tube_id: {}, conversation_id: {})",
                  peer->tube_id(), conv);
        co_return std::nullopt;
    }
    auto op = restart_ice_protected(peer, /*network_road=*/true);
    auto r = co_await std::move(op);
    if (r.ok()) {
        NQW_INFO(kIceRestartTarget, "ICE restart offer generated, sending to remote peer (tube_id: {}, sdp_length: {}, "
                          "conversation_id: {})",
                 peer->tube_id(), r.offer.size(), conv);
        send_restart_offer(*peer, r.offer);
        core::spawn_logged(peer->executor(), core::RunsOn::NewStrand,
                           ice_restart_answer_timeout_task(peer->tube_id(), peer, r.generation,
                                                           config::ice_restart_answer_timeout()),
                           kIceRestartTarget,
                           "ICE restart answer watch");
        co_return std::nullopt;
    }
    if (r.error->kind() == WebRTCError::Kind::CircuitBreakerOpen) {
        auto close = close_after_breaker_trip(peer, *r.error);
        co_return co_await std::move(close);
    }
    NQW_WARN(kIceRestartTarget, "ICE restart failed (tube_id: {}, error: {}, conversation_id: {})", peer->tube_id(),
             r.error->debug_string(), conv);
    peer->end_network_restart();
    co_return r.error;
}

asio::awaitable<void> ice_restart_answer_timeout_task(std::string tube_id, std::weak_ptr<WebRTCPeerConnection> weak,
                                                      std::uint64_t generation, std::chrono::nanoseconds timeout) {
    asio::steady_timer t(co_await asio::this_coro::executor, timeout);
    co_await t.async_wait(asio::use_awaitable);
    auto peer = weak.lock();
    if (!peer) co_return;
    // Only this watch's own restart: answered, or replaced by a newer one,
    // means there is nothing to judge.
    if (!peer->expire_restart_answer(generation)) {
        NQW_DEBUG(kIceRestartTarget, "ICE restart answer watch ended - restart #{} was answered or superseded (tube_id: {}, "
                           "conversation_id: -)",
                  generation, tube_id);
        co_return;
    }
    NQW_WARN(kIceRestartTarget, "ICE restart answer timeout - no response from remote peer after {}. Closing connection. "
                      "(tube_id: {}, conversation_id: -)",
             format_duration(config::ice_restart_answer_timeout()), tube_id);
    auto pc = peer->peer_connection();
    peer.reset();
    // The tube first, so that it ends as Timeout (see close_after_breaker_trip).
    auto tube_close = close_tube_bounded(tube_id, CloseConnectionReason::Timeout);
    const auto closed = co_await std::move(tube_close);
    if (!closed.ok())
        NQW_WARN(kIceRestartTarget, "Failed to close tube after ICE restart timeout: {} (tube_id: {}, conversation_id: -)",
                 closed.message(), tube_id);
    auto stack_close = close_stack_bounded(pc);
    if (auto err = co_await std::move(stack_close))
        NQW_ERROR(kIceRestartTarget, "Failed to close peer connection after ICE restart timeout (tube_id: {}): {} "
                           "(conversation_id: -)",
                  tube_id, *err);
    else
        NQW_INFO(kIceRestartTarget, "Peer connection closed after ICE restart timeout (tube_id: {}, conversation_id: -)", tube_id);
}

namespace {
// The stack may move off a pair whose address went in the moment between
// the change and this look at it (the monitor waits a little before it
// reports); a pair it left this recently counts as the one the change hit.
constexpr auto kRecentlyLeftPair = std::chrono::seconds(5);

bool own_candidate(const std::string& type) { return type == "host" || type == "prflx"; }

// The local address of the pair the transport sends on, or of the one it
// left just now, when that is one of this host's own (host or peer-reflexive
// candidate) and no interface holds it any more; nothing otherwise, also
// when it cannot be told.
asio::awaitable<std::optional<std::string>> lost_selected_address(std::shared_ptr<stack::PeerConnection> pc) {
    auto op = pc->get_stats();
    const auto report = co_await std::move(op);
    std::vector<std::string> carried;
    if (const auto* pair = report.selected_pair(); pair && !pair->local.address.empty() && own_candidate(pair->local.candidate_type))
        carried.push_back(pair->local.address);
    const auto history = pc->selected_pair_history();
    if (!history.previous_address.empty() && own_candidate(history.previous_type) &&
        std::chrono::steady_clock::now() - history.previous_left_at < kRecentlyLeftPair)
        carried.push_back(history.previous_address);
    if (carried.empty()) co_return std::nullopt;
    std::string error;
    const auto addresses = enumerate_host_addresses(error);
    if (!addresses) co_return std::nullopt;
    for (const auto& local : carried) {
        const bool held = std::any_of(addresses->begin(), addresses->end(),
                                      [&](const auto& entry) { return entry.second == local; });
        if (!held) co_return local;
    }
    co_return std::nullopt;
}
}  // namespace

asio::awaitable<void> network_change_ice_restart(std::string tube_id, std::shared_ptr<WebRTCPeerConnection> peer,
                                                 std::optional<std::string> conversation_id) {
    const auto& conv = or_dash(conversation_id);
    NQW_INFO(kIceRestartTarget, "Network change detected, triggering ICE restart for tube {} (conversation_id: {})", tube_id,
             conv);
    // A lost connection is restarted; so is one that still reads Connected
    // while the address its selected pair runs on is gone (the stack would
    // take seconds to notice). Anything else needs no restart.
    const auto state = peer->peer_connection()->connection_state();
    if (state != stack::PeerConnectionState::Disconnected && state != stack::PeerConnectionState::Failed) {
        std::optional<std::string> lost;
        if (state == stack::PeerConnectionState::Connected) {
            auto look = lost_selected_address(peer->peer_connection());
            lost = co_await std::move(look);
        }
        if (!lost) {
            NQW_DEBUG(kIceRestartTarget, "ICE restart not needed - connection is {} (tube_id: {}, conversation_id: {})",
                      stack::peer_connection_state_name(state), tube_id, conv);
            co_return;
        }
        NQW_INFO(kIceRestartTarget, "ICE restart needed - the selected pair's local address {} is gone while the connection "
                          "is Connected (tube_id: {}, conversation_id: {})",
                 *lost, tube_id, conv);
    }
    auto op = start_ice_restart(peer);
    if (auto e = co_await std::move(op))
        NQW_WARN(kIceRestartTarget, "Failed to restart ICE due to network change (tube_id: {}, error: {}, conversation_id: {})",
                 tube_id, e->debug_string(), conv);
}

std::function<void()> network_change_restart_callback(const std::shared_ptr<WebRTCPeerConnection>& peer) {
    // Weak: the callback lives in the peer's own registration.
    std::weak_ptr<WebRTCPeerConnection> weak = peer;
    return [weak] {
        auto p = weak.lock();
        if (!p || p->is_closing()) return;
        auto ex = p->executor();
        core::spawn_logged(ex, core::RunsOn::NewStrand, network_change_ice_restart(p->tube_id(), p, p->conversation_id()),
                           kIceRestartTarget, "Network change ICE restart");
    };
}

}  // namespace nqw::webrtc
