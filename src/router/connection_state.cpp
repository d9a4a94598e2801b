#include "router/connection_state.hpp"

#include "core/config.hpp"
#include "core/logger.hpp"
#include "router/router_request.hpp"
#include "router/router_settings.hpp"

namespace nqw::router {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

Result<nlohmann::json> build_connection_state_report(const std::string& connection_state, const nlohmann::json& token,
                                                     const ConnectionStateOptions& options) {
    nlohmann::json report = nlohmann::json::object();  // ordered by key
    report["type"] = connection_state;
    if (token.is_string()) {
        report["token"] = token;
    } else if (token.is_array()) {
        auto tokens = nlohmann::json::array();
        for (const auto& t : token)
            if (t.is_string()) tokens.push_back(t);
        report["tokens"] = std::move(tokens);
    } else {
        return Result<nlohmann::json>::err("VRouter Error: Invalid token type: " +
                                           token.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    if (options.is_terminated) report["terminated"] = *options.is_terminated;
    if (options.recording_duration) report["recordingDuration"] = *options.recording_duration;
    if (options.closure_reason) report["closeConnectionReason"] = *options.closure_reason;
    if (options.ai_overall_risk_level) report["aiOverallRiskLevel"] = *options.ai_overall_risk_level;
    if (options.ai_overall_summary) report["aiOverallSummary"] = *options.ai_overall_summary;
    return report;
}

std::string redacted_report_text(const nlohmann::json& report) {
    nlohmann::json shown = report;
    if (shown.contains("token")) shown["token"] = "[REDACTED]";
    if (shown.contains("tokens") && shown["tokens"].is_array())
        for (auto& t : shown["tokens"]) t = "[REDACTED]";
    try {
        return serialize_error_text(shown.dump(2));
    } catch (const nlohmann::json::exception&) {
        return serialize_error_text(Result<std::string>::err("invalid text"));
    }
}

asio::awaitable<Status> post_connection_state(std::string qzv_config, std::string connection_state,
                                              nlohmann::json token, std::string client_version,
                                              ConnectionStateOptions options) {
    if (qzv_config.size() >= kTestModeQzvConfig.size() && starts_with(qzv_config, kTestModeQzvConfig)) {
        // A warning, not debug: a host that leaves a test configuration in
        // place would otherwise lose every report without notice.
        NQW_WARN(kLogTarget, "TEST MODE: Skipping post_connection_state (connection_state: {}, qzv_config_prefix: {})",
                 connection_state, qzv_config.substr(0, qzv_config.find('_')));
        co_return Status{};
    }
    if (qzv_config.empty()) {
        NQW_ERROR(kLogTarget,
                  "post_connection_state called with empty qzv_config in non-test mode. This is not allowed. "
                  "(connection_state: {})",
                  connection_state);
        co_return Status::err("VRouter Error: QZV config is empty and not in test mode. Cannot post connection state.");
    }
    if (!token.is_string() && !token.is_array())
        co_return Status::err("VRouter Error: Invalid token type: " +
                              token.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (config::env_text("TEST_MODE_SKIP_POST_CONNECTION_STATE")) {
        NQW_WARN(kLogTarget,
                 "ENV VAR TEST_MODE: Skipping post_connection_state due to TEST_MODE_SKIP_POST_CONNECTION_STATE env "
                 "var (connection_state: {})",
                 connection_state);
        co_return Status{};
    }
    auto report = build_connection_state_report(connection_state, token, options);
    if (!report) co_return report.error();
    if (log::is_verbose_logging())
        NQW_DEBUG(kLogTarget, "Sending connection state to router (request_body: {})",
                  redacted_report_text(report.value()));
    auto reply = co_await router_request(std::move(qzv_config), "POST", "api/device/connect_state",
                                         std::move(client_version), std::nullopt, std::move(report.value()));
    if (!reply) co_return reply.error();
    co_return Status{};
}

asio::awaitable<Result<nlohmann::json>> get_relay_access_creds(std::string qzv_config,
                                                               std::optional<std::uint64_t> expire_sec,
                                                               std::string client_version) {
    if (qzv_config == kTestModeQzvConfig)
        co_return nlohmann::json{{"username", kTestRelayUsername}, {"password", kTestRelayPassword},
                                 {"ttl", kTestRelayTtl}};
    std::optional<Query> query;
    if (expire_sec) query = Query{{"expire-sec", std::to_string(*expire_sec)}};
    co_return co_await router_request(std::move(qzv_config), "GET", "api/device/relay_access_creds",
                                      std::move(client_version), std::move(query), std::nullopt);
}

}  // namespace nqw::router
