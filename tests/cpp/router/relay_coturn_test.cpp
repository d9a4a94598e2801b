// Relay credentials from the mock router against a real coturn that checks
// them with its shared secret: a relay-only connection built from
// build_ice_servers forms through it, and the test configuration's canned
// credentials are refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "common/loopback_port.hpp"
#include "coturn_secret_server.hpp"
#include "mock_router.hpp"
#include "router/connection_state.hpp"
#include "router/ice_servers.hpp"
#include "router/router_breaker.hpp"
#include "router/router_request.hpp"
#include "router/router_settings.hpp"
#include "router_test_support.hpp"
#include "webrtc/announced_channel.hpp"
#include "webrtc/child_process.hpp"
#include "webrtc/offer_answer.hpp"
#include "webrtc/peer_connection.hpp"
#include "webrtc/stack/data_channel.hpp"
#include "webrtc/test_support.hpp"

namespace nqw::router {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using webrtc::WebRTCPeerConnection;
namespace stack = webrtc::stack;


// Gives the mock router and coturn the same secret, so credentials minted by one are accepted by
// the other.
class RelayThroughCoturn : public ::testing::Test {
protected:
    static void TearDownTestSuite() { stack::drain_thread_pool(); }

    void SetUp() override {
        // TearDown still runs after a skip or a failed assertion here, so it has to cope with
        // members that were never set.
        if (!fs::exists("/usr/bin/turnserver")) GTEST_SKIP() << "coturn is not installed";
        pki = std::make_unique<test::TestPki>(1);
        ASSERT_TRUE(pki->ok());
        mock = std::make_unique<test::MockRouter>(*pki, secret);
        ASSERT_GT(mock->port(), 0);
        // Must be set before any router call, as the client would otherwise not know the CA that
        // signed the mock's certificate.
        setenv("SSL_CERT_FILE", pki->ca().c_str(), 1);
        clear_challenge_cache();
        router_circuit_breaker().reset();

        // Lies inside the PKI directory, so coturn's files are removed along with the keys.
        dir = pki->dir() / "turn";
        // The relay ports start at 42000 + (pid % 200) * 100. Process 1234 gives 34, so it uses
        // 45400 to 45499; the highest block ends at 61999.
        server = std::make_unique<test::CoturnSecretServer>(dir, secret, 42000);
        ASSERT_TRUE(server->listening()) << "coturn did not start";
        port = server->port();
    }
    void TearDown() override {
        // The connections are closed while coturn still runs, and both servers stop before the PKI
        // directory is deleted.
        if (a) (void)io.run(a->close());
        if (b) (void)io.run(b->close());
        server.reset();
        mock.reset();
        unsetenv("SSL_CERT_FILE");
    }

    // Builds a peer limited to TURN. Trickle is off, so the candidates have to be in the offer or
    // answer text, where the tests look for them.
    std::shared_ptr<WebRTCPeerConnection> make(const std::string& id, stack::RtcConfiguration cfg) {
        webrtc::PeerConnectionParams p;
        p.tube_id = id;
        p.configuration = std::move(cfg);
        p.trickle_ice = false;
        p.turn_only = true;
        p.executor = io.io().get_executor();
        return io.run(WebRTCPeerConnection::create(std::move(p))).value();
    }

