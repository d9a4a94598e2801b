#pragma once
// The ICE servers of a new tube and its peer-connection configuration: STUN
// on the relay host, at most one TURN server (explicit settings, the
// process-wide credential pool or fresh router credentials) and the extra
// servers named by the environment. Nothing here fails; every problem is
// logged and the list lacks the entry.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/resource_manager.hpp"
#include "webrtc/stack/types.hpp"

namespace nqw::router {

inline constexpr unsigned kStunPort = 3478;
inline constexpr std::uint64_t kRelayCredentialLifetimeSecs = 3600;

// Receives each router credential fetch: conversation id, milliseconds, success.
using TurnAllocationRecorder = std::function<void(const std::string&, double, bool)>;

// Installs the recorder of TURN allocations (the metrics collector's); none records nothing.
void set_turn_allocation_recorder(TurnAllocationRecorder recorder);

struct IceServerSources {
    core::ResourceManager* resources = nullptr;  // null: the process-wide one
};

// `settings` is the request's settings object (`turn_only`, `use_turn`,
// `turn_url`, `turn_username`, `turn_password`, each only with its JSON type).
asio::awaitable<std::vector<webrtc::stack::IceServer>> build_ice_servers(
    std::string tube_id, std::string conversation_id, std::string vrelay_server, std::optional<std::string> qzv_config,
    std::string client_version, nlohmann::json settings, IceServerSources sources = {});

// Transport policy "relay" when `turn_only` is the boolean true, else "all";
// candidate pool size 0; the stack's defaults for the rest.
webrtc::stack::RtcConfiguration build_rtc_configuration(std::vector<webrtc::stack::IceServer> servers,
                                                        const nlohmann::json& settings);

}  // namespace nqw::router
