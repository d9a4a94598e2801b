// The tunnel as it is deployed: each tube in a process of its own, made by
// that process's registry, the offer, answer and candidates passed between
// the processes over a socket. A port forward carries a GB-scale stream
// each way with half-close, checked byte for byte; curl reaches a loopback
// HTTP server through the SOCKS5 listener; the close ends both processes'
// tubes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "channel/backends/http_fixture.hpp"
#include "common/run_command.hpp"
#include "e2e/peer_process.hpp"
#include "e2e/e2e_support.hpp"

namespace nqw::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::run_command;

// Bytes each way: a GiB with trickle ICE (how it is deployed), a quarter of
// that with gathered candidates, so the pair stays under a minute on two
// cores; NQW_E2E_STREAM_BYTES overrides both (e.g. for a quick local run).
std::uint64_t stream_bytes(bool trickle) {
    if (const char* v = std::getenv("NQW_E2E_STREAM_BYTES")) return std::strtoull(v, nullptr, 10);
    return trickle ? 1ull << 30 : 1ull << 28;
}

class TwoProcessTunnelTest : public ::testing::TestWithParam<bool> {};

// Both ways at once is what once filled the data channel's send buffer past
// the stack's limit: the stack refused a message and both streams ended
// early, each with every byte that arrived correct.
TEST_P(TwoProcessTunnelTest, GigabyteStreamBothWaysWithHalfClose) {
    const std::uint64_t n = stream_bytes(GetParam());
    std::mutex m;
    std::vector<Received> at_backend;
    TcpBackend backend([&](int fd) {
        auto got = exchange_checked(fd, n + 3, 22, 11);
        std::lock_guard lk(m);
        at_backend.push_back(got);
    });
    const json server = {{"conversationType", "tunnel"}, {"local_listen_addr", "127.0.0.1:0"}};
    const json gateway = {{"conversationType", "tunnel"}, {"target_host", "127.0.0.1"}, {"target_port", backend.port()}};
    TwoProcessTunnel t;
    ASSERT_TRUE(t.open(NQW_TUNNEL_PEER, GetParam(), server.dump(), gateway.dump())) << t.error;
    ASSERT_EQ(t.listen_addr.rfind("127.0.0.1:", 0), 0u) << t.listen_addr;

    const int fd = connect_loopback(t.listen_addr);
    ASSERT_GE(fd, 0);
    const auto got = exchange_checked(fd, n, 11, 22);
    ::close(fd);
    EXPECT_TRUE(got.matches(n + 3)) << "client got " << got.count << " of " << n + 3 << ", first bad byte at "
                                    << got.first_mismatch.value_or(~0ull);
    ASSERT_TRUE(nqw::test::wait_until(
        [&] {
            std::lock_guard lk(m);
            return !at_backend.empty();
        },
        30000ms));
    EXPECT_TRUE(at_backend[0].matches(n)) << "backend got " << at_backend[0].count << " of " << n
                                          << ", first bad byte at " << at_backend[0].first_mismatch.value_or(~0ull);

    // The server end's close through its registry ends the gateway's tube in
    // the other process too (its control connection ends).
    t.server->command("close");
    EXPECT_EQ(t.server->wait_for("closed ", 30000ms).value_or("(none)"), "Closed");
    EXPECT_EQ(t.server->wait_exit(10000ms).value_or(-1), 0);
}

TEST_P(TwoProcessTunnelTest, CurlThroughSocks5Listener) {
    std::string body(200000, 'x');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = char('a' + i % 23);
    test::LoopbackHttpServer http(200, body);
    const json server = {{"conversationType", "tunnel"}, {"socks_mode", true}, {"local_listen_addr", "127.0.0.1:0"}};
    const json gateway = {{"conversationType", "tunnel"},
                          {"socks_mode", true},
                          {"allowed_hosts", "127.0.0.1"},
                          {"allowed_ports", std::to_string(http.port())}};
    TwoProcessTunnel t;
    ASSERT_TRUE(t.open(NQW_TUNNEL_PEER, GetParam(), server.dump(), gateway.dump())) << t.error;

    const std::string out = ::testing::TempDir() + "e2e_curl_" + std::to_string(::getpid());
    std::remove(out.c_str());
    // Allowed, then a port the gateway refuses.
    auto [code, rc] = run_command("curl -s --max-time 20 --socks5-hostname " + t.listen_addr + " -o " + out +
                                  " -w '%{http_code}' http://127.0.0.1:" + std::to_string(http.port()) + "/page");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(code, "200");
    std::string got;
    if (FILE* f = std::fopen(out.c_str(), "rb")) {
        char buf[65536];
        std::size_t k;
        while ((k = std::fread(buf, 1, sizeof buf, f)) > 0) got.append(buf, k);
        std::fclose(f);
    }
    std::remove(out.c_str());
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body);
    ASSERT_EQ(http.requests().size(), 1u);
    EXPECT_NE(http.requests()[0].head.find("GET /page"), std::string::npos);

    auto refused = run_command("curl -s --max-time 20 --socks5-hostname " + t.listen_addr +
                               " -o /dev/null http://127.0.0.1:1/");
    EXPECT_NE(refused.second, 0);
    EXPECT_EQ(http.requests().size(), 1u);

    t.gateway->command("close");
    EXPECT_EQ(t.gateway->wait_for("closed ", 30000ms).value_or("(none)"), "Closed");
}

INSTANTIATE_TEST_SUITE_P(Ice, TwoProcessTunnelTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Trickle" : "Gathered"; });

}  // namespace
}  // namespace nqw::e2e
