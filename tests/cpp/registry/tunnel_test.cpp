// Whole tunnels through the registry: a local TCP client reaches a TCP
// backend behind the far tube, with trickle ICE and without; closes through
// the registry end both tubes with their signals and router reports.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "router/mock_router_suite.hpp"
#include "router/router_test_support.hpp"
#include "tunnel_fixture.hpp"

namespace nqw::registry::test {
namespace {

using router::test::ScopedEnv;
using namespace std::chrono_literals;

constexpr std::size_t kUp = 6 * 1024 * 1024 + 17, kDown = 4 * 1024 * 1024 + 5;

// The backend answers each connection with its own stream while it reads
// the client's to EOF.
struct ChecksumBackend {
    std::vector<std::uint8_t> down = Stream::bytes(kDown, 7);
    std::mutex m;
    std::vector<Stream> received;
    TcpBackend server{[this](int fd) {
        auto in = exchange_streams(fd, down);
        std::lock_guard lk(m);
        received.push_back(in);
    }};
    std::optional<Stream> first() {
        std::lock_guard lk(m);
        if (received.empty()) return std::nullopt;
        return received.front();
    }
};

bool wait_gone(TubeRegistry& reg, const std::string& id) {
    return nqw::test::wait_until([&] { return reg.get_tube_by_id(id) == nullptr; }, 20000ms);
}

class TunnelThroughRegistry : public ::testing::TestWithParam<bool> {
protected:
    static void TearDownTestSuite() { webrtc::stack::drain_thread_pool(); }
};

TEST_P(TunnelThroughRegistry, ChecksummedStreamBothWaysWithHalfClose) {
    const bool trickle = GetParam();
    ChecksumBackend backend;
    Tunnel t;
    Tunnel::Options o;
    o.trickle_ice = trickle;
    o.conversation = trickle ? "conv-trickle" : "conv-gathered";
    o.backend_port = backend.server.port();
    ASSERT_TRUE(t.open(o)) << t.error;

    // What the host receives from each creation.
    EXPECT_TRUE(t.server_result.count("offer"));
    EXPECT_FALSE(t.server_result.count("answer"));
    EXPECT_TRUE(t.gateway_result.count("answer"));
    EXPECT_FALSE(t.gateway_result.count("offer"));
    const auto offer = router::decode_base64(t.server_result["offer"], router::Base64Alphabet::Standard);
    ASSERT_TRUE(offer.ok());
    const std::string offer_text(offer.value().begin(), offer.value().end());
    EXPECT_NE(offer_text.find("a=norvel-webrtc:"), std::string::npos);
    // Without trickle ICE the offer carries its candidates; with it they come as signals.
    EXPECT_EQ(offer_text.find("a=candidate:") != std::string::npos, !trickle);
    ASSERT_EQ(t.listen_addr().rfind("127.0.0.1:", 0), 0u) << t.listen_addr();
    EXPECT_EQ(t.registry().get_tube_by_conversation_id(o.conversation), t.gateway);  // the later creation wins

    ASSERT_TRUE(t.wait_ready()) << "server " << tube::tube_status_name(t.server->get_status()) << ", gateway "
                                << tube::tube_status_name(t.gateway->get_status());
    if (trickle) EXPECT_FALSE(t.server_signals.of_kind("icecandidate").empty());
    EXPECT_TRUE(nqw::test::wait_until([&] { return !t.server_signals.of_kind("connection_state_changed").empty(); }));
    EXPECT_EQ(t.server_signals.of_kind("connection_state_changed").front().data, "connected");

    int fd = connect_loopback(t.listen_addr());
    ASSERT_GE(fd, 0);
    const auto up = Stream::bytes(kUp, 3);
    const auto got = exchange_streams(fd, up);
    ::close(fd);
    EXPECT_EQ(got.count, kDown);
    EXPECT_EQ(got.digest, Stream::of(backend.down).digest);
    ASSERT_TRUE(nqw::test::wait_until([&] { return backend.first().has_value(); }, 20000ms));
    EXPECT_EQ(backend.first()->count, kUp);
    EXPECT_EQ(backend.first()->digest, Stream::of(up).digest);

    // Closing the server tube through the registry: its channel_closed
    // signal, both maps cleared; the gateway's channel sees its control
    // connection end and closes its own tube.
    const auto server_id = t.server->id, gateway_id = t.gateway->id;
    auto closed = run_on_runtime(t.registry().close_tube_via_actor(server_id, std::nullopt));
    ASSERT_TRUE(closed.ok()) << closed.message();
    EXPECT_EQ(t.registry().get_tube_by_id(server_id), nullptr);
    auto signals = t.server_signals.of_kind("channel_closed");
    ASSERT_EQ(signals.size(), 1u);
    const auto doc = nlohmann::json::parse(signals[0].data);
    EXPECT_EQ(doc, nlohmann::json::parse(R"({"channel_id":")" + o.conversation +
                                         R"(","close_reason":{"code":12,"is_critical":false,"is_retryable":false,)"
                                         R"("name":"AdminClosed"},"outcome":"tube_closed"})"));
    EXPECT_EQ(signals[0].conversation_id, o.conversation);
    EXPECT_EQ(t.server->get_status(), tube::TubeStatus::Closed);
    // A second close of the same id finds nothing.
    auto again = run_on_runtime(t.registry().close_tube_via_actor(server_id, std::nullopt));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.message(), "Tube not found: " + server_id);
    EXPECT_TRUE(wait_gone(t.registry(), gateway_id)) << "gateway tube still registered";
    EXPECT_EQ(t.registry().get_tube_by_conversation_id(o.conversation), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Ice, TunnelThroughRegistry, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Trickle" : "Gathered"; });

}  // namespace
}  // namespace nqw::registry::test
