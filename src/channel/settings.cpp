#include "channel/settings.hpp"

#include <charconv>

#include <fmt/format.h>

#include "channel/frame/control_message.hpp"
#include "core/debug_optional.hpp"
#include "core/logger.hpp"

namespace nqw::channel {

namespace {
constexpr std::string_view kTarget = "norvel_qel_webrtc::channel::core";

using json = nlohmann::json;

const json* find(const SettingsMap& m, const char* key) {
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
}
const json* member(const json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}
std::optional<std::string> text_of(const json* v) {
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
}
// Non-negative integer numbers that fit a port; larger ones are refused.
std::optional<std::uint16_t> int_port(const json* v) {
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) {
        auto n = v->get<std::uint64_t>();
        if (n <= 65535) return std::uint16_t(n);
    } else if (v->is_number_integer()) {
        auto n = v->get<std::int64_t>();
        if (n >= 0 && n <= 65535) return std::uint16_t(n);
    }
    return std::nullopt;
}
std::string json_text(const json& v) {
    return v.dump(-1, ' ', false, json::error_handler_t::replace);
}
// Scalars in their plain text form (strings unquoted).
std::string scalar_text(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    return json_text(v);
}
const char* json_type_name(const json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return "bool";
    if (v.is_number()) return "number";
    if (v.is_string()) return "string";
    if (v.is_array()) return "array";
    return "object";
}
std::optional<std::uint16_t> parse_u16_text(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    unsigned v = 0;
    auto [p, e] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (e != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
    return std::uint16_t(v);
}
std::string trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n\f\v");
    return std::string(s.substr(b, e - b + 1));
}
}  // namespace

Result<ConnectAsSettings> deserialize_connect_as_settings(const json& v) { return ConnectAsSettings::from_json(v); }

std::string connect_as_settings_log_text(const ConnectAsSettings& s) { return s.debug_text(); }

std::optional<std::uint16_t> parse_port_entry(std::string_view piece) {
    std::string t = trim(piece);
    std::string_view s = t;
    bool plus = !s.empty() && s.front() == '+';
    std::string_view digits = plus ? s.substr(1) : s;
    unsigned long v = 0;
    auto [p, e] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    bool number = !digits.empty() && e == std::errc() && p == digits.data() + digits.size();
    if (!number || v > 65535) {
        NQW_DEBUG(kTarget, "Warning: '{}' is not a valid port number and will be ignored.", t);
        return std::nullopt;
    }
    if (v == 0) {
        NQW_DEBUG(kTarget, "Warning: Port {} is out of the valid range and will be ignored.", v);
        return std::nullopt;
    }
    return std::uint16_t(v);
}

std::shared_ptr<NetworkRules> network_rules_from_settings(const SettingsMap& settings) {
    std::vector<std::string> hosts;
    std::vector<std::uint16_t> ports;
    if (auto h = text_of(find(settings, "allowed_hosts"))) {
        std::string_view s = *h;
        while (true) {
            auto c = s.find(',');
            std::string piece = trim(s.substr(0, c));
            if (!piece.empty()) hosts.push_back(std::move(piece));
            if (c == std::string_view::npos) break;
            s.remove_prefix(c + 1);
        }
    }
    if (auto p = text_of(find(settings, "allowed_ports"))) {
        std::string_view s = *p;
        while (true) {
            auto c = s.find(',');
            if (auto port = parse_port_entry(s.substr(0, c))) ports.push_back(*port);
            if (c == std::string_view::npos) break;
            s.remove_prefix(c + 1);
        }
    }
    if (hosts.empty() && ports.empty()) return nullptr;
    return NetworkRules::parse(std::move(hosts), std::move(ports));
}

std::map<std::string, std::string> json_object_to_string_map(const json& obj) {
    std::map<std::string, std::string> out;
    if (!obj.is_object()) return out;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        const json& v = it.value();
        if (v.is_null() || v.is_array() || v.is_object()) continue;
        out[it.key()] = scalar_text(v);
    }
    return out;
}

