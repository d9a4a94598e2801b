#pragma once
// Checks 5 and 6 of the connectivity test: the ICE server list derived
// from the settings, and a local peer connection that gathers candidates
// through the relay host.
#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "connectivity/connectivity_inputs.hpp"
#include "core/result.hpp"

namespace nqw::connectivity {

struct TurnFlags {
    bool use_turn = true;
    bool turn_only = false;
};
TurnFlags turn_flags(const SettingsMap& settings);

// The "ice_configuration" record.
nlohmann::json ice_configuration_check(const std::string& host, const TurnFlags& flags);

struct ProbeOutcome {
    bool success = true;
    std::string message;
};
// The outcome of a probe whose gathering wait ended (completed or timed out)
// with these counts.
ProbeOutcome gathering_outcome(bool completed, bool use_turn, bool relay_credentials, std::uint64_t total,
                               std::uint64_t relay);

struct PeerProbeResult {
    nlohmann::json record;  // "webrtc_peer_connection"
    bool relay_credentials = false;
};

inline constexpr const char* kMissingCredentialsError =
    "TURN server testing requires either qzv_config with client_version or username/password parameters";

// Check 6; an error only when relay credentials are needed and none exist.
asio::awaitable<Result<PeerProbeResult>> peer_connection_probe(const ConnectivityInputs& in, const TurnFlags& flags,
                                                               const RelayCredentialsFetcher& fetch);

}  // namespace nqw::connectivity
