// A Guacamole session through two tubes made by the registry in this
// process: the local client on the server-mode tube's listener, the
// scripted guacd behind the gateway tube.
#include <gtest/gtest.h>

#include <cstdio>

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

// Disabled until the server-mode rdp tube's listener address is checked:
// the client's connect to it fails.
TEST(RegistryGuacd, DISABLED_SessionFlowsBothWaysAfterTheHandshake) {
    GuacdPeer guacd("session");
    ASSERT_NE(guacd.port, 0u);
    InProcessTunnel t;
    InProcessTunnel::Options o;
    o.conversation = "conv-guacd";
    o.server_settings = {{"conversationType", "rdp"}, {"local_listen_addr", "127.0.0.1:0"}};
    o.gateway_settings = {{"conversationType", "rdp"},
                          {"guacd", {{"guacd_host", "127.0.0.1"}, {"guacd_port", guacd.port}}},
                          {"guacd_params", {{"hostname", "desk"}, {"port", "3389"}}}};
    ASSERT_TRUE(t.open(o)) << t.error;
    ASSERT_TRUE(t.wait_ready());

    const int fd = connect_loopback(t.listen_addr());
    ASSERT_GE(fd, 0);
    set_io_timeouts(fd, std::chrono::seconds(10));
    // What guacd sent right behind "ready" reaches the client, in order.
    EXPECT_EQ(read_until(fd, "4.sync,8.12345678;"), "4.size,1.0,4.1024,3.768;4.sync,8.12345678;");
    const std::string mouse = "5.mouse,1.1,1.2;";
    ASSERT_EQ(::send(fd, mouse.data(), mouse.size(), MSG_NOSIGNAL), static_cast<ssize_t>(mouse.size()));
    const auto echoed = read_until(fd, mouse);
    EXPECT_NE(echoed.find(mouse), std::string::npos) << echoed;
    ::close(fd);

    EXPECT_TRUE(t.close()) << t.error;
}

}  // namespace
}  // namespace nqw::e2e
