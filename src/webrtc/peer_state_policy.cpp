#include "webrtc/peer_state_policy.hpp"

#include <mutex>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/sleep.hpp"
#include "core/config.hpp"
#include "core/logger.hpp"
#include "core/spawn.hpp"
#include "webrtc/ice_restart.hpp"
#include "webrtc/peer_watch_tasks.hpp"

namespace nqw::webrtc {
namespace {
constexpr const char* kPeerStatePolicyTarget = "norvel_qel_webrtc::webrtc_core";
constexpr const char* kTubeTarget = "norvel_qel_webrtc::tube";

std::mutex g_link_mu;
TubeRegistryLink g_link;

SignalMessage state_signal(const std::string& tube_id, const std::string& conversation, const std::string& state) {
    SignalMessage m;
    m.tube_id = tube_id;
    m.kind = "connection_state_changed";
    m.data = state;
    m.conversation_id = conversation;
    m.signal_id = new_uuid_v4();
    m.status = "OK";
    m.is_final = true;
    return m;
}

// The handler's own send: no log, a missing sender or closed queue ignored.
void send_state_silently(const StateSignalContext& ctx, const std::string& state) {
    if (!ctx.signal_sender) return;
    (void)ctx.signal_sender(state_signal(ctx.tube_id, ctx.conversation, state));
}

void close_through_registry(const std::shared_ptr<WebRTCPeerConnection>& peer, CloseConnectionReason reason) {
    auto link = tube_registry_link();
    if (!link.close_tube) return;
    auto task = [](TubeRegistryLink link, std::string tube_id, CloseConnectionReason reason) -> asio::awaitable<void> {
        auto op = link.close_tube(tube_id, reason);
        auto st = co_await std::move(op);
        if (!st.ok())
            NQW_WARN(kPeerStatePolicyTarget, "Error closing tube via registry (tube_id: {}, error: {})", tube_id, st.message());
    };
    core::spawn_logged(peer->executor(), core::RunsOn::NewStrand, task(std::move(link), peer->tube_id(), reason), kPeerStatePolicyTarget,
                       "Tube close via registry");
}

asio::awaitable<bool> mark_lost(const std::string& tube_id) {
    auto link = tube_registry_link();
    if (!link.mark_channels_connection_lost) co_return false;
    auto op = link.mark_channels_connection_lost(tube_id);
    co_return co_await std::move(op);
}

using core::sleep_for;

// Failed without trickle ICE (X) and Closed (Y).
asio::awaitable<void> terminal_state(PeerStateHandler h, bool failed) {
    if (failed) {
        NQW_WARN(kPeerStatePolicyTarget, "Connection failed for tube {} - closing tube (trickle_ice disabled, conversation_id: -)",
                 h.tube_id);
        send_state_silently(h.signal_context, "failed");
    } else {
        NQW_INFO(kPeerStatePolicyTarget, "Connection closed for tube {} (conversation_id: -)", h.tube_id);
    }
    h.peer->mark_closing();
    const TubeStatus target = failed ? TubeStatus::Failed : TubeStatus::Closed;
    auto rd = h.status->read();
    const TubeStatus old = co_await std::move(rd);
    if (is_terminal(old)) {
        if (failed)
            NQW_DEBUG(kPeerStatePolicyTarget, "Peer failed, but tube already terminal (tube_id: {}, status: {}, conversation_id: -)",
                      h.tube_id, tube_status_name(old));
        else
            NQW_DEBUG(kPeerStatePolicyTarget, "Peer closed, but tube already terminal (tube_id: {}, status: {}, conversation_id: -)",
                      h.tube_id, tube_status_name(old));
        auto wr = h.status->write(target);
        co_await std::move(wr);
        co_return;
    }
    if (failed)
        NQW_WARN(kPeerStatePolicyTarget, "WebRTC failed. Initiating tube close. (tube_id: {}, old_status: {}, conversation_id: -)",
                 h.tube_id, tube_status_name(old));
    else
        NQW_WARN(kPeerStatePolicyTarget, "WebRTC closed. Initiating tube close. (tube_id: {}, old_status: {}, conversation_id: -)",
                 h.tube_id, tube_status_name(old));
    auto wr = h.status->write(target);
    co_await std::move(wr);
    close_through_registry(h.peer, failed ? CloseConnectionReason::ConnectionFailed : CloseConnectionReason::Normal);
}

// Disconnected: without trickle ICE the stack may still recover or fail;
// with it, a restart once the connection stayed down for the wait.
asio::awaitable<void> disconnected_state(PeerStateHandler h, bool closing) {
    if (closing) {
        if (h.trickle_ice)
            NQW_DEBUG(kPeerStatePolicyTarget, "Connection disconnected for tube {} but already closing - skipping ICE restart "
                               "(conversation_id: {})",
                      h.tube_id, h.conversation);
        else
            NQW_DEBUG(kPeerStatePolicyTarget, "Connection disconnected for tube {} but already closing - skipping "
                               "(conversation_id: {})",
                      h.tube_id, h.conversation);
        co_return;
    }
    if (!h.trickle_ice) {
        NQW_WARN(kPeerStatePolicyTarget, "Connection disconnected for tube {} - waiting for recovery or Failed transition "
                          "(trickle_ice disabled, conversation_id: {})",
                 h.tube_id, h.conversation);
        send_state_silently(h.signal_context, "disconnected");
        co_return;
    }
    auto mark = mark_lost(h.tube_id);
    (void)co_await std::move(mark);
    NQW_INFO(kPeerStatePolicyTarget, "Connection disconnected for tube {}, considering ICE restart (trickle_ice enabled, "
                      "conversation_id: {})",
             h.tube_id, h.conversation);
    auto wait = sleep_for(config::ice_disconnected_wait());
    co_await std::move(wait);
    if (h.peer->is_closing()) {
        NQW_DEBUG(kPeerStatePolicyTarget, "Connection disconnected for tube {} - tube closed during wait - skipping ICE "
                           "restart (conversation_id: {})",
                  h.tube_id, h.conversation);
        co_return;
    }
    NetworkMonitor::trigger_ice_restart(h.peer->network_registration(), h.tube_id, "connection disconnected");
}

PeerStateHandler make_policy_handler(const std::shared_ptr<WebRTCPeerConnection>& peer,
                                     std::shared_ptr<TubeStatusCell> status) {
    PeerStateHandler h;
    h.tube_id = peer->tube_id();
    h.conversation = peer->conversation_id().value_or(peer->tube_id());
    h.signal_context = StateSignalContext{peer->tube_id(), h.conversation, peer->signal_sender(), peer->trickle_ice()};
    h.peer = peer;
    h.status = std::move(status);
    h.trickle_ice = peer->trickle_ice();
    return h;
}

// Each change runs on the peer's serial path: the stack's thread never
// waits, and changes run one after another, in the order the stack
// reported them among all its callbacks for the peer. `body`
// must not be a coroutine lambda: its captures would live in the callback,
// which the stack drops (handler replaced, peer closed) while tasks it
// spawned may not have run yet; it returns a coroutine whose state is in
// its parameters.
template <class Body>
std::function<void(stack::PeerConnectionState)> state_callback(const std::shared_ptr<WebRTCPeerConnection>& peer,
                                                               Body body) {
    // On the peer's serial path with the stack's other callbacks; weak, as
    // the stack's handler slot must not keep its own peer alive.
    std::weak_ptr<WebRTCPeerConnection> weak = peer;
    return [weak, body](stack::PeerConnectionState s) {
        auto p = weak.lock();
        if (!p) return;
        p->stack_events().post(StackEventSerial::Kind::State, [body, s] { return body(s); });
    };
}

asio::awaitable<void> run_established_handler(std::weak_ptr<WebRTCPeerConnection> weak,
                                              std::shared_ptr<TubeStatusCell> status, stack::PeerConnectionState s) {
    auto p = weak.lock();
    if (!p) co_return;
    auto op = on_connection_established(p, std::move(status), s);
    co_await std::move(op);
}

asio::awaitable<void> run_policy_handler(std::weak_ptr<WebRTCPeerConnection> weak, PeerStateHandler h,
                                         stack::PeerConnectionState s) {
    auto p = weak.lock();
    if (!p) co_return;
    h.peer = std::move(p);
    auto op = handle_peer_connection_state(std::move(h), s);
    co_await std::move(op);
}
}  // namespace

void install_tube_registry_link(TubeRegistryLink link) {
    std::lock_guard lk(g_link_mu);
    g_link = std::move(link);
}

TubeRegistryLink tube_registry_link() {
    std::lock_guard lk(g_link_mu);
    return g_link;
}

asio::awaitable<void> handle_peer_connection_state(PeerStateHandler h, stack::PeerConnectionState state) {
    using S = stack::PeerConnectionState;
    const char* name = stack::peer_connection_state_name(state);
    NQW_DEBUG(kPeerStatePolicyTarget, "Peer connection state changed for tube {}: {} (conversation_id: {})", h.tube_id, name,
              h.conversation);
    const bool closing = h.peer->is_closing();
    switch (state) {
        case S::Connected: {
            NQW_DEBUG(kPeerStatePolicyTarget, "Connection established/restored for tube {} (conversation_id: -)", h.tube_id);
            if (h.peer->claim_initial_scan()) {
                auto monitor = h.peer->network_registration().monitor;
                core::spawn_logged(h.peer->executor(), core::RunsOn::NewStrand, monitor->network_scan_task(h.tube_id),
                                   kPeerStatePolicyTarget, "Network scan");
            }
            auto op = h.status->activate_unless_ready();
            if (co_await std::move(op))
                NQW_DEBUG(kPeerStatePolicyTarget, "Tube connection state changed to Active (tube_id: {}, conversation_id: -)",
                          h.tube_id);
            send_state_silently(h.signal_context, "connected");
            co_return;
        }
        case S::Disconnected: {
            auto op = disconnected_state(h, closing);
            co_await std::move(op);
            co_return;
        }
        case S::Failed: {
            if (!h.trickle_ice) {
                auto op = terminal_state(h, /*failed=*/true);
                co_await std::move(op);
                co_return;
            }
            if (closing) {
                NQW_DEBUG(kPeerStatePolicyTarget, "Connection failed for tube {} but already closing - skipping ICE restart "
                                   "(conversation_id: {})",
                          h.tube_id, h.conversation);
                co_return;
            }
            auto mark = mark_lost(h.tube_id);
            const bool found = co_await std::move(mark);
            if (!found) {
                NQW_DEBUG(kPeerStatePolicyTarget, "Connection failed for tube {} but tube not in registry - skipping ICE restart "
                                   "(conversation_id: -)",
                          h.tube_id);
                co_return;
            }
            NQW_WARN(kPeerStatePolicyTarget, "Connection failed for tube {}, triggering immediate ICE restart (trickle_ice enabled, "
                              "conversation_id: -)",
                     h.tube_id);
            NetworkMonitor::trigger_ice_restart(h.peer->network_registration(), h.tube_id, "connection failed");
            co_return;
        }
        case S::Closed: {
            auto op = terminal_state(h, /*failed=*/false);
            co_await std::move(op);
            co_return;
        }
        default:
            NQW_DEBUG(kPeerStatePolicyTarget, "Peer connection state: {} for tube {} (conversation_id: -)", name, h.tube_id);
            co_return;
    }
}

void send_connection_state_changed(const WebRTCPeerConnection& pc, const std::string& state) {
    const std::string conv = pc.conversation_id().value_or(pc.tube_id());
    if (!pc.signal_sender()) {
        NQW_WARN(kPeerStatePolicyTarget, "Signal sender not available for connection state change (tube_id: {}, conversation_id: {})",
                 pc.tube_id(), conv);
        return;
    }
    if (!pc.signal_sender()(state_signal(pc.tube_id(), conv, state))) {
        NQW_WARN(kPeerStatePolicyTarget, "Failed to send connection state changed signal (tube_id: {}, error: {}, conversation_id: {})",
                 pc.tube_id(), "signal queue closed", conv);
        return;
    }
    NQW_DEBUG(kPeerStatePolicyTarget, "Successfully sent connection state changed signal (tube_id: {}, state: {}, conversation_id: {})",
              pc.tube_id(), state, conv);
}

std::function<void(stack::PeerConnectionState)> connection_established_callback(
    const std::shared_ptr<WebRTCPeerConnection>& peer, std::shared_ptr<TubeStatusCell> status) {
    std::weak_ptr<WebRTCPeerConnection> weak = peer;
    return state_callback(peer, [weak, status](stack::PeerConnectionState s) {
        return run_established_handler(weak, status, s);
    });
}

std::function<void(stack::PeerConnectionState)> policy_state_callback(const std::shared_ptr<WebRTCPeerConnection>& peer,
                                                                      std::shared_ptr<TubeStatusCell> status) {
    auto handler = make_policy_handler(peer, std::move(status));
    handler.peer.reset();  // the stack's handler slot must not keep its own peer alive
    std::weak_ptr<WebRTCPeerConnection> weak = peer;
    return state_callback(peer, [weak, handler](stack::PeerConnectionState s) {
        return run_policy_handler(weak, handler, s);
    });
}

void install_connection_established_handler(std::shared_ptr<WebRTCPeerConnection> peer,
                                            std::shared_ptr<TubeStatusCell> status) {
    peer->peer_connection()->on_connection_state_change(connection_established_callback(peer, std::move(status)));
}

asio::awaitable<void> on_connection_established(std::shared_ptr<WebRTCPeerConnection> peer,
                                                std::shared_ptr<TubeStatusCell> status,
                                                stack::PeerConnectionState state) {
    const auto& conv = or_dash(peer->conversation_id());
    const char* name = stack::peer_connection_state_name(state);
    NQW_DEBUG(kTubeTarget, "Connection state changed (tube_id: {}, conversation_id: {}, state: {})", peer->tube_id(),
              conv, name);
    if (state != stack::PeerConnectionState::Connected) {
        NQW_DEBUG(kTubeTarget, "Pre-connected state change: {} (tube_id: {}, conversation_id: {})", name,
                  peer->tube_id(), conv);
        co_return;
    }
    NQW_DEBUG(kTubeTarget, "Connection established (tube_id: {}, conversation_id: {})", peer->tube_id(), conv);
    auto act = status->activate_unless_ready();
    if (co_await std::move(act))
        NQW_DEBUG(kTubeTarget, "Tube connection state changed to Active (tube_id: {}, conversation_id: {})",
                  peer->tube_id(), conv);
    else
        NQW_DEBUG(kTubeTarget, "Tube already Ready, not downgrading to Active (tube_id: {}, conversation_id: {})",
                  peer->tube_id(), conv);
    auto reg = register_monitoring(peer, status);
    co_await std::move(reg);
    start_nat_timeout_prevention(peer);
    NQW_DEBUG(kPeerStatePolicyTarget, "Success reported for tube {} operation: {} (conversation_id: {})", peer->tube_id(),
              "ConnectionEstablished", conv);
    send_connection_state_changed(*peer, "connected");
}

asio::awaitable<void> register_monitoring(std::shared_ptr<WebRTCPeerConnection> peer,
                                          std::shared_ptr<TubeStatusCell> status) {
    const auto& conv = or_dash(peer->conversation_id());
    NQW_DEBUG(kPeerStatePolicyTarget, "Registering tube {} with monitoring systems (conversation_id: {})", peer->tube_id(), conv);
    if (peer->conversation_id()) {
        auto link = tube_registry_link();
        if (link.register_connection) link.register_connection(*peer->conversation_id(), peer->tube_id());
    }
    start_stats_collection(peer);
    if (peer->trickle_ice())
        NetworkMonitor::register_tube(peer->network_registration(), peer->tube_id(), network_change_restart_callback(peer));
    else
        NQW_DEBUG(kPeerStatePolicyTarget, "Skipping network change ICE restart registration for tube {} (trickle_ice disabled, "
                           "conversation_id: {})",
                  peer->tube_id(), conv);
    peer->network_registration().monitor->start_monitoring();
    peer->peer_connection()->on_connection_state_change(policy_state_callback(peer, std::move(status)));
    NQW_DEBUG(kPeerStatePolicyTarget, "Connection state monitoring setup completed for tube {} (conversation_id: {})", peer->tube_id(),
              conv);
    NQW_DEBUG(kPeerStatePolicyTarget, "Monitoring systems started for tube {} (conversation_id: {})", peer->tube_id(), conv);
    co_return;
}

void start_nat_timeout_prevention(const std::shared_ptr<WebRTCPeerConnection>& peer) {
    auto stop = std::make_shared<core::Latch>();
    // Installed before the spawn; installing stops the task installed before.
    peer->install_keepalive(stop);
    spawn_nat_timeout_prevention(peer, std::move(stop));
    NQW_DEBUG(kPeerStatePolicyTarget, "NAT timeout prevention started - integrated with existing channel ping system (tube_id: {}, "
                       "conversation_id: {})",
              peer->tube_id(), or_dash(peer->conversation_id()));
}

}  // namespace nqw::webrtc
