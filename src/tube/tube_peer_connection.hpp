#pragma once
// The peer connection of a new tube: created with the tube's callbacks
// (local candidates, peer-connection state, ICE state, data channels), the
// remote offer of client mode, and the callback tokens a reuse is checked
// against.
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "channel/redaction.hpp"
#include "core/result.hpp"
#include "webrtc/stack/types.hpp"
#include "webrtc/webrtc_services.hpp"

namespace nqw::tube {

class Tube;

struct PeerConnectionRequest {
    webrtc::stack::RtcConfiguration configuration;
    bool trickle_ice = true;
    bool turn_only = false;
    webrtc::SignalSender signal_sender;
    std::string qzv_config;  // empty when the host gave none
    std::string client_version;
    std::string callback_token;
    channel::SettingsMap protocol_settings;
    bool video = false;  // the peer connection gets a video track
};

// Leaves the tube Connecting with its peer connection and callbacks; the
// error is WebRTCPeerConnection's text unchanged.
asio::awaitable<Status> create_peer_connection(std::shared_ptr<Tube> tube, PeerConnectionRequest request);

// Applies the far end's SDP text.
asio::awaitable<Status> set_remote_description(std::shared_ptr<Tube> tube, std::string sdp, bool is_answer);

// A host-requested ICE restart behind the peer connection's breaker: the
// restart offer SDP, or the error reduced to one text.
asio::awaitable<Result<std::string>> restart_ice(std::shared_ptr<Tube> tube);

// Tokens of the registered channels that carry one, in map order.
std::vector<std::string> collect_callback_tokens(Tube& tube);

}  // namespace nqw::tube
