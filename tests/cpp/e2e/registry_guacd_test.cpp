// A Guacamole session through two tubes made by the registry in this
// process: the local client on the server-mode tube's listener, the
// scripted guacd behind the gateway tube.
#include <gtest/gtest.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "common/guacd_peer.hpp"
#include "e2e/e2e_support.hpp"

namespace nqw::e2e {
namespace {

using namespace std::chrono_literals;

using test::GuacdPeer;

// Reads until `needle` arrived, the far end closed or the socket's own
// receive time-out passed.
std::string read_until(int fd, const std::string& needle) {
    std::string got;
    char buf[4096];
    for (int i = 0; i < 10000 && got.find(needle) == std::string::npos; ++i) {
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// The server-mode end is a port forward: only SOCKS5 and port-forward
// channels take `local_listen_addr`, so an rdp tube on the offering side has
// no listener. The gateway end speaks to guacd.
TEST(RegistryGuacd, SessionFlowsBothWaysAfterTheHandshake) {
    GuacdPeer guacd("session");
    ASSERT_NE(guacd.port, 0u);
    InProcessTunnel t;
    InProcessTunnel::Options o;
    o.conversation = "conv-guacd";
    o.gateway_settings = {{"conversationType", "rdp"},
                          {"guacd", {{"guacd_host", "127.0.0.1"}, {"guacd_port", guacd.port}}},
                          {"guacd_params", {{"hostname", "desk"}, {"port", "3389"}}}};
    ASSERT_TRUE(t.open(o)) << t.error;
    ASSERT_TRUE(t.wait_ready());

    const int fd = connect_loopback(t.listen_addr());
    ASSERT_GE(fd, 0) << t.listen_addr();
    set_io_timeouts(fd, std::chrono::seconds(10));
    // What guacd sent right behind "ready" reaches the client, in order.
    EXPECT_EQ(read_until(fd, "4.sync,8.12345678;"), "4.size,1.0,4.1024,3.768;4.sync,8.12345678;");
    const std::string mouse = "5.mouse,1.1,1.2;";
    ASSERT_EQ(::send(fd, mouse.data(), mouse.size(), MSG_NOSIGNAL), static_cast<ssize_t>(mouse.size()));
    const auto echoed = read_until(fd, mouse);
    EXPECT_NE(echoed.find(mouse), std::string::npos) << echoed;
    ::close(fd);

    // The client's end ends the guacd session, and with it the gateway's
    // channel; its host hears of it and closes the gateway tube.
    ASSERT_TRUE(nqw::test::wait_until([&] { return !t.gateway_signals.of_kind("channel_closed").empty(); },
                                      std::chrono::seconds(20)));
    const auto closed = nlohmann::json::parse(t.gateway_signals.of_kind("channel_closed").front().data);
    EXPECT_EQ(closed.value("channel_id", ""), o.conversation);
    EXPECT_EQ(closed.value("outcome", ""), "normal_exit");
    auto gone = on_runtime(InProcessTunnel::registry().close_tube_via_actor(t.gateway->id, std::nullopt));
    EXPECT_TRUE(gone.ok()) << gone.message();
    EXPECT_TRUE(t.close()) << t.error;
}

}  // namespace
}  // namespace nqw::e2e
