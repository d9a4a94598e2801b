// Whole tunnels through the registry: a local TCP client reaches a TCP
// backend behind the far tube, with trickle ICE and without; closes through
// the registry end both tubes with their signals and router reports.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/in_process_tunnel.hpp"
#include "common/stream_check.hpp"
#include "common/tcp_backend.hpp"
#include "router/mock_router_suite.hpp"
#include "router/router_test_support.hpp"
#include "webrtc/child_process.hpp"

namespace nqw::registry::test {
namespace {

using nqw::test::connect_loopback;
using nqw::test::exchange_checked;
using nqw::test::InProcessTunnel;
using nqw::test::on_runtime;
using nqw::test::Received;
using nqw::test::TcpBackend;
using router::test::ScopedEnv;
using namespace std::chrono_literals;

constexpr std::size_t kUp = 6 * 1024 * 1024 + 17, kDown = 4 * 1024 * 1024 + 5;
constexpr std::uint32_t kUpSeed = 3, kDownSeed = 7;
constexpr int kStreamIoLimitS = 30;

// The backend answers each connection with its own stream while it checks
// the client's, read to EOF.
struct ChecksumBackend {
    std::mutex m;
    std::vector<Received> received;
    TcpBackend server{[this](int fd) {
        auto in = exchange_checked(fd, kDown, kDownSeed, kUpSeed, kStreamIoLimitS);
        std::lock_guard lk(m);
        received.push_back(in);
    }};
    std::optional<Received> first() {
        std::lock_guard lk(m);
        if (received.empty()) return std::nullopt;
        return received.front();
    }
};

bool wait_gone(TubeRegistry& reg, const std::string& id) {
    return nqw::test::wait_until([&] { return reg.get_tube_by_id(id) == nullptr; }, 20000ms);
}

struct TunnelCase {
    bool trickle;
    const char* listen;       // local_listen_addr
    const char* listen_host;  // how actual_local_listen_addr begins
    const char* name;
    friend void PrintTo(const TunnelCase& c, std::ostream* os) { *os << c.name; }
};

class TunnelThroughRegistry : public ::testing::TestWithParam<TunnelCase> {
protected:
    static void TearDownTestSuite() { webrtc::stack::drain_thread_pool(); }
};

// What the host receives from each creation: an offer from the server
// end, an answer from the gateway, and a listening address it can use.
void expect_creation_results(InProcessTunnel& t, const TunnelCase& param, const std::string& conversation) {
    EXPECT_TRUE(t.server_result.count("offer"));
    EXPECT_FALSE(t.server_result.count("answer"));
    EXPECT_TRUE(t.gateway_result.count("answer"));
    EXPECT_FALSE(t.gateway_result.count("offer"));
    const auto offer = core::decode_base64(t.server_result["offer"], core::Base64Alphabet::Standard);
    ASSERT_TRUE(offer.ok());
    const std::string offer_text(offer.value().begin(), offer.value().end());
    EXPECT_NE(offer_text.find("a=norvel-webrtc:"), std::string::npos);
    // Without trickle ICE the offer carries its candidates; with it they come as signals.
    EXPECT_EQ(offer_text.find("a=candidate:") != std::string::npos, !param.trickle);
    // The listening address is a socket address the host can connect to.
    ASSERT_EQ(t.listen_addr().rfind(param.listen_host, 0), 0u) << t.listen_addr();
    EXPECT_EQ(t.registry().get_tube_by_conversation_id(conversation), t.gateway);  // the later creation wins

}

// Closing the server tube through the registry: its channel_closed
// signal, both maps cleared; the gateway's channel sees its control
// connection end and closes its own tube.
void expect_registry_close(InProcessTunnel& t, const std::string& conversation) {
    const auto server_id = t.server->id, gateway_id = t.gateway->id;
    auto closed = on_runtime(t.registry().close_tube_via_actor(server_id, std::nullopt));
    ASSERT_TRUE(closed.ok()) << closed.message();
    EXPECT_EQ(t.registry().get_tube_by_id(server_id), nullptr);
    auto signals = t.server_signals.of_kind("channel_closed");
    ASSERT_EQ(signals.size(), 1u);
    const auto doc = nlohmann::json::parse(signals[0].data);
    EXPECT_EQ(doc, nlohmann::json::parse(R"({"channel_id":")" + conversation +
                                         R"(","close_reason":{"code":12,"is_critical":false,"is_retryable":false,)"
                                         R"("name":"AdminClosed"},"outcome":"tube_closed"})"));
    EXPECT_EQ(signals[0].conversation_id, conversation);
    EXPECT_EQ(t.server->get_status(), tube::TubeStatus::Closed);
    // A second close of the same id finds nothing.
    auto again = on_runtime(t.registry().close_tube_via_actor(server_id, std::nullopt));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.message(), "Tube not found: " + server_id);
    EXPECT_TRUE(wait_gone(t.registry(), gateway_id)) << "gateway tube still registered";
    EXPECT_EQ(t.registry().get_tube_by_conversation_id(conversation), nullptr);
}

