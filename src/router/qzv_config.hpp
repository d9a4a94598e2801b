#pragma once
// The host's QZV configuration text: the router identity it names and the
// router base URL derived from it.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace nqw::router {

struct QzvConfig {
    std::string client_id;  // "clientId"
    std::string hostname;   // "hostname"
};

// From a JSON object (other members ignored) or a two-element array.
Result<QzvConfig> qzv_config_from_json(const nlohmann::json& value);
// The configuration text as JSON: plain JSON or the standard base64 form of
// it. Failures name the position of the fault, never the text, which holds
// the device key; a decoded copy is wiped.
Result<nlohmann::json> read_qzv_json(std::string_view qzv_config);
// read_qzv_json, then qzv_config_from_json.
Result<QzvConfig> parse_qzv_config(std::string_view text);

// "https://connect.{hostname}", the test host, or VQEL_ROUTER_HOST with its
// scheme normalised.
Result<std::string> get_router_url(std::string_view qzv_config);

// Signed requests go over https; plain http (what ws:// becomes) only to a
// loopback host, for local test routers.
bool router_url_allowed(const std::string& url);

}  // namespace nqw::router
