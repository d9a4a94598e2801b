#pragma once
// Redaction of settings before they reach a log record: values under keys
// that name secrets are replaced, CA certificates are shown by size only.
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace nqw::channel {

using SettingsMap = std::unordered_map<std::string, nlohmann::json>;

// Drops "-" and "_", lower-cases ASCII letters.
std::string normalize_setting_key(std::string_view key);
bool is_sensitive_setting_key(std::string_view key);
bool is_tls_ca_setting_key(std::string_view key);

nlohmann::json redact_setting_value(std::string_view key, const nlohmann::json& value);
nlohmann::json redact_json_value(const nlohmann::json& value);
SettingsMap redact_settings_map(const SettingsMap& settings);
std::map<std::string, std::string> redacted_params_copy(const std::map<std::string, std::string>& params);

// Compact JSON text of a redacted settings map, for log lines.
std::string redacted_settings_text(const SettingsMap& settings);

}  // namespace nqw::channel
