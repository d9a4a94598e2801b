// Connection-state reports and relay credentials, against the mock router.
#include <gtest/gtest.h>

#include "mock_router_suite.hpp"
#include "router/connection_state.hpp"
#include "router/router_breaker.hpp"
#include "router/router_request.hpp"
#include "router/router_settings.hpp"
#include "router_test_support.hpp"

namespace nqw::router {
namespace {

using test::ScopedEnv;

TEST(ConnectionStateReport, BodyShapes) {
    struct Case {
        const char* name;
        nlohmann::json token;
        ConnectionStateOptions options;
        const char* want;  // compact JSON, or the error
        bool ok;
    };
    ConnectionStateOptions all;
    all.is_terminated = false;
    all.recording_duration = 12;
    all.closure_reason = 0;
    all.ai_overall_risk_level = "low";
    all.ai_overall_summary = "fine";
    ConnectionStateOptions terminated;
    terminated.is_terminated = true;
    const Case cases[] = {
        {"text token", "t1", {}, R"({"token":"t1","type":"connection_open"})", true},
        {"list keeps its texts", nlohmann::json::array({"a", 7, "b"}), {},
         R"({"tokens":["a","b"],"type":"connection_open"})", true},
        {"empty list", nlohmann::json::array(), {}, R"({"tokens":[],"type":"connection_open"})", true},
        {"every optional member, zero and false kept", "t", all,
         R"({"aiOverallRiskLevel":"low","aiOverallSummary":"fine","closeConnectionReason":0,"recordingDuration":12,)"
         R"("terminated":false,"token":"t","type":"connection_open"})",
         true},
        {"terminated only", "t", terminated, R"({"terminated":true,"token":"t","type":"connection_open"})", true},
        {"number token", 42, {}, "VRouter Error: Invalid token type: 42", false},
        {"object token", nlohmann::json{{"a", 1}}, {}, R"(VRouter Error: Invalid token type: {"a":1})", false},
        {"null token", nullptr, {}, "VRouter Error: Invalid token type: null", false},
    };
    for (const auto& c : cases) {
        auto r = build_connection_state_report("connection_open", c.token, c.options);
        ASSERT_EQ(r.ok(), c.ok) << c.name;
        EXPECT_EQ(r.ok() ? r.value().dump() : r.message(), c.want) << c.name;
    }
}

class RouterCalls : public test::MockRouterSuite<1> {
protected:
    void SetUp() override {
        clear_challenge_cache();
        router_circuit_breaker().reset();
        test::logs();
    }
    const std::string& config() { return pki->devices()[0].qzv_config; }
    std::vector<nlohmann::json> signed_since(std::size_t n) {
        auto all = mock->requests();
        std::vector<nlohmann::json> out;
        for (std::size_t i = n; i < all.size(); ++i)
            if (all[i]["kind"] == "signed") out.push_back(all[i]);
        return out;
    }
    Status post(std::string cfg, nlohmann::json token, ConnectionStateOptions opts = {}) {
        return io.run(post_connection_state(std::move(cfg), "connection_open", std::move(token), "v1", opts));
    }

    test::IoThread io;
};

TEST_F(RouterCalls, ReportReachesTheRouterWhileTheVerboseLineHidesTokens) {
    ScopedEnv host("VQEL_ROUTER_HOST", mock->url("ok"));
    auto& logs = test::logs();
    log::set_verbose(true);
    struct Case {
        nlohmann::json token;
        std::vector<std::string> secrets;
    };
    const Case cases[] = {{"cb-token-secret-1", {"cb-token-secret-1"}},
                          {nlohmann::json::array({"cb-secret-a", "cb-secret-b"}), {"cb-secret-a", "cb-secret-b"}}};
    for (const auto& c : cases) {
        auto mark = logs.mark();
        auto before = mock->requests().size();
        ConnectionStateOptions opts;
        opts.closure_reason = 3;
        ASSERT_TRUE(post(config(), c.token, opts).ok());
        auto seen = signed_since(before);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_TRUE(seen[0]["verified"].get<bool>());
        auto body = nlohmann::json::parse(seen[0]["body"].get<std::string>());
        EXPECT_EQ(body.contains("token") ? body["token"] : body["tokens"], c.token);
        EXPECT_EQ(body["closeConnectionReason"], 3);
        auto lines = logs.since(mark, "Sending connection state to router (request_body: ");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].message.find("[REDACTED]"), std::string::npos);
        EXPECT_NE(lines[0].message.find("\n  \"closeConnectionReason\": 3"), std::string::npos) << lines[0].message;
        for (const auto& rec : logs.all_since(mark))
            for (const auto& s : c.secrets) EXPECT_EQ(rec.message.find(s), std::string::npos) << rec.message;
    }
    log::set_verbose(false);
}

