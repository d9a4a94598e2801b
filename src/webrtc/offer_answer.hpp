#pragma once
// Local offers and answers of a tube, the signaling-state guard, and the
// data-channel message-size edit of the outgoing SDP.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/result.hpp"
#include "webrtc/stack/types.hpp"

namespace nqw::webrtc {

class WebRTCPeerConnection;

inline constexpr std::uint32_t kOwnMaxMessageSize = 262144;

// Nothing, or "Invalid signaling state transition from {} applying {}".
std::optional<std::string> check_signaling_transition(stack::SignalingState state, bool is_answer, bool is_local);

// The far end's limit read from its SDP text: 262144 when absent, empty,
// malformed, too large, or 0 (which means "no limit").
std::uint32_t parse_remote_max_message_size(const std::string& remote_sdp);
// Writes min(remote, 262144) into the local SDP text (see the .cpp).
std::string apply_max_message_size(std::string local_sdp, std::uint32_t negotiated);
// Reads the stack's remote description and edits the local text; never fails.
std::string patch_max_message_size(const WebRTCPeerConnection& pc, std::string local_sdp);

// Creates, sets and returns the local offer or answer. `pc` is the tube's
// peer-connection slot (null: "No peer connection available").
asio::awaitable<Result<std::string>> create_offer_or_answer(std::shared_ptr<WebRTCPeerConnection> pc, bool is_offer);

// An SDP text safe for logs: every a=ice-pwd value masked.
std::string redact_sdp(const std::string& sdp);

}  // namespace nqw::webrtc
