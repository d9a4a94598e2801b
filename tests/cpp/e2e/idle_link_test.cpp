// An idle tube keeps its pair's consent checks going, and a tube whose link
// goes silent (every packet dropped, the link up) is still declared
// disconnected and then failed within the stack's time-outs, and closed.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "common/netns_pair.hpp"
#include "e2e/e2e_support.hpp"
#include "e2e/peer_process.hpp"
#include "webrtc/isolated_api.hpp"
#include "webrtc/stack/stats.hpp"

namespace nqw::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Checks answered on the selected pair of a tube's peer connection so far.
std::uint64_t checks_answered(const registry::TubePtr& tube) {
    auto task = [](registry::TubePtr t) -> asio::awaitable<std::uint64_t> {
        auto peer = t->peer_connection();
        if (!peer) co_return 0;
        auto op = peer->peer_connection()->get_stats_report();
        const auto report = co_await std::move(op);
        std::uint64_t n = 0;
        for (const auto& [id, rec] : report)
            if (const auto* p = rec.as<webrtc::stack::CandidatePairRecord>(); p && p->nominated) n += p->responses_received;
        co_return n;
    };
    return on_runtime(task(tube));
}

TEST(IdleTube, KeepsGettingItsPairsConsentChecksAnsweredAndStaysUsable) {
    TcpBackend backend([](int fd) {
        char b[64];
        for (int i = 0; i < 100; ++i) {
            const auto n = ::recv(fd, b, sizeof b, 0);
            if (n <= 0 || ::send(fd, b, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
        }
    });
    InProcessTunnel t;
    auto o = InProcessTunnel::forwarding_to(backend.port(), "conv-idle-consent");
    ASSERT_TRUE(t.open(o)) << t.error;
    ASSERT_TRUE(t.wait_ready());

    // No byte crosses the tunnel: only the ICE agents' own checks are
    // answered. The first few come fast while the pair settles; the count
    // from then on is the checks of a stable pair.
    constexpr std::uint64_t kSettling = 8;
    ASSERT_TRUE(test::wait_until(
        [&] { return checks_answered(t.server) >= kSettling && checks_answered(t.gateway) >= kSettling; }, 40s));
    const std::uint64_t server0 = checks_answered(t.server), gateway0 = checks_answered(t.gateway);
    EXPECT_TRUE(test::wait_until(
        [&] { return checks_answered(t.server) >= server0 + 2 && checks_answered(t.gateway) >= gateway0 + 2; }, 40s))
        << "server " << server0 << " -> " << checks_answered(t.server) << ", gateway " << gateway0 << " -> "
        << checks_answered(t.gateway);
    EXPECT_EQ(t.server->get_status(), tube::TubeStatus::Ready);
    EXPECT_EQ(t.gateway->get_status(), tube::TubeStatus::Ready);

    const int fd = connect_loopback(t.listen_addr());
    ASSERT_GE(fd, 0);
    set_io_timeouts(fd, 10s);
    char b = 'x';
    EXPECT_EQ(::send(fd, &b, 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(::recv(fd, &b, 1, 0), 1);
    ::close(fd);
    EXPECT_TRUE(t.close());
}

// Two tunnel_peer processes in two namespaces, without trickle ICE: a lost
// connection is left to the stack, which reports it to the host.
TEST(SilentLink, IsDeclaredDisconnectedThenFailedWithinTheStacksTimeoutsAndTheTubeCloses) {
    std::string why;
    auto pair = test::NetnsPair::make("silent", 91, why);
    if (!pair) GTEST_SKIP() << "no network namespaces: " << why;
    std::unique_ptr<TcpBackend> backend;
    test::NetnsPair::in_netns(pair->ns_b(), [&] { backend = std::make_unique<TcpBackend>([](int) {}); });
    ASSERT_TRUE(backend);
    const json server = {{"conversationType", "tunnel"}, {"local_listen_addr", "127.0.0.1:0"}};
    const json gateway = {{"conversationType", "tunnel"}, {"target_host", "127.0.0.1"}, {"target_port", backend->port()}};
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    PeerProcess gw(NQW_TUNNEL_PEER, "gateway", fds[1], false, gateway.dump(), test::NetnsPair::exec_prefix(pair->ns_b()));
    PeerProcess sv(NQW_TUNNEL_PEER, "server", fds[0], false, server.dump(), test::NetnsPair::exec_prefix(pair->ns_a()));
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_TRUE(sv.started() && gw.started());
    ASSERT_TRUE(sv.wait_for("ready", 60s));
    ASSERT_TRUE(gw.wait_for("ready", 60s));

    ASSERT_TRUE(pair->drop_udp());
    // Not receiving for the disconnected time-out is the latest the stack
    // may notice; the failure follows once the pair has been dead as long.
    const auto slack = 15s;
    const auto disconnected = std::chrono::seconds(webrtc::kIceDisconnectedTimeoutS) + slack;
    const auto failed = std::chrono::seconds(webrtc::kIceFailedTimeoutS) + slack;
    EXPECT_TRUE(sv.wait_for("state disconnected", disconnected)) << "not declared disconnected";
    EXPECT_TRUE(sv.wait_for("state failed", failed)) << "not declared failed";
    const auto closed = sv.wait_for("channel_closed ", 30s);
    ASSERT_TRUE(closed) << "the tube did not close";
    EXPECT_EQ(json::parse(*closed)["close_reason"]["name"], "ConnectionFailed") << *closed;
    EXPECT_TRUE(sv.wait_for("gone", 30s));
}

}  // namespace
}  // namespace nqw::e2e
