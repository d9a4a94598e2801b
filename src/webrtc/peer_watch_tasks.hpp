#pragma once
// The two watch tasks a connected peer connection runs: statistics polling
// and NAT timeout prevention. Both hold the peer weakly, sleep on a stop
// latch the peer holds (its close sets it, so they end at once), and end at
// their next tick once the peer is closing, gone or (NAT) replaced.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>


#include "core/latch.hpp"
#include "webrtc/connection_stats_sample.hpp"
#include "webrtc/peer_connection.hpp"

namespace nqw::webrtc {

inline constexpr std::chrono::seconds kStatsPollInterval{5};

// What one statistics task keeps between its ticks.
struct StatsCollectionState {
    std::uint64_t last_bytes_sent = 0;
    std::uint64_t last_bytes_received = 0;
    std::chrono::steady_clock::time_point last_sample = std::chrono::steady_clock::now();
};
struct StatsTick {
    int ipv6_score = 0;
    NominatedPairSample pair;
    std::uint64_t bitrate_bps = 0;
};
// The counters and bitrate of a report sampled at `sample`, kept in `state`
// for the next tick.
StatsTick fold_stats_sample(StatsCollectionState& state, const stack::RTCStatsReport& report,
                            std::chrono::steady_clock::time_point sample);
// One tick of the statistics task: the IPv6 probe, the report, the byte
// counters and bitrate (stored in `state`), and the verbose lines.
asio::awaitable<StatsTick> stats_collection_tick(std::shared_ptr<StatsCollectionState> state,
                                                 std::shared_ptr<stack::PeerConnection> pc, std::string tube_id,
                                                 std::string conversation,
                                                 std::optional<std::string> conversation_id);

// The next tick of a period started at `start`: ticks missed while late are
// skipped, not made up.
std::chrono::steady_clock::time_point next_periodic_tick(std::chrono::steady_clock::time_point start,
                                                         std::chrono::steady_clock::duration period,
                                                         std::chrono::steady_clock::time_point now);

// Spawns the statistics task and installs its handle on the peer (an
// earlier task is left to end on its own).
void start_stats_collection(const std::shared_ptr<WebRTCPeerConnection>& peer);
// Spawns the NAT timeout prevention task; `stop` is the latch installed as
// the peer's keepalive: the task ends once it is set or another replaces it.
void spawn_nat_timeout_prevention(const std::shared_ptr<WebRTCPeerConnection>& peer,
                                  std::shared_ptr<core::Latch> stop);

}  // namespace nqw::webrtc