    const std::string secret = "coturn-shared-secret";
    std::unique_ptr<test::TestPki> pki;
    std::unique_ptr<test::MockRouter> mock;
    fs::path dir;
    int port = 0;
    std::unique_ptr<test::CoturnSecretServer> server;
    webrtc::test::IoThread io;
    // Declared after io, so these references are released before the io thread object is
    // destroyed.
    std::shared_ptr<WebRTCPeerConnection> a, b;
};

TEST_F(RelayThroughCoturn, RouterCredentialsFormARelayOnlyConnection) {
    test::ScopedEnv host("VQEL_ROUTER_HOST", mock->url("ok"));
    const nlohmann::json settings = {{"turn_only", true}};
    core::ResourceManager resources(core::ResourceLimits{});
    const std::string relay = "127.0.0.1:" + std::to_string(port);
    auto servers = io.run(build_ice_servers("ta", "conv", relay, pki->devices()[0].qzv_config, "v", settings,
                                            {&resources}));
    // turn_only removes the STUN entry, which leaves the TURN server alone.
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].urls[0], "turn:" + relay);
    auto cfg = build_rtc_configuration(servers, settings);
    EXPECT_EQ(cfg.ice_transport_policy, stack::IceTransportPolicy::Relay);
    a = make("ta", cfg);
    b = make("tb", cfg);

    // The channel is created before the offer so that the offer has a data section to negotiate.
    auto dca = a->peer_connection()->create_data_channel("relay").value();
    // Starts listening on the far side before the descriptions are exchanged, so the announcement
    // of the channel cannot be missed.
    webrtc::test::AnnouncedChannel far(b->peer_connection());
    auto offer = io.run(webrtc::create_offer_or_answer(a, true), 40s);
    ASSERT_TRUE(offer.ok()) << offer.message();
    // With candidates of type relay and none of type host, the two peers cannot connect directly
    // over loopback and bypass coturn.
    EXPECT_NE(offer.value().find("typ relay"), std::string::npos);
    EXPECT_EQ(offer.value().find("typ host"), std::string::npos);
    // The flag says whether the description is an answer: false for the offer here, true for the
    // answer below.
    ASSERT_TRUE(io.run(b->set_remote_description_checked(offer.value(), false)).ok());
    auto answer = io.run(webrtc::create_offer_or_answer(b, false), 40s);
    ASSERT_TRUE(answer.ok()) << answer.message();
    ASSERT_TRUE(io.run(a->set_remote_description_checked(answer.value(), true)).ok());
    const auto dcb = far.wait_open(20s);
    ASSERT_TRUE(dcb);
    // Atomic because the message callback may run on another thread while the test polls the
    // count.
    std::atomic<int> got{0};
    dcb->on_message([&](Bytes, bool) { ++got; });
    EXPECT_TRUE(io.run(dca->send(Bytes::copy_from(std::string(500, 'r')))).ok());
    EXPECT_TRUE(webrtc::test::wait_until([&] { return got == 1; }, 10s));
    auto stats = io.run(a->peer_connection()->get_stats());
    const auto* pair = stats.selected_pair();
    ASSERT_NE(pair, nullptr);
    // Confirms that the pair in use is relayed, beyond what the offer listed.
    EXPECT_EQ(pair->local.candidate_type, "relay");
    // The callback refers to the local counter, so it is removed before that goes out of scope.
    dcb->on_message(nullptr);
}

TEST_F(RelayThroughCoturn, CannedTestCredentialsAreRefused) {
    // This test sets no router host: the test configuration gets its credentials without one.
    auto creds = io.run(get_relay_access_creds(std::string(kTestModeQzvConfig), 3600, "v"));
    ASSERT_TRUE(creds.ok());
    const std::string relay = "127.0.0.1:" + std::to_string(port);
    stack::RtcConfiguration cfg;
    // The server is filled in by hand because build_ice_servers returns no servers for the test
    // configuration.
    cfg.servers.push_back({{"turn:" + relay}, creds.value()["username"], creds.value()["password"], false});
    cfg.ice_transport_policy = stack::IceTransportPolicy::Relay;
    a = make("tc", cfg);
    auto dca = a->peer_connection()->create_data_channel("relay").value();
    auto offer = io.run(webrtc::create_offer_or_answer(a, true), 40s);
    ASSERT_TRUE(offer.ok()) << offer.message();  // gathering ends without an allocation
    // The refusal shows up as a missing relay candidate, not as a failed offer.
    EXPECT_EQ(offer.value().find("typ relay"), std::string::npos);
}

}  // namespace
}  // namespace nqw::router