TEST_P(TunnelThroughRegistry, ChecksummedStreamBothWaysWithHalfClose) {
    const auto& param = GetParam();
    const bool trickle = param.trickle;
    ChecksumBackend backend;
    InProcessTunnel t;
    InProcessTunnel::Options o;
    o.trickle_ice = trickle;
    o.conversation = std::string("conv-") + param.name;
    o.server_settings["local_listen_addr"] = param.listen;
    o.gateway_settings = InProcessTunnel::port_forward(backend.server.port());
    ASSERT_TRUE(t.open(o)) << t.error;

    expect_creation_results(t, param, o.conversation);
    if (HasFatalFailure()) return;

    ASSERT_TRUE(t.wait_ready()) << "server " << tube::tube_status_name(t.server->get_status()) << ", gateway "
                                << tube::tube_status_name(t.gateway->get_status());
    if (trickle) {
        EXPECT_FALSE(t.server_signals.of_kind("icecandidate").empty());
    }
    EXPECT_TRUE(nqw::test::wait_until([&] { return !t.server_signals.of_kind("connection_state_changed").empty(); }));
    EXPECT_EQ(t.server_signals.of_kind("connection_state_changed").front().data, "connected");

    int fd = connect_loopback(t.listen_addr());
    ASSERT_GE(fd, 0);
    const auto got = exchange_checked(fd, kUp, kUpSeed, kDownSeed, kStreamIoLimitS);
    ::close(fd);
    EXPECT_EQ(got.count, kDown);
    EXPECT_FALSE(got.first_mismatch) << "first bad byte at " << *got.first_mismatch;
    ASSERT_TRUE(nqw::test::wait_until([&] { return backend.first().has_value(); }, 20000ms));
    EXPECT_EQ(backend.first()->count, kUp);
    EXPECT_FALSE(backend.first()->first_mismatch) << "first bad byte at " << *backend.first()->first_mismatch;

    expect_registry_close(t, o.conversation);
}

INSTANTIATE_TEST_SUITE_P(Ice, TunnelThroughRegistry,
                         ::testing::Values(TunnelCase{true, "127.0.0.1:0", "127.0.0.1:", "Trickle"},
                                           TunnelCase{false, "127.0.0.1:0", "127.0.0.1:", "Gathered"},
                                           TunnelCase{true, "::1", "[::1]:", "BareIpv6"},
                                           TunnelCase{true, "[::1]:0", "[::1]:", "BracketedIpv6"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Reports to the router: the registry's close tells it about every
// channel of the tube before the tube counts as Closed.
class TunnelReports : public router::test::MockRouterSuite<1> {
protected:
    static void TearDownTestSuite() {
        router::test::MockRouterSuite<1>::TearDownTestSuite();
        webrtc::stack::drain_thread_pool();
    }
    std::vector<nlohmann::json> reports(const std::string& state, const std::string& token) {
        std::vector<nlohmann::json> out;
        for (const auto& r : mock->requests()) {
            if (r.value("path", "") != "/api/device/connect_state") continue;
            auto body = nlohmann::json::parse(r.value("body", "{}"), nullptr, false);
            if (body.is_discarded()) continue;
            if (body.value("type", "") == state && body.value("token", "") == token) out.push_back(body);
        }
        return out;
    }
};

TEST_F(TunnelReports, RegistryCloseReportsEachChannelToTheRouter) {
    ScopedEnv host("VQEL_ROUTER_HOST", mock->url("ok"));
    auto& logs = router::test::logs();
    ChecksumBackend backend;
    InProcessTunnel t;
    InProcessTunnel::Options o;
    o.conversation = "conv-reports";
    o.callback_token = "token-server";
    o.gateway_token = "token-gateway";
    o.qzv_config = pki->devices()[0].qzv_config;
    o.gateway_settings = InProcessTunnel::port_forward(backend.server.port());
    ASSERT_TRUE(t.open(o)) << t.error;
    ASSERT_TRUE(t.wait_ready());
    // The gateway reports its open (the server-mode end reports nothing).
    ASSERT_TRUE(nqw::test::wait_until([&] { return !reports("connection_open", "token-gateway").empty(); }, 20000ms));
    EXPECT_TRUE(reports("connection_open", "token-server").empty());

    const auto gateway_id = t.gateway->id;
    const auto mark = logs.mark();
    auto closed = on_runtime(t.registry().close_tube_via_actor(gateway_id, CloseConnectionReason::Normal));
    ASSERT_TRUE(closed.ok()) << closed.message();
    // The registry's close reported the channel before it marked the tube
    // Closed (a Closed tube's reports are skipped).
    std::size_t sent_at = 0, closed_at = 0, i = 0;
    for (const auto& r : logs.all_since(mark)) {
        ++i;
        if (!sent_at && r.message.rfind("Connection close callback sent successfully (tube_id: " + gateway_id, 0) == 0)
            sent_at = i;
        if (!closed_at && r.message.rfind("Status set to Closed (tube_id: " + gateway_id, 0) == 0) closed_at = i;
    }
    EXPECT_GT(sent_at, 0u);
    EXPECT_GT(closed_at, sent_at);
    // That report, and the data channel's own close report, reach the router.
    EXPECT_TRUE(nqw::test::wait_until([&] { return reports("connection_close", "token-gateway").size() >= 2; }, 20000ms))
        << reports("connection_close", "token-gateway").size();
    for (const auto& r : reports("connection_close", "token-gateway")) EXPECT_EQ(r.value("terminated", false), true);
    auto signals = t.gateway_signals.of_kind("channel_closed");
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(signals[0].data)["close_reason"]["name"], "Normal");
    // The server's tube goes too, when its control connection ends.
    EXPECT_TRUE(wait_gone(t.registry(), t.server->id));
}

}  // namespace
}  // namespace nqw::registry::test

