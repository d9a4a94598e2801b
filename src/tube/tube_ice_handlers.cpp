// The tube's watch on its peer connection's ICE connection and gathering
// states: logs, a signal to the host when ICE is lost, gathering times for
// the metrics.
#include <chrono>

#include "core/clock.hpp"
#include "core/logger.hpp"
#include "tube/tube.hpp"
#include "tube/tube_services.hpp"
#include "webrtc/peer_state_policy.hpp"

namespace nqw::tube {

namespace {
using webrtc::stack::IceConnectionState;
using webrtc::stack::IceGatheringState;

void log_candidate_types(const IceStateCaptures& c, const std::string& conv) {
    auto local = c.stack_pc->local_description();
    auto remote = c.stack_pc->remote_description();
    if (!local || !remote) {
        NQW_DEBUG(kTubeTarget, "ICE connection established but SDP descriptions not available (tube_id: {}, conversation_id: {})",
                  c.tube_id, conv);
        return;
    }
    NQW_DEBUG(kTubeTarget, "ICE connection established (tube_id: {}, conversation_id: {})", c.tube_id, conv);
    auto local_types = extract_candidate_lines(local->sdp);
    auto remote_types = extract_candidate_lines(remote->sdp);
    if (local_types.empty() || remote_types.empty()) {
        NQW_DEBUG(kTubeTarget, "ICE connection established but could not parse candidate types (tube_id: {}, conversation_id: {})",
                  c.tube_id, conv);
        return;
    }
    const std::string& lt = local_types.front();
    const std::string& rt = remote_types.front();
    const bool turn = lt == "relay" || rt == "relay";
    NQW_DEBUG(kTubeTarget, "ICE candidates: local_type={} remote_type={} {} (tube_id: {}, conversation_id: {}, local_type: {}, remote_type: {}, using_turn: {})",
              lt, rt, turn ? "(using TURN)" : "(no TURN)", c.tube_id, conv, lt, rt, turn);
    NQW_INFO(kTubeTarget, "Connection type: local={} remote={}{} (tube_id: {}, conversation_id: {})", lt, rt,
             turn ? " (TURN relay in use)" : "", c.tube_id, conv);
}
}  // namespace

asio::awaitable<void> ice_connection_state_handler(IceStateCaptures c, IceConnectionState state) {
    const std::string conv = webrtc::or_dash(c.conversation_id);
    NQW_DEBUG(kTubeTarget, "ICE connection state changed (tube_id: {}, conversation_id: {}, state: {})", c.tube_id, conv,
              webrtc::stack::ice_connection_state_name(state));
    switch (state) {
        case IceConnectionState::Connected:
            NQW_DEBUG(kTubeTarget, "ICE connection established (tube_id: {}, conversation_id: {})", c.tube_id, conv);
            if (log::is_verbose_logging() && c.stack_pc) log_candidate_types(c, conv);
            break;
        case IceConnectionState::Disconnected:
            NQW_INFO(kTubeTarget, "ICE connection disconnected (tube_id: {}, conversation_id: {})", c.tube_id, conv);
            if (c.peer_connection) webrtc::send_connection_state_changed(*c.peer_connection, "disconnected");
            break;
        case IceConnectionState::Failed:
            NQW_WARN(kTubeTarget, "ICE connection failed (tube_id: {}, conversation_id: {})", c.tube_id, conv);
            if (c.peer_connection) webrtc::send_connection_state_changed(*c.peer_connection, "failed");
            break;
        default:
            break;
    }
    co_return;
}

asio::awaitable<void> tube_ice_gathering_state_handler(std::string tube_id, std::optional<std::string> conversation_id,
                                                       IceGatheringState state) {
    const std::string& conv = webrtc::or_dash(conversation_id);
    NQW_DEBUG(kTubeTarget, "ICE gathering state changed (tube_id: {}, conversation_id: {}, state: {})", tube_id, conv,
              webrtc::stack::ice_gathering_state_name(state));
    const double now = core::unix_ms_now();
    if (state == IceGatheringState::Gathering) {
        NQW_DEBUG(kTubeTarget, "ICE gathering started (tube_id: {}, conversation_id: {})", tube_id, conv);
        if (conversation_id) tube_services().record_ice_gathering_start(*conversation_id, now);
    } else if (state == IceGatheringState::Complete) {
        NQW_DEBUG(kTubeTarget, "ICE gathering complete (tube_id: {}, conversation_id: {})", tube_id, conv);
        if (conversation_id) tube_services().record_ice_gathering_complete(*conversation_id, now);
    }
    co_return;
}

IceStateCallbacks ice_state_callbacks(const std::shared_ptr<Tube>& tube, const PeerConnectionPtr& pc) {
    // The peer connection's serial path, shared with its other callbacks,
    // so the host gets "disconnected" and "failed" in the stack's order.
    // The peer connection holds these handlers: they keep it only weakly.
    std::weak_ptr<webrtc::stack::PeerConnection> weak_stack = pc->peer_connection();
    std::weak_ptr<webrtc::WebRTCPeerConnection> weak_pc = pc;
    IceStateCallbacks callbacks;
    callbacks.connection = [id = tube->id, conv = tube->conversation_id, weak_stack, weak_pc](IceConnectionState s) {
        auto p = weak_pc.lock();
        if (!p) return;
        p->stack_events().post(webrtc::StackEventSerial::Kind::State, [id, conv, weak_stack, weak_pc, s] {
            return ice_connection_state_handler(IceStateCaptures{id, conv, weak_stack.lock(), weak_pc.lock()}, s);
        });
    };
    callbacks.gathering = [id = tube->id, conv = tube->conversation_id, weak_pc](IceGatheringState s) {
        auto p = weak_pc.lock();
        if (!p) return;
        p->stack_events().post(webrtc::StackEventSerial::Kind::State,
                               [id, conv, s] { return tube_ice_gathering_state_handler(id, conv, s); });
    };
    return callbacks;
}

void install_ice_state_handlers(const std::shared_ptr<Tube>& tube, const PeerConnectionPtr& pc) {
    if (!pc || !pc->peer_connection()) return;
    auto callbacks = ice_state_callbacks(tube, pc);
    pc->peer_connection()->on_ice_connection_state_change(std::move(callbacks.connection));
    pc->peer_connection()->on_ice_gathering_state_change(std::move(callbacks.gathering));
}

}  // namespace nqw::tube