TEST_F(RouterCalls, SkipsAndEarlyFailures) {
    auto& logs = test::logs();
    struct Case {
        const char* name;
        std::string config;
        nlohmann::json token;
        std::optional<std::string> skip_env;
        bool ok;
        const char* text;  // the warning of a skip, or the error
    };
    const Case cases[] = {
        {"test configuration", "TEST_MODE_QZV_CONFIG", 42, std::nullopt, true,
         "TEST MODE: Skipping post_connection_state (connection_state: connection_open, qzv_config_prefix: TEST)"},
        {"test configuration with a suffix", "TEST_MODE_QZV_CONFIG_more", "t", std::nullopt, true,
         "TEST MODE: Skipping post_connection_state"},
        {"skip switch set empty", config(), "t", "", true,
         "ENV VAR TEST_MODE: Skipping post_connection_state due to TEST_MODE_SKIP_POST_CONNECTION_STATE env var "
         "(connection_state: connection_open)"},
        {"empty configuration fails before the switch", "", "t", "1", false,
         "VRouter Error: QZV config is empty and not in test mode. Cannot post connection state."},
        {"invalid token fails before the switch", config(), 42, "1", false, "VRouter Error: Invalid token type: 42"},
        {"short test prefix is not test mode", "TEST_MODE_QZV", "t", "1", true, "ENV VAR TEST_MODE: Skipping"},
    };
    ScopedEnv host("VQEL_ROUTER_HOST", mock->url("ok"));
    for (const auto& c : cases) {
        ScopedEnv skip("TEST_MODE_SKIP_POST_CONNECTION_STATE", c.skip_env);
        auto mark = logs.mark();
        auto before = mock->requests().size();
        auto r = post(c.config, c.token);
        ASSERT_EQ(r.ok(), c.ok) << c.name << ": " << (r.ok() ? "" : r.message());
        if (c.ok) {
            auto recs = logs.since(mark, c.text);
            ASSERT_EQ(recs.size(), 1u) << c.name;
            EXPECT_EQ(recs[0].level, log::Level::Warn) << c.name;
        } else {
            EXPECT_EQ(r.message(), c.text) << c.name;
        }
        EXPECT_EQ(mock->requests().size(), before) << c.name;
    }
}

TEST_F(RouterCalls, RouterFailurePassesThroughUnchanged) {
    ScopedEnv host("VQEL_ROUTER_HOST", mock->url("boom"));
    auto r = post(config(), "t");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "VRouter Error: Request failed with status: 500 Internal Server Error");
    EXPECT_EQ(router_circuit_breaker().consecutive_failures(), 1u);
}

TEST_F(RouterCalls, RelayCredentialsQueryAndReply) {
    ScopedEnv host("VQEL_ROUTER_HOST", mock->url("ok"));
    struct Case {
        std::optional<std::uint64_t> expire;
        const char* query;
    };
    for (const Case& c : {Case{3600, "expire-sec=3600"}, Case{std::nullopt, ""}}) {
        auto before = mock->requests().size();
        auto r = io.run(get_relay_access_creds(config(), c.expire, "v1"));
        ASSERT_TRUE(r.ok()) << r.message();
        auto seen = signed_since(before);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0]["method"], "GET");
        EXPECT_EQ(seen[0]["path"], "/api/device/relay_access_creds");
        EXPECT_EQ(seen[0]["query"], c.query);
        EXPECT_TRUE(r.value()["username"].is_string());
        EXPECT_TRUE(r.value()["password"].is_string());
        EXPECT_EQ(r.value()["ttl"], c.expire.value_or(86400));
    }
}

TEST_F(RouterCalls, TestConfigurationGetsCannedCredentialsWithoutTraffic) {
    ScopedEnv host("VQEL_ROUTER_HOST", mock->url("ok"));
    router_circuit_breaker().record_failure("x", "y");
    auto before = mock->requests().size();
    auto r = io.run(get_relay_access_creds("TEST_MODE_QZV_CONFIG", 3600, "v1"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), (nlohmann::json{{"username", kTestRelayUsername}, {"password", kTestRelayPassword}, {"ttl", 86400}}));
    // Not the "expiry:user" form a TURN server with a shared secret accepts.
    EXPECT_EQ(std::string(kTestRelayUsername).find(':'), std::string::npos);
    EXPECT_EQ(mock->requests().size(), before);
    EXPECT_EQ(router_circuit_breaker().consecutive_failures(), 1u);
    // Only the exact text is the test configuration here.
    auto other = io.run(get_relay_access_creds("TEST_MODE_QZV_CONFIG_x", 3600, "v1"));
    EXPECT_FALSE(other.ok());
}

}  // namespace
}  // namespace nqw::router