std::string guacd_param_key(std::string_view key) {
    std::string out;
    out.reserve(key.size() + 4);
    std::size_t i = 0;
    while (i < key.size()) {
        unsigned char c = static_cast<unsigned char>(key[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        len = std::min(len, key.size() - i);
        std::string_view ch = key.substr(i, len);
        bool upper = false;
        if (len == 1) {
            upper = c >= 'A' && c <= 'Z';
        } else if (len == 2) {
            // Latin-1 Supplement and Latin Extended-A capitals keep their case.
            std::uint32_t cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(key[i + 1]) & 0x3F);
            upper = (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) || (cp >= 0x100 && cp <= 0x17F && cp % 2 == 0) ||
                    (cp >= 0x391 && cp <= 0x3AB) || (cp >= 0x410 && cp <= 0x42F);
        }
        if (i > 0 && upper) {
            out.push_back('-');
            if (len == 1)
                out.push_back(char(c - 'A' + 'a'));
            else
                out.append(ch);
        } else {
            out.append(ch);
        }
        i += len;
    }
    return out;
}

std::map<std::string, std::string> json_object_to_guacd_params(const json& obj) {
    std::map<std::string, std::string> out;
    if (!obj.is_object()) return out;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        const json& v = it.value();
        if (v.is_null()) continue;
        std::string value;
        if (v.is_array()) {
            for (std::size_t i = 0; i < v.size(); ++i) {
                if (i) value.push_back(',');
                const json& e = v[i];
                value += (e.is_string() || e.is_number() || e.is_boolean()) ? scalar_text(e) : json_text(e);
            }
        } else if (v.is_object()) {
            value = json_text(v);
        } else {
            value = scalar_text(v);
        }
        out[guacd_param_key(it.key())] = std::move(value);
    }
    return out;
}

std::optional<std::uint16_t> port_from_json(const json* v) {
    if (!v) return std::nullopt;
    if (v->is_string()) return parse_u16_text(v->get_ref<const std::string&>());
    return int_port(v);
}

