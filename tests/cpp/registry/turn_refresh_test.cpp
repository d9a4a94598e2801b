// An ICE restart refreshes the TURN credentials of a relay-only peer
// connection: coturn checks short-lived credentials with its shared secret,
// the mock router mints them, and the registry's router link fetches fresh
// ones when the restart begins. The first credentials have expired by
// then, so only the fresh ones, read back from the live configuration,
// can allocate the restart's relay candidate.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "common/loopback_port.hpp"
#include "router/connection_state.hpp"
#include "router/mock_router.hpp"
#include "router/router_breaker.hpp"
#include "router/router_request.hpp"
#include "router/coturn_secret_server.hpp"
#include "router/router_test_support.hpp"
#include "registry/tube_registry.hpp"
#include "webrtc/announced_channel.hpp"
#include "webrtc/child_process.hpp"
#include "webrtc/ice_restart.hpp"
#include "webrtc/offer_answer.hpp"
#include "webrtc/stack/data_channel.hpp"
#include "webrtc/test_support.hpp"

namespace nqw::registry {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace stack = webrtc::stack;
using webrtc::WebRTCPeerConnection;

class TurnRefresh : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists("/usr/bin/turnserver")) GTEST_SKIP() << "coturn is not installed";
        (void)TubeRegistry::instance();  // installs the router link of the peer-connection layer
        pki = std::make_unique<router::test::TestPki>(1);
        ASSERT_TRUE(pki->ok());
        mock = std::make_unique<router::test::MockRouter>(*pki, secret);
        ASSERT_GT(mock->port(), 0);
        setenv("SSL_CERT_FILE", pki->ca().c_str(), 1);
        setenv("VQEL_ROUTER_HOST", mock->url("ok").c_str(), 1);
        router::clear_challenge_cache();
        router::router_circuit_breaker().reset();
        server = std::make_unique<router::test::CoturnSecretServer>(pki->dir() / "turn", secret, 43000);
        ASSERT_TRUE(server->listening()) << "coturn did not start";
        port = server->port();
    }
    void TearDown() override {
        for (auto* p : {&a, &b})
            if (*p) (void)io.run((*p)->close());
        server.reset();
        mock.reset();
        unsetenv("SSL_CERT_FILE");
        unsetenv("VQEL_ROUTER_HOST");
    }

    // Credentials from the router valid for `secs` seconds.
    stack::IceServer turn_server(std::uint64_t secs) {
        auto creds = io.run(router::get_relay_access_creds(pki->devices()[0].qzv_config, secs, "v"));
        EXPECT_TRUE(creds.ok()) << creds.message();
        return {{"turn:127.0.0.1:" + std::to_string(port)}, creds.value()["username"], creds.value()["password"]};
    }
    std::shared_ptr<WebRTCPeerConnection> make(const std::string& id, stack::IceServer turn,
                                               std::optional<std::string> qzv) {
        webrtc::PeerConnectionParams p;
        p.tube_id = id;
        p.conversation_id = "conv-" + id;
        p.qzv_config = std::move(qzv);
        p.client_version = "v";
        p.trickle_ice = true;
        p.turn_only = true;
        stack::RtcConfiguration cfg;
        cfg.servers.push_back(std::move(turn));
        p.configuration = cfg;
        p.executor = io.io().get_executor();
        return io.run(WebRTCPeerConnection::create(std::move(p))).value();
    }
    // The local description once gathering is complete (every candidate in
    // it), for the ICE session whose ufrag line `session` names when given.
    std::string gathered(const std::shared_ptr<WebRTCPeerConnection>& pc, const std::string& session = {}) {
        std::string sdp;
        EXPECT_TRUE(webrtc::test::wait_until(
            [&] {
                if (pc->peer_connection()->ice_gathering_state() != stack::IceGatheringState::Complete) return false;
                sdp = pc->peer_connection()->local_description()->sdp;
                return session.empty() || sdp.find(session) != std::string::npos;
            },
            30s));
        return sdp;
    }
    static std::string ufrag(const std::string& sdp) {
        const auto at = sdp.find("a=ice-ufrag:");
        return at == std::string::npos ? std::string() : sdp.substr(at, sdp.find('\r', at) - at);
    }
    // Applies `offer` at b, answers, applies the answer at a.
    void negotiate(const std::string& offer) {
        ASSERT_TRUE(io.run(b->set_remote_description_checked(offer, false)).ok());
        ASSERT_TRUE(io.run(webrtc::create_offer_or_answer(b, false)).ok());
        ASSERT_TRUE(io.run(a->set_remote_description_checked(gathered(b), true)).ok());
    }

    const std::string secret = "coturn-refresh-secret";
    std::unique_ptr<router::test::TestPki> pki;
    std::unique_ptr<router::test::MockRouter> mock;
    int port = 0;
    std::unique_ptr<router::test::CoturnSecretServer> server;
    webrtc::test::IoThread io;
    std::shared_ptr<WebRTCPeerConnection> a, b;
};

