#pragma once
// What a tube's peer connection does on its state changes: the handler
// installed at creation makes the tube Active on the first Connected and
// starts the monitoring, then hands every later change to the state policy
// (status, "connection_state_changed" signals, ICE restart or the close of
// the tube through the registry). The tube and the registry are reached
// through the small interfaces below, so this layer needs neither.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/close_reason.hpp"
#include "core/result.hpp"
#include "core/tube_status.hpp"
#include "webrtc/peer_connection.hpp"

namespace nqw::webrtc {

// The tube's status cell, shared with the tube.
class TubeStatusCell {
public:
    virtual ~TubeStatusCell() = default;
    virtual asio::awaitable<TubeStatus> read() = 0;
    virtual asio::awaitable<void> write(TubeStatus status) = 0;
    // Under one write hold: Active unless Ready. True when it set Active.
    virtual asio::awaitable<bool> activate_unless_ready() = 0;
};

// The router's answer to a relay-credentials request: its "username" and
// "password" members when they are texts.
struct RelayCredentials {
    std::optional<std::string> username;
    std::optional<std::string> password;
};

// What the policy needs of the registry; installed by the registry.
struct TubeRegistryLink {
    // Marks every channel of the registered tube ConnectionLost; false when
    // no such tube is registered.
    std::function<asio::awaitable<bool>(std::string tube_id)> mark_channels_connection_lost;
    // Closes the whole tube through the registry.
    std::function<asio::awaitable<Status>(std::string tube_id, CloseConnectionReason reason)> close_tube;
    // Registers the conversation with the metrics collector.
    std::function<void(const std::string& conversation_id, const std::string& tube_id)> register_connection;
    // Fresh TURN credentials from the router (lifetime in seconds).
    std::function<asio::awaitable<Result<RelayCredentials>>(std::string qzv_config, std::string client_version,
                                                            std::uint64_t expire_sec)>
        fetch_relay_credentials;
};
void install_tube_registry_link(TubeRegistryLink link);
TubeRegistryLink tube_registry_link();

struct StateSignalContext {
    std::string tube_id;
    std::string conversation;  // the conversation id, else the tube id
    SignalSender signal_sender;
    bool trickle_ice = true;
};

// The record the installed policy handler owns; every call works on a copy.
struct PeerStateHandler {
    std::string tube_id;
    std::string conversation;
    StateSignalContext signal_context;
    std::shared_ptr<WebRTCPeerConnection> peer;  // is_closing, registration, initial_scan_started
    std::shared_ptr<TubeStatusCell> status;
    bool trickle_ice = true;
};

// One state change after the first Connected.
asio::awaitable<void> handle_peer_connection_state(PeerStateHandler h, stack::PeerConnectionState state);

// The "connection_state_changed" signal with its log lines.
void send_connection_state_changed(const WebRTCPeerConnection& pc, const std::string& state);

// Installs the pre-connected handler on the stack's peer connection: it
// logs every change and, on the first Connected, makes the tube Active,
// registers the monitoring and installs the policy in its place.
void install_connection_established_handler(std::shared_ptr<WebRTCPeerConnection> peer,
                                            std::shared_ptr<TubeStatusCell> status);
asio::awaitable<void> on_connection_established(std::shared_ptr<WebRTCPeerConnection> peer,
                                                std::shared_ptr<TubeStatusCell> status,
                                                stack::PeerConnectionState state);
// The callbacks the two handlers above install on the stack's peer
// connection; each change runs on the peer's serial path, which may
// outlive the callback.
std::function<void(stack::PeerConnectionState)> connection_established_callback(
    const std::shared_ptr<WebRTCPeerConnection>& peer, std::shared_ptr<TubeStatusCell> status);
std::function<void(stack::PeerConnectionState)> policy_state_callback(const std::shared_ptr<WebRTCPeerConnection>& peer,
                                                                      std::shared_ptr<TubeStatusCell> status);
// Metrics, statistics polling, network monitor and the policy handler.
asio::awaitable<void> register_monitoring(std::shared_ptr<WebRTCPeerConnection> peer,
                                          std::shared_ptr<TubeStatusCell> status);
void start_nat_timeout_prevention(const std::shared_ptr<WebRTCPeerConnection>& peer);

}  // namespace nqw::webrtc
