// One port-forwarded TCP stream of a gigabyte each way, checked byte for
// byte at both ends (CRC-32 and length), each side half-closing when done.
#include <thread>

#include "common/scoped_env.hpp"
#include "tunnel_fixture.hpp"

namespace nqw::test {
namespace {

using asio::ip::tcp;

TEST(TunnelPortForward, GigabyteEachWayArrivesIntact) {
    constexpr std::uint64_t kSize = 1ull << 30;
    // What is checked here is the bytes. On a loaded machine the readers
    // below can fall more than the default per-connection cap behind the
    // tunnel, which then closes the stream as it should for a stalled reader.
    ScopedEnv cap("NORVEL_GATEWAY_CONNECTION_BUFFER_BYTES", std::to_string(kSize));
    IoPool pool(4);
    BackendListener backend;
    TunnelPair t(pool, {{"conversationType", "tunnel"}},
                 {{"conversationType", "tunnel"}, {"target_host", "127.0.0.1"}, {"target_port", backend.port()}});
    StreamTally backend_got, backend_sent, client_got, client_sent;
    auto start = std::chrono::steady_clock::now();
    std::thread server([&] {
        tcp::socket s(backend.io);
        backend.acceptor.accept(s);
        std::thread rx([&] { backend_got = receive_stream(s); });
        backend_sent = send_stream(s, 22, kSize);
        rx.join();
    });
    asio::io_context io;
    tcp::socket s(io);
    s.connect(t.listen_ep);
    std::thread rx([&] { client_got = receive_stream(s); });
    client_sent = send_stream(s, 11, kSize);
    rx.join();
    server.join();
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("2 x %llu bytes in %.2f s (%.0f MB/s each way)\n", (unsigned long long)kSize, secs, kSize / secs / 1e6);
    auto up = expected_tally(11, kSize), down = expected_tally(22, kSize);
    EXPECT_EQ(client_sent.bytes, kSize);
    EXPECT_EQ(backend_sent.bytes, kSize);
    EXPECT_EQ(backend_got.bytes, up.bytes);
    EXPECT_EQ(backend_got.crc, up.crc);
    EXPECT_EQ(client_got.bytes, down.bytes);
    EXPECT_EQ(client_got.crc, down.crc);
    EXPECT_TRUE(wait_until([&] { return t.client_conns() == 0 && t.gateway_conns() == 0; }));
    EXPECT_TRUE(t.stop());
}

}  // namespace
}  // namespace nqw::test
