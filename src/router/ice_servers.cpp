#include "router/ice_servers.hpp"

#include <chrono>
#include <mutex>

#include "core/config.hpp"
#include "core/logger.hpp"
#include "router/connection_state.hpp"
#include "router/router_settings.hpp"

namespace nqw::router {

namespace {

constexpr const char* kTarget = "norvel_qel_webrtc::tube_registry";

using webrtc::stack::IceServer;

std::mutex& recorder_mutex() {
    static std::mutex m;
    return m;
}
TurnAllocationRecorder& recorder_slot() {
    static auto* slot = new TurnAllocationRecorder();
    return *slot;
}

void record_turn_allocation(const std::string& conversation_id, double ms, bool success) {
    TurnAllocationRecorder recorder;
    {
        std::lock_guard lock(recorder_mutex());
        recorder = recorder_slot();
    }
    if (recorder) recorder(conversation_id, ms, success);
}

bool flag_is(const nlohmann::json& settings, const char* key, bool value) {
    if (!settings.is_object()) return false;
    auto it = settings.find(key);
    return it != settings.end() && it->is_boolean() && it->get<bool>() == value;
}

const std::string* text_setting(const nlohmann::json& settings, const char* key) {
    if (!settings.is_object()) return nullptr;
    auto it = settings.find(key);
    return it != settings.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

double millis_since(std::chrono::steady_clock::time_point start) {
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// Fresh credentials from the router, pooled for later tubes: asked for only
// when TURN is wanted, the settings give no credentials and none is pooled.
asio::awaitable<std::optional<IceServer>> fresh_turn_server(const std::string& tube_id, const std::string& conv,
                                                            const std::string& vrelay_server,
                                                            const std::string& qzv_config,
                                                            const std::string& client_version,
                                                            core::ResourceManager& resources) {
    const auto start = std::chrono::steady_clock::now();
    auto creds = co_await get_relay_access_creds(qzv_config, kRelayCredentialLifetimeSecs, client_version);
    const double elapsed = millis_since(start);
    if (!creds) {
        NQW_ERROR(kTarget, "Failed to get TURN credentials: {} (tube_id: {}, conversation_id: {}, duration: {:.1f}ms)",
                  creds.message(), tube_id, conv, elapsed);
        record_turn_allocation(conv, elapsed, false);
        co_return std::nullopt;
    }
    NQW_DEBUG(kTarget, "Successfully fetched TURN credentials (tube_id: {}, conversation_id: {}, duration: {:.1f}ms)",
              tube_id, conv, elapsed);
    const auto& reply = creds.value();
    std::uint64_t ttl = kRelayCredentialLifetimeSecs;
    if (reply.is_object()) {
        auto it = reply.find("ttl");
        if (it != reply.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) ttl = it->get<std::uint64_t>();
    }
    if (log::is_verbose_logging())
        NQW_DEBUG(kTarget, "TURN credentials TTL: {}s ({:.1f}h) (tube_id: {}, conversation_id: {})", ttl,
                  static_cast<double>(ttl) / 3600.0, tube_id, conv);
    record_turn_allocation(conv, elapsed, true);
    const auto* user = reply.is_object() && reply.contains("username") && reply["username"].is_string()
                           ? &reply["username"].get_ref<const std::string&>()
                           : nullptr;
    const auto* pass = reply.is_object() && reply.contains("password") && reply["password"].is_string()
                           ? &reply["password"].get_ref<const std::string&>()
                           : nullptr;
    if (!user || !pass) {
        NQW_WARN(kTarget, "Invalid TURN credentials format (tube_id: {}, conversation_id: {})", tube_id, conv);
        co_return std::nullopt;
    }
    resources.pool_turn_connection(vrelay_server, *user, *pass);
    NQW_DEBUG(kTarget, "Created new TURN connection in pool (tube_id: {}, conversation_id: {}, username: {})", tube_id,
              conv, *user);
    if (log::is_verbose_logging())
        NQW_DEBUG(kTarget, "Fresh TURN credentials (tube_id: {}, conversation_id: {}, username: {})", tube_id, conv,
                  *user);
    co_return IceServer{{"turn:" + vrelay_server}, *user, *pass, false};
}

}  // namespace

void set_turn_allocation_recorder(TurnAllocationRecorder recorder) {
    std::lock_guard lock(recorder_mutex());
    recorder_slot() = std::move(recorder);
}

asio::awaitable<std::vector<IceServer>> build_ice_servers(std::string tube_id, std::string conversation_id,
                                                          std::string vrelay_server,
                                                          std::optional<std::string> qzv_config,
                                                          std::string client_version, nlohmann::json settings,
                                                          IceServerSources sources) {
    auto& resources = sources.resources ? *sources.resources : core::ResourceManager::instance();
    const auto& conv = conversation_id;
    std::vector<IceServer> servers;
    const bool turn_only = flag_is(settings, "turn_only", true);
    if (qzv_config && starts_with(*qzv_config, kTestModeQzvConfig)) {
        NQW_INFO(kTarget, "TEST_MODE_QZV_CONFIG active: using host candidates only, no STUN (tube_id: {}, conversation_id: {})",
                 tube_id, conv);
        co_return servers;
    }
    if (vrelay_server.empty()) {
        NQW_WARN(kTarget, "No vrelay_server provided (tube_id: {}, conversation_id: {})", tube_id, conv);
        co_return servers;
    }
    if (!turn_only) {
        std::string url = fmt::format("stun:{}:{}", vrelay_server, kStunPort);
        NQW_DEBUG(kTarget, "Added STUN server (tube_id: {}, conversation_id: {}, url: {})", tube_id, conv, url);
        servers.push_back(IceServer{{std::move(url)}, "", "", false});
    }
    const auto* turn_url = text_setting(settings, "turn_url");
    const auto* turn_user = text_setting(settings, "turn_username");
    const auto* turn_pass = text_setting(settings, "turn_password");
    if (flag_is(settings, "use_turn", false)) {
        // TURN switched off by the request.
    } else if (turn_url && turn_user && turn_pass) {
        NQW_DEBUG(kTarget, "Using explicit TURN credentials (tube_id: {}, conversation_id: {}, url: {})", tube_id, conv,
                  *turn_url);
        servers.push_back(IceServer{{*turn_url}, *turn_user, *turn_pass, false});
    } else if (!qzv_config || qzv_config->empty() || starts_with(*qzv_config, "TEST_MODE")) {
        // No router to ask.
    } else if (auto pooled = resources.get_pooled_turn_connection(vrelay_server)) {
        NQW_DEBUG(kTarget, "Reusing pooled TURN connection (tube_id: {}, conversation_id: {}, username: {})", tube_id,
                  conv, pooled->username);
        if (log::is_verbose_logging())
            NQW_DEBUG(kTarget, "Pooled TURN credentials (tube_id: {}, conversation_id: {}, username: {})", tube_id, conv,
                      pooled->username);
        servers.push_back(IceServer{{"turn:" + vrelay_server}, pooled->username, pooled->password, false});
    } else if (auto fresh = co_await fresh_turn_server(tube_id, conv, vrelay_server, *qzv_config, client_version,
                                                       resources)) {
        servers.push_back(std::move(*fresh));
    }
    if (auto url = config::env_text("NORVEL_GATEWAY_TURN_URL"); url && !url->empty()) {
        NQW_INFO(kTarget, "Adding extra TURN server from NORVEL_GATEWAY_TURN_URL (tube_id: {}, conversation_id: {}, url: {})",
                 tube_id, conv, *url);
        servers.push_back(IceServer{{*url},
                                    config::env_text("NORVEL_GATEWAY_TURN_USERNAME").value_or(""),
                                    config::env_text("NORVEL_GATEWAY_TURN_PASSWORD").value_or(""), false});
    }
    if (auto url = config::env_text("NORVEL_GATEWAY_STUN_URL"); url && !url->empty()) {
        NQW_INFO(kTarget, "Adding extra STUN server from NORVEL_GATEWAY_STUN_URL (tube_id: {}, conversation_id: {}, url: {})",
                 tube_id, conv, *url);
        servers.push_back(IceServer{{*url}, "", "", false});
    }
    co_return servers;
}

webrtc::stack::RtcConfiguration build_rtc_configuration(std::vector<IceServer> servers, const nlohmann::json& settings) {
    webrtc::stack::RtcConfiguration cfg;
    cfg.servers = std::move(servers);
    cfg.ice_transport_policy = flag_is(settings, "turn_only", true) ? webrtc::stack::IceTransportPolicy::Relay
                                                                    : webrtc::stack::IceTransportPolicy::All;
    cfg.ice_candidate_pool_size = 0;
    return cfg;
}

}  // namespace nqw::router
