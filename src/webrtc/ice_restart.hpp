#pragma once
// ICE restarts of a tube's peer connection. Every restart runs behind the
// tube's circuit breaker and counts as its success only once the far end's
// answer is applied. Two roads: the host asks and carries the offer itself
// (restart_ice_protected), or a lost connection or a network change starts
// one on its own (network_change_ice_restart): the offer goes to the host as
// an "ice_restart_offer" signal and an answer watch closes the tube when no
// answer comes in time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/result.hpp"
#include "webrtc/peer_connection.hpp"
#include "webrtc/webrtc_errors.hpp"

namespace nqw::webrtc {

// The router lifetime asked for with fresh TURN credentials.
inline constexpr std::uint64_t kRestartCredentialLifetimeS = 3600;

// The restart itself: trickle-ICE check, fresh TURN credentials (a failure
// there only logs), a restart offer set as local description. The offer SDP
// or an error text; nothing is closed or signalled here.
asio::awaitable<Result<std::string>> perform_ice_restart(std::shared_ptr<WebRTCPeerConnection> peer);
// Fresh router credentials written into every TURN server of the live
// configuration; skipped for test configurations and tubes without one.
asio::awaitable<Status> refresh_turn_credentials(std::shared_ptr<WebRTCPeerConnection> peer);

// Outcome of a breaker-guarded restart: the offer and its restart number,
// or the error (IceRestartFailed, or CircuitBreakerOpen when refused).
struct ProtectedRestart {
    std::string offer;
    std::uint64_t generation = 0;
    std::optional<WebRTCError> error;
    bool ok() const noexcept { return !error; }
};
// `network_road`: the single-flight network-change restart calls it; the
// host's restart (the default) ends a network restart it supersedes.
asio::awaitable<ProtectedRestart> restart_ice_protected(std::shared_ptr<WebRTCPeerConnection> peer,
                                                        bool network_road = false);

// The single-flight restart of the network-change road: nothing (success,
// also for a skipped duplicate) or the error.
asio::awaitable<std::optional<WebRTCError>> start_ice_restart(std::shared_ptr<WebRTCPeerConnection> peer);

// The task a restart request starts; it skips a connection that is not
// lost (connected again, or a restart already re-establishing it), unless
// it reads Connected on a pair whose local address has gone, or has just
// left such a pair.
asio::awaitable<void> network_change_ice_restart(std::string tube_id, std::shared_ptr<WebRTCPeerConnection> peer,
                                                 std::optional<std::string> conversation_id);

// Waits `timeout` (the answer time-out read when the watch starts); when
// restart `generation` is still unanswered it closes the stack's peer
// connection and the tube (Timeout), each close bounded by the
// peer-connection close time-out.
asio::awaitable<void> ice_restart_answer_timeout_task(std::string tube_id, std::weak_ptr<WebRTCPeerConnection> peer,
                                                      std::uint64_t generation, std::chrono::nanoseconds timeout);

// The per-tube callback registered with the network monitor: starts
// network_change_ice_restart on the peer's executor and returns at once;
// does nothing once the peer is closing or gone.
std::function<void()> network_change_restart_callback(const std::shared_ptr<WebRTCPeerConnection>& peer);

}  // namespace nqw::webrtc
