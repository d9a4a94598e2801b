#pragma once
// The two router operations on top of the signed request: connection-state
// reports and TURN relay credentials.
#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace nqw::router {

struct ConnectionStateOptions {
    std::optional<bool> is_terminated;
    std::optional<std::uint64_t> recording_duration;
    std::optional<std::uint32_t> closure_reason;
    std::optional<std::string> ai_overall_risk_level;
    std::optional<std::string> ai_overall_summary;
};

// The report body; `token` is a text ("token") or a list ("tokens", texts kept).
Result<nlohmann::json> build_connection_state_report(const std::string& connection_state, const nlohmann::json& token,
                                                     const ConnectionStateOptions& options);

// The verbose log form of a report: indented, callback tokens replaced.
std::string redacted_report_text(const nlohmann::json& report);

// POST api/device/connect_state. Test configurations and the
// TEST_MODE_SKIP_POST_CONNECTION_STATE switch skip it, with a warning.
asio::awaitable<Status> post_connection_state(std::string qzv_config, std::string connection_state,
                                              nlohmann::json token, std::string client_version,
                                              ConnectionStateOptions options = {});

// GET api/device/relay_access_creds[?expire-sec=N]: the router's JSON reply
// (read "username", "password", "ttl"), or canned test values for the
// configuration "TEST_MODE_QZV_CONFIG".
asio::awaitable<Result<nlohmann::json>> get_relay_access_creds(std::string qzv_config,
                                                               std::optional<std::uint64_t> expire_sec,
                                                               std::string client_version);

}  // namespace nqw::router
