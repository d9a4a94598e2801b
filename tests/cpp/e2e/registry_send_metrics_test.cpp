// The send figures of a conversation, through two tubes made by the registry
// in this process: what a sent frame and a refused send leave in the record
// the host reads.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "e2e/e2e_support.hpp"
#include "metrics/collector.hpp"

namespace nqw::e2e {
namespace {

using namespace std::chrono_literals;

// The record after a statistics fold, which copies the live counters.
std::optional<metrics::ConnectionMetrics> send_metrics_folded(const std::string& conv) {
    auto& collector = *metrics::METRICS_COLLECTOR();
    collector.update_webrtc_stats(conv, {});
    return collector.get_connection_metrics(conv);
}

TEST(RegistrySendMetrics, SentFramesAndARefusedSendReachTheRecord) {
    // Writes until the tunnel stops taking its bytes (bounded).
    std::atomic<bool> stop{false};
    TcpBackend backend([&](int fd) {
        static const char chunk[8192] = {};
        for (int i = 0; i < 100000 && !stop.load(); ++i)
            if (::send(fd, chunk, sizeof chunk, MSG_NOSIGNAL) <= 0) break;
    });
    InProcessTunnel t;
    auto o = InProcessTunnel::forwarding_to(backend.port(), "conv-send-metrics");
    ASSERT_TRUE(t.open(o)) << t.error;
    ASSERT_TRUE(t.wait_ready());

    const int fd = connect_loopback(t.listen_addr());
    ASSERT_GE(fd, 0) << t.listen_addr();
    set_io_timeouts(fd, std::chrono::seconds(10));
    ASSERT_EQ(::send(fd, "go", 2, MSG_NOSIGNAL), 2);
    // The client reads all along: a client that stopped would fill the
    // client end's buffer up to its cap, which closes the connection, and
    // then no frame would be left to fail.
    std::atomic<std::size_t> got{0};
    std::thread reader([&] {
        char sink[65536];
        for (int i = 0; i < 1000000 && !stop.load(); ++i) {
            const auto n = ::recv(fd, sink, sizeof sink, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
    });
    struct Join {
        std::thread& t;
        std::atomic<bool>& stop;
        int fd;
        ~Join() {
            stop.store(true);
            ::shutdown(fd, SHUT_RDWR);
            t.join();
            ::close(fd);
        }
    } join{reader, stop, fd};
    ASSERT_TRUE(test::wait_until([&] { return got.load() >= 256u * 1024u; }, 10s)) << got.load();

    // Both ends' sends were counted with their time, a fraction of a
    // millisecond on loopback.
    std::optional<metrics::ConnectionMetrics> m;
    ASSERT_TRUE(test::wait_until([&] { return (m = send_metrics_folded(o.conversation)) && m->p95_latency > 0ns; }, 10s));
    EXPECT_GT(m->messages_sent, 10u);
    EXPECT_EQ(m->total_errors, 0u);

    // From now on the gateway's data channel refuses every send, as it does
    // while it closes: the backend's next frame fails.
    auto dc = t.gateway->get_data_channel(o.conversation);
    ASSERT_TRUE(dc && *dc);
    (*dc)->closing_flag()->store(true);
    ASSERT_TRUE(test::wait_until([&] { return (m = send_metrics_folded(o.conversation)) && m->total_errors >= 1; }, 10s));
    EXPECT_GT(m->error_rate, 0.0);
    (*dc)->closing_flag()->store(false);
    EXPECT_TRUE(t.close()) << t.error;
}

// The backend only reads: every data frame comes from the server-mode
// listener's reader of the local client.
TEST(RegistrySendMetrics, TheListenersFramesAreCounted) {
    std::atomic<std::size_t> read{0};
    TcpBackend backend([&](int fd) {
        char buf[65536];
        for (int i = 0; i < 100000; ++i) {
            const auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            read += static_cast<std::size_t>(n);
        }
    });
    InProcessTunnel t;
    auto o = InProcessTunnel::forwarding_to(backend.port(), "conv-listener-metrics");
    ASSERT_TRUE(t.open(o)) << t.error;
    ASSERT_TRUE(t.wait_ready());
    const int fd = connect_loopback(t.listen_addr());
    ASSERT_GE(fd, 0) << t.listen_addr();
    static const char chunk[8192] = {};
    for (int i = 0; i < 32; ++i) ASSERT_EQ(::send(fd, chunk, sizeof chunk, MSG_NOSIGNAL), 8192);
    ASSERT_TRUE(test::wait_until([&] { return read.load() == 32u * 8192u; }, 10s)) << read.load();
    std::optional<metrics::ConnectionMetrics> m;
    ASSERT_TRUE(test::wait_until([&] { return (m = send_metrics_folded(o.conversation)) && m->p95_latency > 0ns; }, 10s));
    ::close(fd);
    EXPECT_TRUE(t.close()) << t.error;
}

}  // namespace
}  // namespace nqw::e2e
