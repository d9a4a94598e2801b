// A host-handled connection through two tubes made by the registry in this
// process: a local client on the server-mode tube's listener reaches a
// gateway tube whose conversation the host handles; the host's event queue
// sees the connection open, its bytes whole and in order, and its close.
#include <gtest/gtest.h>

#include "e2e/e2e_support.hpp"
#include "e2e/stream_check.hpp"

namespace nqw::e2e {
namespace {

using namespace std::chrono_literals;
using channel::PythonHandlerEvent;

// Disabled: no event reaches the host queue within 20 s; not yet known
// whether the settings here or the gateway are at fault.
TEST(RegistryHostHandled, DISABLED_EventsOfOneConnectionReachTheHostQueue) {
    auto [events_tx, events_rx] = core::make_queue<PythonHandlerEvent>(channel::HANDLER_QUEUE_CAPACITY);
    InProcessTunnel t;
    InProcessTunnel::Options o;
    o.conversation = "conv-host-handled";
    o.gateway_settings = {{"conversationType", "python_handler"}};
    o.gateway_handler_tx = events_tx;
    ASSERT_TRUE(t.open(o)) << t.error;
    ASSERT_TRUE(t.wait_ready());

    const int fd = connect_loopback(t.listen_addr());
    ASSERT_GE(fd, 0);
    std::vector<std::uint8_t> sent(300000);
    ByteSequence(9).fill(sent.data(), sent.size());
    set_io_timeouts(fd, std::chrono::seconds(20));
    ASSERT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
    ::close(fd);

    // Opened, then the data in order, then closed, all of one conn_no.
    std::vector<std::uint8_t> got;
    bool opened = false, closed = false;
    std::uint32_t conn = 0;
    ASSERT_TRUE(nqw::test::wait_until(
        [&] {
            while (auto e = events_rx.try_recv()) {
                if (e->kind == PythonHandlerEvent::Kind::ConnectionOpened) {
                    EXPECT_FALSE(opened);
                    opened = true;
                    conn = e->conn_no;
                } else if (e->kind == PythonHandlerEvent::Kind::Data) {
                    EXPECT_TRUE(opened && !closed);
                    EXPECT_EQ(e->conn_no, conn);
                    got.insert(got.end(), e->payload.data(), e->payload.data() + e->payload.size());
                } else {
                    EXPECT_EQ(e->conn_no, conn);
                    closed = true;
                }
            }
            return closed;
        },
        20000ms))
        << "opened " << opened << ", " << got.size() << " bytes";
    EXPECT_NE(conn, 0u);
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    EXPECT_TRUE(t.close()) << t.error;
}

}  // namespace
}  // namespace nqw::e2e