namespace {

// The settings that make a channel a database proxy: a "database" tunnel
// type, or a "proxy" or "host" block.
struct DatabaseProxyHints {
    bool tunnel_db = false;
    const json* proxy = nullptr;
    const json* host = nullptr;
    bool any() const { return tunnel_db || proxy || host; }
};

DatabaseProxyHints database_proxy_hints(const SettingsMap& settings) {
    const auto tunnel_type = text_of(find(settings, "tunnelType"));
    return {tunnel_type && *tunnel_type == "database", find(settings, "proxy"), find(settings, "host")};
}

// A database proxy: its type, where the proxy is, and the login parameters.
void read_database_proxy(ProtocolConfig& cfg, const SettingsMap& settings, const DatabaseProxyHints& hints,
                         ConversationType type, const std::string& ct_text, const SettingsContext& ctx) {
    const std::string& cid = ctx.channel_id;
    const std::string& conv = ctx.conversation_id;
    const bool tunnel_db = hints.tunnel_db;
    const json* proxy = hints.proxy;
    const json* host = hints.host;
    cfg.protocol = ActiveProtocol::DatabaseProxy;
    if (tunnel_db) {
        cfg.database_type = text_of(find(settings, "databaseType")).value_or("mysql");
    } else {
        cfg.database_type = std::string(conversation_type_name(type));
    }
    NQW_DEBUG(kTarget, "Configuring for DatabaseProxy protocol (channel_id: {}, conversation_id: {}, tunnelType: {}, databaseType: {}, conversationType: {}, has_proxy_config: {})",
              cid, conv, tunnel_db ? "database" : "none", cfg.database_type, ct_text, (proxy || host) ? "true" : "false");
    if (proxy && proxy->is_object()) {
        cfg.proxy_host = text_of(member(*proxy, "proxy_host"));
        cfg.proxy_port = int_port(member(*proxy, "proxy_port"));
        NQW_DEBUG(kTarget, "Parsed proxy settings from 'proxy' block: host={}, port={} (channel_id: {}, conversation_id: {})",
                  debug_optional(cfg.proxy_host), debug_optional(cfg.proxy_port), cid, conv);
    } else if (host && host->is_object()) {
        cfg.proxy_host = text_of(member(*host, "hostName"));
        cfg.proxy_port = int_port(member(*host, "port"));
        NQW_DEBUG(kTarget, "Parsed proxy settings from 'host' block (tunnel target): host={}, port={} (channel_id: {}, conversation_id: {})",
                  debug_optional(cfg.proxy_host), debug_optional(cfg.proxy_port), cid, conv);
    }
    const json* db = find(settings, "db_params");
    if (db && db->is_object()) {
        cfg.db_params = json_object_to_string_map(*db);
        cfg.db_params["protocol"] = cfg.database_type;
        NQW_DEBUG(kTarget, "Parsed db_params for DatabaseProxy (channel_id: {}, conversation_id: {}, protocol: {})", cid, conv, cfg.database_type);
    } else if (!db) {
        NQW_WARN(kTarget, "DatabaseProxy: 'db_params' block not found in protocol_settings (channel_id: {}, conversation_id: {})", cid, conv);
    }
}

// A remote desktop through guacd: where guacd is, and the connection's parameters.
void read_guacd(ProtocolConfig& cfg, const SettingsMap& settings, ConversationType type, const std::string& ct_text,
                const SettingsContext& ctx) {
    const std::string& cid = ctx.channel_id;
    const std::string& conv = ctx.conversation_id;
    cfg.protocol = ActiveProtocol::Guacd;
    cfg.conversation_type = type;
    NQW_DEBUG(kTarget, "Configuring for GuacD protocol (channel_id: {}, conversation_id: {}, protocol_type: {})", cid, conv, ct_text);
    if (const json* g = find(settings, "guacd")) {
        if (log::is_verbose_logging())
            NQW_DEBUG(kTarget, "Found 'guacd' block in protocol_settings: {} (channel_id: {}, conversation_id: {})", json_text(redact_json_value(*g)), cid, conv);
        if (g->is_object()) {
            cfg.guacd_host = text_of(member(*g, "guacd_host"));
            cfg.guacd_port = int_port(member(*g, "guacd_port"));
            NQW_DEBUG(kTarget, "Parsed from dedicated 'guacd' settings block. (channel_id: {}, conversation_id: {})", cid, conv);
        } else {
            NQW_WARN(kTarget, "'guacd' block was not a JSON Object. (channel_id: {}, conversation_id: {})", cid, conv);
        }
    } else if (log::is_verbose_logging()) {
        NQW_DEBUG(kTarget, "No dedicated 'guacd' block found in protocol_settings. Guacd server host/port might come from guacd_params or defaults. (channel_id: {}, conversation_id: {})", cid, conv);
    }
    if (const json* gp = find(settings, "guacd_params")) {
        NQW_DEBUG(kTarget, "Found 'guacd_params' in protocol_settings. (channel_id: {}, conversation_id: {})", cid, conv);
        if (log::is_verbose_logging())
            NQW_DEBUG(kTarget, "Raw guacd_params value for direct processing. (channel_id: {}, conversation_id: {}, guacd_params_value: {})", cid, conv, json_text(redact_setting_value("guacd_params", *gp)));
        if (gp->is_object()) {
            cfg.guacd_params = json_object_to_guacd_params(*gp);
            if (log::is_verbose_logging())
                NQW_DEBUG(kTarget, "Populated guacd_params map directly from JSON Value. (channel_id: {}, conversation_id: {})", cid, conv);
            cfg.guacd_params["protocol"] = std::string(database_type_name(type));
            NQW_DEBUG(kTarget, "Set guacd protocol name from ConversationType (channel_id: {}, conversation_id: {}, guacd_protocol_name: {})", cid, conv, database_type_name(type));
        } else {
            NQW_ERROR(kTarget, "guacd_params was not a JSON object. Value type: {} (channel_id: {}, conversation_id: {})", json_type_name(*gp), cid, conv);
        }
    } else {
        NQW_DEBUG(kTarget, "'guacd_params' key not found in protocol_settings. (channel_id: {}, conversation_id: {})", cid, conv);
    }
}

// A port forward: the listen address on the client end, the target on the gateway end.
void read_port_forward(ProtocolConfig& cfg, const SettingsMap& settings, const SettingsContext& ctx) {
    const std::string& cid = ctx.channel_id;
    const std::string& conv = ctx.conversation_id;
    if (ctx.server_mode) {
        cfg.local_listen_addr = text_of(find(settings, "local_listen_addr"));
    } else {
        cfg.target_host = text_of(find(settings, "target_host"));
        cfg.target_port = port_from_json(find(settings, "target_port"));
        if ((!cfg.target_host || !cfg.target_port) && !settings.empty()) {
            if (const json* g = find(settings, "guacd"); g && g->is_object()) {
                if (!cfg.target_host) cfg.target_host = text_of(member(*g, "guacd_host"));
                if (!cfg.target_port) cfg.target_port = int_port(member(*g, "guacd_port"));
            }
            NQW_DEBUG(kTarget, "Extracted target from guacd field ({}): host={}, port={} (channel_id: {}, conversation_id: {})",
                      "tunnel connections", debug_optional(cfg.target_host), debug_optional(cfg.target_port), cid, conv);
        }
    }
}

// The optional connect-as settings; malformed ones fail the channel.
Status read_connect_as(ProtocolConfig& cfg, const SettingsMap& settings, const SettingsContext& ctx) {
    const std::string& cid = ctx.channel_id;
    const std::string& conv = ctx.conversation_id;
    if (const json* cas = find(settings, "connect_as_settings")) {
        NQW_DEBUG(kTarget, "Found 'connect_as_settings' in protocol_settings. (channel_id: {}, conversation_id: {})", cid, conv);
        const std::string shown = json_text(redact_setting_value("connect_as_settings", *cas));
        if (log::is_verbose_logging())
            NQW_DEBUG(kTarget, "Raw connect_as_settings value. (channel_id: {}, conversation_id: {}, cas_value: {})", cid, conv, shown);
        auto r = deserialize_connect_as_settings(*cas);
        if (!r) {
            NQW_ERROR(kTarget, "CRITICAL: Failed to deserialize connect_as_settings: {}. Value was: {} (channel_id: {}, conversation_id: {})", r.message(), shown, cid, conv);
            return Status::err(fmt::format("Failed to deserialize connect_as_settings: {}", r.message()));
        }
        cfg.connect_as = std::move(r.value());
        NQW_DEBUG(kTarget, "Successfully deserialized connect_as_settings into ConnectAsSettings struct. (channel_id: {}, conversation_id: {})", cid, conv);
        if (log::is_verbose_logging())
            NQW_DEBUG(kTarget, "Final connect_as_settings. (channel_id: {}, conversation_id: {}, final_connect_as_settings: {})", cid, conv, connect_as_settings_log_text(cfg.connect_as));
    } else {
        NQW_DEBUG(kTarget, "'connect_as_settings' key not found in protocol_settings. Using default. (channel_id: {}, conversation_id: {})", cid, conv);
    }
    return Status{};
}

}  // namespace

