#pragma once
// The two watch tasks a connected peer connection runs: statistics polling
// and NAT timeout prevention. Both hold the peer weakly and end at their
// next tick once it is closing, gone or (NAT) replaced.
#include <memory>

#include <asio/cancellation_signal.hpp>

#include "webrtc/peer_connection.hpp"

namespace nqw::webrtc {

inline constexpr std::chrono::seconds kStatsPollInterval{5};

// Spawns the statistics task and installs its handle on the peer (an
// earlier task is left to end on its own).
void start_stats_collection(const std::shared_ptr<WebRTCPeerConnection>& peer);
// Spawns the NAT timeout prevention task; `generation` is the handle
// installed as the peer's keepalive: the task ends once another replaces it.
void spawn_nat_timeout_prevention(const std::shared_ptr<WebRTCPeerConnection>& peer,
                                  std::shared_ptr<asio::cancellation_signal> generation);

}  // namespace nqw::webrtc
