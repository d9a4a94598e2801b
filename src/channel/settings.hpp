#pragma once
// Reading the host's per-conversation settings into what a channel keeps:
// its backend protocol, targets, parameter maps, destination rules and
// connect-as permissions. Pure: no I/O, no tasks.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "channel/backends/active_protocol.hpp"
#include "channel/connect_as/connect_as.hpp"
#include "channel/backends/records.hpp"
#include "channel/redaction.hpp"
#include "core/bytes.hpp"
#include "core/result.hpp"
#include "qel_socks5/tunnel_protocol.hpp"

namespace nqw::channel {


// Object by member name or a three-element array in that order.
Result<ConnectAsSettings> deserialize_connect_as_settings(const nlohmann::json& v);
// The two permissions; a configured key shows as "[redacted]".
std::string connect_as_settings_log_text(const ConnectAsSettings& s);

struct ProtocolConfig {
    ActiveProtocol protocol = ActiveProtocol::PortForward;
    std::optional<ConversationType> conversation_type;  // Guacd only
    std::optional<std::string> guacd_host;
    std::optional<std::uint16_t> guacd_port;
    std::map<std::string, std::string> guacd_params;
    std::map<std::string, std::string> db_params;
    std::string database_type;  // DatabaseProxy only
    std::optional<std::string> proxy_host;
    std::optional<std::uint16_t> proxy_port;
    std::optional<std::string> target_host;  // PortForward
    std::optional<std::uint16_t> target_port;
    std::optional<std::string> local_listen_addr;
    std::shared_ptr<NetworkRules> network_rules;
    // The local listener's protocol: SOCKS5 (the client names the
    // destination) or a fixed port forward.
    std::shared_ptr<const socks5::TunnelProtocol> tunnel;
    ConnectAsSettings connect_as;
};

struct SettingsContext {
    std::string channel_id;
    std::string conversation_id;
    bool server_mode = false;
    bool has_python_handler_tx = false;
};

// Chooses the protocol and reads every setting the channel keeps, logging
// each decision. Fails with the construction's error texts.
Result<ProtocolConfig> read_protocol_settings(const SettingsMap& settings, const SettingsContext& ctx);

std::shared_ptr<NetworkRules> network_rules_from_settings(const SettingsMap& settings);
std::map<std::string, std::string> json_object_to_string_map(const nlohmann::json& obj);
std::map<std::string, std::string> json_object_to_guacd_params(const nlohmann::json& obj);
std::optional<std::uint16_t> port_from_json(const nlohmann::json* v);
std::optional<std::uint16_t> parse_port_entry(std::string_view piece);
// camelCase to kebab-case, first character untouched.
std::string guacd_param_key(std::string_view key);

}  // namespace nqw::channel
