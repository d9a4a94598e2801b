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
// Plain JSON text only.
Result<QzvConfig> parse_qzv_config(std::string_view text);

// "https://connect.{hostname}", the test host, or VQEL_ROUTER_HOST with its
// scheme normalised. The configuration may also be base64-wrapped JSON here.
Result<std::string> get_router_url(std::string_view qzv_config);

// Signed requests go over https; plain http (what ws:// becomes) only to a
// loopback host, for local test routers.
bool router_url_allowed(const std::string& url);

}  // namespace nqw::router
