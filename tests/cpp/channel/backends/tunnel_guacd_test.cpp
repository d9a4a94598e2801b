// A guacd session through both channels: the local client on the
// server-mode end's listener, the scripted guacd behind the gateway end.
#include <asio/read.hpp>

#include "common/guacd_peer.hpp"
#include "tunnel_fixture.hpp"

namespace nqw::test {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

SettingsMap guacd_gateway_settings(unsigned port) {
    return {{"conversationType", "rdp"},
            {"guacd", {{"guacd_host", "127.0.0.1"}, {"guacd_port", port}}},
            {"guacd_params", {{"hostname", "desk"}, {"port", "3389"}}}};
}

// Reads until `needle` arrived or the far end closed (bounded by the socket's
// own end: the tunnel closes it at the latest with the session).
std::string read_until(tcp::socket& s, const std::string& needle, std::chrono::seconds limit = 10s) {
    std::string got;
    char buf[4096];
    auto until = std::chrono::steady_clock::now() + limit;
    s.non_blocking(true);
    while (got.find(needle) == std::string::npos && std::chrono::steady_clock::now() < until) {
        std::error_code ec;
        std::size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec == asio::error::would_block) {
            std::this_thread::sleep_for(2ms);
            continue;
        }
        got.append(buf, n);
        if (ec) break;
    }
    s.non_blocking(false);
    return got;
}

TEST(TunnelGuacd, SessionFlowsBothWaysAfterTheHandshake) {
    GuacdPeer guacd("session");
    ASSERT_NE(guacd.port, 0u);
    IoPool pool;
    TunnelPair t(pool, {{"conversationType", "rdp"}}, guacd_gateway_settings(guacd.port));
    asio::io_context io;
    tcp::socket s(io);
    s.connect(t.listen_ep);
    // What guacd sent right behind "ready" reaches the client, in order.
    std::string first = read_until(s, "4.sync,8.12345678;");
    EXPECT_EQ(first, "4.size,1.0,4.1024,3.768;4.sync,8.12345678;");
    asio::write(s, asio::buffer(std::string("5.mouse,1.1,1.2;")));
    std::string echoed = read_until(s, "5.mouse,1.1,1.2;");
    EXPECT_NE(echoed.find("5.mouse,1.1,1.2;"), std::string::npos) << echoed;
    EXPECT_EQ(channel::ChannelTestAccess::primary_guacd(*t.gateway->channel), std::optional<std::uint32_t>(1));
    s.close();
    // The session's end closes the connection on both sides.
    EXPECT_TRUE(wait_until([&] { return t.client_conns() == 0 && t.gateway_conns() == 0; }, 15s))
        << t.client_conns() << " " << t.gateway_conns();
}

TEST(TunnelGuacd, FailedHandshakeClosesTheLocalClient) {
    GuacdPeer guacd("error_on_connect");
    ASSERT_NE(guacd.port, 0u);
    IoPool pool;
    logger().clear();
    TunnelPair t(pool, {{"conversationType", "rdp"}}, guacd_gateway_settings(guacd.port));
    asio::io_context io;
    tcp::socket s(io);
    s.connect(t.listen_ep);
    auto start = std::chrono::steady_clock::now();
    std::string got = read_until(s, "\x01never", 15s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 12s);
    // The client is only told that the session is over.
    for (std::size_t at; (at = got.find("10.disconnect;")) != std::string::npos;) got.erase(at, 14);
    EXPECT_TRUE(got.empty()) << got;
    EXPECT_TRUE(wait_until([&] { return logger().count("Guacd handshake failed for conn_no 1") == 1; }));
    EXPECT_TRUE(channel::ChannelTestAccess::exiting(*t.gateway->channel));
    EXPECT_EQ(t.gateway_conns(), 0u);
    EXPECT_TRUE(wait_until([&] { return t.client_conns() == 0; }));
}

// Client input and guacd output can hold typed passwords: a malformed
// instruction is reported by position, length and error kind only, in the
// close text that reaches the far end and in every log line of either end.
TEST(TunnelGuacd, MalformedInstructionContentNeverLeavesTheGateway) {
    GuacdPeer guacd("session");
    ASSERT_NE(guacd.port, 0u);
    IoPool pool;
    logger().clear();
    TunnelPair t(pool, {{"conversationType", "rdp"}}, guacd_gateway_settings(guacd.port));
    asio::io_context io;
    tcp::socket s(io);
    s.connect(t.listen_ep);
    ASSERT_NE(read_until(s, "4.sync,8.12345678;").find("4.sync,8.12345678;"), std::string::npos);
    // The gateway's upload parser sees it on the way in; guacd echoes it and
    // the gateway's reader refuses it with ProtocolError.
    asio::write(s, asio::buffer(std::string("6.secret,9.topsecretX;")));
    const std::string close_text =
        "closed with error: Guacd protocol parsing error: InvalidFormat(\"Expected instruction terminator ';' but "
        "found another byte at buffer position 20 (instruction content was 20 bytes)";
    EXPECT_TRUE(wait_until([&] { return logger().any(close_text, log::Level::Error); })) << logger().dump();
    EXPECT_TRUE(wait_until([&] { return logger().count("UploadAccelerator: parse error") == 1; })) << logger().dump();
    EXPECT_TRUE(wait_until([&] { return t.client_conns() == 0; }));
    EXPECT_EQ(logger().count("topsecret"), 0u) << logger().dump();
}

}  // namespace
}  // namespace nqw::test
