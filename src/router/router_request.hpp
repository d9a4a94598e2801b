#pragma once
// The one signed call to the router: base URL from the QZV configuration,
// a challenge (cached per router and device for 10 s) signed with the device
// key, the signed headers, and the reply as JSON, behind the breaker.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace nqw::router {

using Query = std::vector<std::pair<std::string, std::string>>;

// `path` has no leading slash, e.g. "api/device/connect_state".
asio::awaitable<Result<nlohmann::json>> router_request(std::string qzv_config, std::string method, std::string path,
                                                       std::string client_version, std::optional<Query> query,
                                                       std::optional<nlohmann::json> body);

// The option text itself, or "NOT_SET".
std::string not_set_or_value(const std::optional<std::string>& value);
// A text in single quotes; absent stays absent.
std::optional<std::string> quoted(const std::optional<std::string>& value);
// The serialised text, or "failed to serialize".
std::string serialize_error_text(const Result<std::string>& text);

// Forgets every cached challenge (tests).
void clear_challenge_cache();

}  // namespace nqw::router