namespace nqw::registry::test {
namespace {

// The same tunnel across two processes, as deployed: the gateway tube runs
// in a child process and the SDP travels over its pipes.
TEST(TunnelAcrossProcesses, ChecksummedStreamBothWaysAndCloseReachesTheOtherProcess) {
    ChecksumBackend backend;
    CreateTubeRequest s;
    s.conversation_id = "conv-process";
    s.settings = {{"conversationType", "tunnel"}, {"local_listen_addr", "127.0.0.1:0"}};
    s.trickle_ice = false;
    s.callback_token = "token-process";
    s.client_version = "test-1.0";
    s.qzv_config = "TEST_MODE_QZV_CONFIG";
    s.signal_sender = [](SignalMessage) { return true; };
    auto& reg = TubeRegistry::instance();
    auto made = on_runtime(reg.create_tube_via_actor(s));
    ASSERT_TRUE(made.ok()) << made.message();
    auto server = reg.get_tube_by_id(made.value()["tube_id"]);
    ASSERT_TRUE(server);

    webrtc::test::ChildProcess child({NQW_GATEWAY_PEER}, /*quiet_stderr=*/true);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.write_line("OFFER " + made.value()["offer"] + " " + std::to_string(backend.server.port())));
    auto line = child.read_line(30000ms);
    ASSERT_TRUE(line) << "no answer from the gateway process";
    ASSERT_EQ(line->rfind("ANSWER ", 0), 0u) << *line;
    auto answer = core::decode_base64(line->substr(7), core::Base64Alphabet::Standard);
    ASSERT_TRUE(answer.ok());
    auto applied = on_runtime(
        tube::set_remote_description(server, std::string(answer.value().begin(), answer.value().end()), true));
    ASSERT_TRUE(applied.ok()) << applied.message();
    ASSERT_TRUE(nqw::test::wait_until([&] { return server->get_status() == tube::TubeStatus::Ready; }, 20000ms));

    int fd = connect_loopback(made.value()["actual_local_listen_addr"]);
    ASSERT_GE(fd, 0);
    const auto got = exchange_checked(fd, kUp, kUpSeed, kDownSeed, kStreamIoLimitS);
    ::close(fd);
    EXPECT_EQ(got.count, kDown);
    EXPECT_FALSE(got.first_mismatch) << "first bad byte at " << *got.first_mismatch;
    ASSERT_TRUE(nqw::test::wait_until([&] { return backend.first().has_value(); }, 20000ms));
    EXPECT_EQ(backend.first()->count, kUp);
    EXPECT_FALSE(backend.first()->first_mismatch) << "first bad byte at " << *backend.first()->first_mismatch;

    ASSERT_TRUE(on_runtime(reg.close_tube_via_actor(server->id, std::nullopt)).ok());
    auto gone = child.read_line(30000ms);
    ASSERT_TRUE(gone) << "the gateway process kept its tube";
    EXPECT_EQ(*gone, "GONE");
}

}  // namespace
}  // namespace nqw::registry::test
