#pragma once
// The one-shot diagnostics started while the far end's candidates arrive:
// a warning when too few came within 15 s of the first, and a look at the
// stack's report shortly after each candidate (trickle ICE) and after a
// flush of buffered ones. They only read and log.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "webrtc/stack/peer_connection.hpp"
#include "webrtc/stack/stats.hpp"

namespace nqw::webrtc {

class WebRTCPeerConnection;

inline constexpr std::chrono::seconds kLowCandidateCheckDelay{15};
inline constexpr std::chrono::milliseconds kCandidateReportDelay{100};
inline constexpr std::uint64_t kEnoughRemoteCandidates = 3;

// After `delay`, warns when the peer has handled fewer than three remote
// candidates. Nothing when the peer is gone by then.
asio::awaitable<void> low_candidate_count_check(std::string tube_id, std::weak_ptr<WebRTCPeerConnection> peer,
                                                std::chrono::steady_clock::duration delay = kLowCandidateCheckDelay);
// After 100 ms, logs how many candidate pairs and data channels the stack
// reports, with the ICE and peer-connection states.
asio::awaitable<void> connectivity_debug_task(std::shared_ptr<stack::PeerConnection> pc, std::string tube_id);
// After 100 ms, takes a report and logs that the flushed candidates were checked.
asio::awaitable<void> post_flush_connectivity_check(std::shared_ptr<stack::PeerConnection> pc, std::string tube_id,
                                                    std::string conversation, std::size_t flushed);

// The lines of connectivity_debug_task for one report and the two states.
void log_connectivity_snapshot(const std::string& tube_id, const stack::RTCStatsReport& report,
                               stack::IceConnectionState ice, stack::PeerConnectionState peer);

// "Waiting", "InProgress", "Failed", "Succeeded"; "Unspecified" for any
// other state text of the stack ("frozen" included).
const char* candidate_pair_state_name(const std::string& w3c_state) noexcept;

// `"text"` with quotes and backslashes escaped.
std::string quoted(const std::string& text);

}  // namespace nqw::webrtc
