// Relay credentials from the (mock) router when a QZV configuration and a
// client version are given, checked by a coturn that knows the router's
// shared secret.
#include <gtest/gtest.h>

#include <algorithm>

#include "connectivity/connectivity_test.hpp"
#include "connectivity/ice_probe.hpp"
#include "connectivity/network_env.hpp"
#include "protocol/log_capture.hpp"
#include "router/mock_router.hpp"
#include "router/router_breaker.hpp"
#include "router/router_request.hpp"
#include "router/router_test_support.hpp"

namespace nqw::connectivity {
namespace {
using nlohmann::json;
using test::g_env;

class RouterCredentials : public ::testing::Test {
protected:
    void SetUp() override {
        if (!g_env.isolated) GTEST_SKIP() << "needs a private network namespace (root or user namespaces)";
        if (!test::Coturn::installed()) GTEST_SKIP() << "coturn (/usr/bin/turnserver) is not installed";
        pki = std::make_unique<router::test::TestPki>(1);
        ASSERT_TRUE(pki->ok()) << "openssl could not make the test keys";
        mock = std::make_unique<router::test::MockRouter>(*pki, secret);
        ASSERT_GT(mock->port(), 0) << "mock router did not start";
        coturn = std::make_unique<test::Coturn>(secret);
        ASSERT_TRUE(coturn->ready()) << "coturn did not start on 3478";
        ca = std::make_unique<router::test::ScopedEnv>("SSL_CERT_FILE", pki->ca());
        router::clear_challenge_cache();
        router::router_circuit_breaker().reset();
        testing::capture_logs().take();
    }

    Result<ResultRecord> run_with_router(const std::string& mode, bool passed_credentials = false) {
        router::test::ScopedEnv host("VQEL_ROUTER_HOST", mock->url(mode));
        ConnectivityInputs in;
        in.vrelay_server = "127.0.0.1";
        in.settings = {{"use_turn", true}, {"turn_only", false}};
        in.qzv_config = pki->devices()[0].qzv_config;
        in.client_version = "ms16.5.0";
        if (passed_credentials) {
            in.username = "passed-user";
            in.password = "passed-password";
        }
        return test::run_on_runtime(run_connectivity_test(std::move(in)));
    }

    const std::string secret = "connectivity-turn-secret";
    std::unique_ptr<router::test::TestPki> pki;
    std::unique_ptr<router::test::MockRouter> mock;
    std::unique_ptr<test::Coturn> coturn;
    std::unique_ptr<router::test::ScopedEnv> ca;
};

TEST_F(RouterCredentials, RouterMintedCredentialsGatherRelayCandidates) {
    auto r = run_with_router("ok");
    ASSERT_TRUE(r.ok()) << r.message();
    const json& pc = r.value().at("webrtc_peer_connection");
    ASSERT_EQ(pc["success"], true) << pc.dump(2);
    EXPECT_GT(pc["details"]["relay_candidates_count"].get<int>(), 0);
    std::vector<json> creds_requests;
    for (const auto& q : mock->requests())
        if (q["path"] == "/api/device/relay_access_creds") creds_requests.push_back(q);
    ASSERT_EQ(creds_requests.size(), 1u);
    EXPECT_EQ(creds_requests[0]["method"], "GET");
    EXPECT_EQ(creds_requests[0]["query"], "expire-sec=3600");
    auto logs = testing::capture_logs().take();
    EXPECT_TRUE(testing::has_message(logs, "Fetching TURN credentials from QZV router with 1h TTL"));
    EXPECT_TRUE(testing::has_message(logs, "Router returned TURN TTL: 3600s (1.0h)"));
    EXPECT_TRUE(testing::has_message(logs, "Using router TURN credentials for test"));
}

TEST_F(RouterCredentials, ReplyWithoutTtlStillServes) {
    auto r = run_with_router("nottl");
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_GT(r.value().at("webrtc_peer_connection")["details"]["relay_candidates_count"].get<int>(), 0);
    EXPECT_TRUE(testing::has_message(testing::capture_logs().take(), "No TTL in router response"));
}

TEST_F(RouterCredentials, BadReplyFallsBackToPassedCredentialsOrEndsTheTest) {
    auto without = run_with_router("badcreds");
    ASSERT_FALSE(without.ok());
    EXPECT_EQ(without.message(), kMissingCredentialsError);
    EXPECT_EQ(testing::messages_at(testing::capture_logs().take(), log::Level::Warn),
              std::vector<std::string>{"Invalid router credentials format, checking for passed credentials"});

    // The router refuses; the passed credentials are then used (and coturn,
    // knowing only the router's secret, turns them down).
    auto with = run_with_router("boom", true);
    ASSERT_TRUE(with.ok()) << with.message();
    EXPECT_EQ(with.value().at("webrtc_peer_connection")["details"]["relay_candidates_count"], 0);
    auto logs = testing::capture_logs().take();
    auto warns = testing::messages_at(logs, log::Level::Warn);
    auto fetch_failed = std::find_if(warns.begin(), warns.end(), [](const std::string& w) {
        return w.rfind("Failed to get router credentials: ", 0) == 0;
    });
    ASSERT_NE(fetch_failed, warns.end()) << ::testing::PrintToString(warns);
    EXPECT_NE(fetch_failed->find("Request failed with status: 500"),
              std::string::npos)
        << *fetch_failed;
    EXPECT_TRUE(testing::has_message(logs, "Using passed TURN credentials for test"));
    EXPECT_FALSE(testing::has_message(logs, "passed-password"));
}

}  // namespace
}  // namespace nqw::connectivity
