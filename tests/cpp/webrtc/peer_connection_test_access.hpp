#pragma once
// The one door tests have into a peer connection's private state, for what
// no public operation shows.
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "webrtc/peer_connection.hpp"

namespace nqw::webrtc {

struct PeerConnectionTestAccess {
    // Remote candidates held until the far end's description is set.
    static std::size_t buffered_candidate_count(WebRTCPeerConnection& pc) {
        std::lock_guard lk(pc.candidates_mu_);
        return pc.buffered_incoming_ice_candidates_.size();
    }
    // Candidates gathered here, and the far end's added to the stack.
    static std::uint64_t local_candidate_count(const WebRTCPeerConnection& pc) { return pc.local_candidate_count_.load(); }
    static std::uint64_t remote_candidate_count(const WebRTCPeerConnection& pc) {
        return pc.remote_candidate_count_.load();
    }
    // Whether the network-change restart's single flight is taken.
    static bool ice_restart_in_progress(const WebRTCPeerConnection& pc) { return pc.ice_restart_in_progress_.load(); }
    static bool initial_scan_started(const WebRTCPeerConnection& pc) { return pc.initial_scan_started_.load(); }
    static bool keepalive_active(const WebRTCPeerConnection& pc) { return pc.keepalive_active_.load(); }
    // Puts the last activity at a chosen monotonic instant, for inactivity
    // checks that must not depend on how long a test ran.
    static void set_last_activity_ms(WebRTCPeerConnection& pc, std::uint64_t ms) { pc.last_activity_ms_.store(ms); }
};

}  // namespace nqw::webrtc
