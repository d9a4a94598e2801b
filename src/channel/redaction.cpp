#include "channel/redaction.hpp"

#include <fmt/format.h>

#include "drelm_guacd/client.hpp"

namespace nqw::channel {

std::string normalize_setting_key(std::string_view key) { return guacd::normalize_param_name(key); }

// One rule for settings and guacd parameters, so the two cannot drift apart;
// the TURN user name is part of the relay credential pair the settings carry.
bool is_sensitive_setting_key(std::string_view key) {
    return guacd::is_sensitive_param_name(key) || normalize_setting_key(key) == "turnusername";
}

bool is_tls_ca_setting_key(std::string_view key) {
    const std::string k = normalize_setting_key(key);
    return k == "tlscapem" || k == "tlscacert";
}

nlohmann::json redact_setting_value(std::string_view key, const nlohmann::json& value) {
    if (is_sensitive_setting_key(key)) return "[redacted]";
    if (is_tls_ca_setting_key(key) && value.is_string())
        return fmt::format("[pem: {} bytes]", value.get_ref<const std::string&>().size());
    // The positional form of the connect-as settings carries the gateway's
    // private key as a plain string element.
    if (normalize_setting_key(key) == "connectassettings" && value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& e : value) out.push_back(e.is_string() ? nlohmann::json("[redacted]") : redact_json_value(e));
        return out;
    }
    return redact_json_value(value);
}

nlohmann::json redact_json_value(const nlohmann::json& value) {
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& e : value) out.push_back(redact_json_value(e));
        return out;
    }
    if (value.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (auto it = value.begin(); it != value.end(); ++it)
            out[it.key()] = redact_setting_value(it.key(), it.value());
        return out;
    }
    return value;
}

SettingsMap redact_settings_map(const SettingsMap& settings) {
    SettingsMap out;
    for (const auto& [k, v] : settings) out.emplace(k, redact_setting_value(k, v));
    return out;
}

std::map<std::string, std::string> redacted_params_copy(const std::map<std::string, std::string>& params) {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : params) {
        if (is_sensitive_setting_key(k))
            out.emplace(k, "[redacted]");
        else if (is_tls_ca_setting_key(k))
            out.emplace(k, fmt::format("[pem: {} bytes]", v.size()));
        else
            out.emplace(k, v);
    }
    return out;
}

std::string redacted_settings_text(const SettingsMap& settings) {
    nlohmann::json obj = nlohmann::json::object();
    for (const auto& [k, v] : settings) obj[k] = redact_setting_value(k, v);
    return obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace nqw::channel