Result<ProtocolConfig> read_protocol_settings(const SettingsMap& settings, const SettingsContext& ctx) {
    const std::string& cid = ctx.channel_id;
    const std::string& conv = ctx.conversation_id;
    ProtocolConfig cfg;
    cfg.network_rules = network_rules_from_settings(settings);

    const json* ct = find(settings, "conversationType");
    if (!ct) {
        NQW_ERROR(kTarget, "No specific protocol defined (conversationType missing). Erroring out. (channel_id: {}, conversation_id: {})", cid, conv);
        return Result<ProtocolConfig>::err("No specific protocol defined (conversationType missing)");
    }
    if (!ct->is_string()) {
        NQW_ERROR(kTarget, "conversationType is not a string. Erroring out. (channel_id: {}, conversation_id: {})", cid, conv);
        return Result<ProtocolConfig>::err("conversationType is not a string");
    }
    const std::string ct_text = ct->get<std::string>();
    auto type = conversation_type_from_str(ct_text);
    if (!type) {
        NQW_ERROR(kTarget, "Invalid conversationType string. Erroring out. (channel_id: {}, conversation_id: {}, protocol_type: {})", cid, conv, ct_text);
        return Result<ProtocolConfig>::err(fmt::format("Invalid conversationType string: {}", ct_text));
    }

    const DatabaseProxyHints db_hints = database_proxy_hints(settings);
    const json* socks_mode = find(settings, "socks_mode");
    const auto t = static_cast<unsigned>(*type);

    if (db_hints.any()) {
        read_database_proxy(cfg, settings, db_hints, *type, ct_text, ctx);
    } else if (t >= 1 && t <= 18) {
        read_guacd(cfg, settings, *type, ct_text, ctx);
    } else if (*type == ConversationType::PythonHandler) {
        cfg.protocol = ActiveProtocol::PythonHandler;
        NQW_DEBUG(kTarget, "Configuring for PythonHandler protocol (channel_id: {}, conversation_id: {})", cid, conv);
        if (!ctx.has_python_handler_tx)
            return Result<ProtocolConfig>::err(fmt::format("PythonHandler protocol requires python_handler_tx to be set (channel_id: {})", cid));
    } else if (cfg.network_rules || (socks_mode && socks_mode->is_boolean() && socks_mode->get<bool>())) {
        cfg.protocol = ActiveProtocol::Socks5;
        NQW_DEBUG(kTarget, "Configuring for SOCKS5 protocol (Tunnel type with network rules or socks_mode) (channel_id: {}, conversation_id: {})", cid, conv);
        if (ctx.server_mode) cfg.local_listen_addr = text_of(find(settings, "local_listen_addr"));
    } else {
        cfg.protocol = ActiveProtocol::PortForward;
        NQW_DEBUG(kTarget, "Configuring for PortForward protocol (Tunnel type) (channel_id: {}, conversation_id: {})", cid, conv);
        read_port_forward(cfg, settings, ctx);
    }

    if (Status st = read_connect_as(cfg, settings, ctx); !st) return Result<ProtocolConfig>::err(st.message());

    if (cfg.protocol == ActiveProtocol::Socks5) {
        cfg.tunnel = std::make_shared<socks5::Socks5Tunnel>();
    } else if (cfg.protocol == ActiveProtocol::PortForward) {
        if (cfg.target_host && cfg.target_port)
            cfg.tunnel = std::make_shared<socks5::PortForwardTunnel>(*cfg.target_host, *cfg.target_port);
        else if (ctx.server_mode)
            cfg.tunnel = std::make_shared<socks5::PortForwardTunnel>("", 0);
    }
    return cfg;
}

}  // namespace nqw::channel