TEST_F(TurnRefresh, ARelayOnlyPeerWhoseCredentialsExpiredRestartsWithFreshOnes) {
    auto short_lived = turn_server(2);
    const auto expiry = std::stoll(short_lived.username.substr(0, short_lived.username.find(':')));
    a = make("refresh-a", short_lived, pki->devices()[0].qzv_config);
    b = make("refresh-b", turn_server(3600), std::nullopt);
    auto dca = a->peer_connection()->create_data_channel("relay").value();
    webrtc::test::AnnouncedChannel far(b->peer_connection());
    ASSERT_TRUE(io.run(webrtc::create_offer_or_answer(a, true)).ok());
    const auto first = gathered(a);
    ASSERT_NE(first.find("typ relay"), std::string::npos) << "no relay allocation with the first credentials";
    negotiate(first);
    const auto dcb = far.wait_open(20s);
    ASSERT_TRUE(dcb);

    // The first credentials run out.
    ASSERT_TRUE(webrtc::test::wait_until([&] { return std::time(nullptr) > expiry; }, 10s));
    const auto before = mock->requests().size();
    auto restart = io.run(webrtc::restart_ice_protected(a), 20s);
    ASSERT_TRUE(restart.ok()) << restart.error->debug_string();

    // Fresh credentials from the router (asked for an hour), in the live configuration.
    const auto requests = mock->requests();
    ASSERT_GT(requests.size(), before);
    EXPECT_NE(requests.back().dump().find("expire-sec=3600"), std::string::npos) << requests.back().dump();
    const auto cfg = a->peer_connection()->get_configuration();
    ASSERT_EQ(cfg.servers.size(), 1u);
    const auto fresh_expiry = std::stoll(cfg.servers[0].username.substr(0, cfg.servers[0].username.find(':')));
    EXPECT_GT(fresh_expiry, expiry + 3000);
    EXPECT_NE(cfg.servers[0].password, short_lived.password);

    // Only they can allocate the restart's relay candidate; the tube carries on through it.
    const auto second = gathered(a, ufrag(restart.offer));
    EXPECT_NE(ufrag(second), ufrag(first));
    EXPECT_NE(second.find("typ relay"), std::string::npos) << "no relay allocation after the restart";
    negotiate(second);
    EXPECT_EQ(a->circuit_breaker()->get_stats().successful_requests, 1u);
    std::atomic<int> got{0};
    far.get()->on_message([&](Bytes, bool) { ++got; });
    ASSERT_TRUE(webrtc::test::wait_until(
        [&] { return a->peer_connection()->ice_connection_state() == stack::IceConnectionState::Connected ||
                     a->peer_connection()->ice_connection_state() == stack::IceConnectionState::Completed; },
        20s));
    EXPECT_TRUE(io.run(dca->send(Bytes::copy_from(std::string(500, 'r')))).ok());
    EXPECT_TRUE(webrtc::test::wait_until([&] { return got == 1; }, 10s));
    far.get()->on_message(nullptr);
}

}  // namespace
}  // namespace nqw::registry
