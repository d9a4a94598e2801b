// The host's ICE restart through the registry on a tunnel of two tubes: the
// offer comes back in base64, the far tube answers it, the answer applied
// through set_remote_description ends the restart (one breaker success),
// and bytes still cross the tunnel; the error texts of a missing tube, a
// tube without trickle ICE and an open breaker.
#include <gtest/gtest.h>

#include "common/in_process_tunnel.hpp"
#include "common/tcp_backend.hpp"
#include "registry/ice_restart.hpp"
#include "tube/tube.hpp"

namespace nqw::registry::test {
namespace {

using nqw::test::connect_loopback;
using nqw::test::InProcessTunnel;
using nqw::test::on_runtime;
using nqw::test::set_io_timeouts;
using nqw::test::TcpBackend;
using namespace std::chrono_literals;

std::string decode(const std::string& b64) {
    auto r = core::decode_base64(b64, core::Base64Alphabet::Standard);
    return r.ok() ? std::string(r.value().begin(), r.value().end()) : std::string();
}

class RegistryIceRestart : public ::testing::Test {
protected:
    static void TearDownTestSuite() { webrtc::stack::drain_thread_pool(); }
    void TearDown() override {
        for (auto* t : {&tunnel.server, &tunnel.gateway})
            if (*t) (void)on_runtime(TubeRegistry::instance().close_tube_via_actor((*t)->id, std::nullopt));
    }
    // One echo round through the tunnel.
    bool echo_once(const std::string& text) {
        const int fd = connect_loopback(tunnel.listen_addr());
        if (fd < 0) return false;
        set_io_timeouts(fd, 20s);
        bool ok = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
        std::string back(text.size(), '\0');
        std::size_t got = 0;
        while (ok && got < back.size()) {
            const auto n = ::recv(fd, back.data() + got, back.size() - got, 0);
            ok = n > 0;
            if (ok) got += static_cast<std::size_t>(n);
        }
        ::close(fd);
        return ok && back == text;
    }

    TcpBackend backend{[](int fd) {
        char buf[4096];
        for (;;) {
            const auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0 || ::send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
        }
    }};
    InProcessTunnel tunnel;
};

TEST_F(RegistryIceRestart, TheHostRestartsATubeAndItsAnswerEndsTheRestart) {
    auto o = InProcessTunnel::forwarding_to(backend.port(), "conv-restart-host");
    ASSERT_TRUE(tunnel.open(o)) << tunnel.error;
    ASSERT_TRUE(tunnel.wait_ready());
    ASSERT_TRUE(echo_once("before the restart"));

    auto offer = on_runtime(restart_ice(tunnel.server->id));
    ASSERT_TRUE(offer.ok()) << offer.message();
    const std::string sdp = decode(offer.value());
    ASSERT_NE(sdp.find("a=ice-ufrag:"), std::string::npos);
    auto pc = tunnel.server->peer_connection();
    EXPECT_EQ(pc->circuit_breaker()->get_stats().successful_requests, 0u);

    ASSERT_TRUE(on_runtime(tube::set_remote_description(tunnel.gateway, sdp, false)).ok());
    auto answer = on_runtime(tunnel.gateway->create_offer_or_answer(false));
    ASSERT_TRUE(answer.ok()) << answer.message();
    ASSERT_TRUE(on_runtime(tube::set_remote_description(tunnel.server, answer.value(), true)).ok());
    EXPECT_EQ(pc->circuit_breaker()->get_stats().successful_requests, 1u);
    EXPECT_TRUE(echo_once("after the restart"));
}

TEST_F(RegistryIceRestart, ErrorTexts) {
    auto missing = on_runtime(restart_ice("no-such-tube"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.message(), "Tube not found: no-such-tube");

    InProcessTunnel::Options o;
    o.conversation = "conv-restart-gathered";
    o.trickle_ice = false;
    o.gateway_settings = InProcessTunnel::port_forward(backend.port());
    ASSERT_TRUE(tunnel.open(o)) << tunnel.error;
    auto gathered = on_runtime(restart_ice(tunnel.server->id));
    ASSERT_FALSE(gathered.ok());
    EXPECT_EQ(gathered.message(),
              "ICE restart failed: ICE restart operation failed: ICE restart requires trickle ICE to be enabled for "
              "proper signaling");

    auto pc = tunnel.server->peer_connection();
    for (int i = 0; i < 5; ++i) pc->circuit_breaker()->record_failure("boom", "Unknown");
    auto refused = on_runtime(restart_ice(tunnel.server->id));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.message(), "ICE restart failed: ICE restart circuit breaker is open");
}

}  // namespace
}  // namespace nqw::registry::test
