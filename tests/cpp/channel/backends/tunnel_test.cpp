// End to end through two channels on the in-memory pipe: local clients on
// the server-mode end's listener, real TCP backends behind the gateway end.
#include <thread>

#include <asio/connect.hpp>
#include <asio/read.hpp>

#include "http_fixture.hpp"
#include "tunnel_fixture.hpp"

namespace nqw::test {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

SettingsMap socks_client() { return {{"conversationType", "tunnel"}, {"socks_mode", true}}; }
SettingsMap forward_client() { return {{"conversationType", "tunnel"}}; }
SettingsMap forward_gateway(std::uint16_t port) {
    return {{"conversationType", "tunnel"}, {"target_host", "127.0.0.1"}, {"target_port", port}};
}

// curl through the SOCKS5 listener, the gateway resolving and checking the
// destination itself.
TEST(TunnelSocks5, CurlThroughListener) {
    struct Case {
        const char* name;
        const char* allowed_hosts;
        const char* allowed_ports;  // "" = every port
        bool reaches;
    };
    const Case cases[] = {
        {"allowed", "127.0.0.1", "", true},
        {"host not allowed", "10.9.9.9", "", false},
        {"port not allowed", "127.0.0.1", "1", false},
    };
    std::string body(300000, 'x');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = char('a' + i % 23);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IoPool pool;
        LoopbackHttpServer http(200, body);
        SettingsMap gw = {{"conversationType", "tunnel"}, {"allowed_hosts", c.allowed_hosts}};
        if (*c.allowed_ports) gw["allowed_ports"] = c.allowed_ports;
        TunnelPair t(pool, socks_client(), gw);
        ASSERT_NE(t.listen_ep.port(), 0);
        const std::string out = ::testing::TempDir() + "curl_body_" + std::to_string(::getpid());
        std::remove(out.c_str());
        const std::string cmd = "curl -s --max-time 20 --socks5-hostname 127.0.0.1:" + std::to_string(t.listen_ep.port()) +
                                " -o " + out + " -w '%{http_code}' http://127.0.0.1:" + std::to_string(http.port()) + "/page";
        auto start = std::chrono::steady_clock::now();
        auto [code, rc] = run_command(cmd);
        auto took = std::chrono::steady_clock::now() - start;
        if (c.reaches) {
            EXPECT_EQ(rc, 0) << code;
            EXPECT_EQ(code, "200");
            std::string got;
            if (FILE* f = std::fopen(out.c_str(), "rb")) {
                char buf[65536];
                std::size_t n;
                while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) got.append(buf, n);
                std::fclose(f);
            }
            EXPECT_EQ(got.size(), body.size());
            EXPECT_TRUE(got == body);
            ASSERT_EQ(http.requests().size(), 1u);
            EXPECT_NE(http.requests()[0].head.find("GET /page"), std::string::npos);
        } else {
            // Refused at the gateway: the client hears of it at once, not
            // by its own time-out.
            EXPECT_NE(rc, 0);
            EXPECT_LT(took, 10s);
            EXPECT_TRUE(http.requests().empty());
        }
        // Finished connections leave neither end's map.
        EXPECT_TRUE(wait_until([&] { return t.client_conns() == 0 && t.gateway_conns() == 0; }))
            << t.client_conns() << " " << t.gateway_conns();
        std::remove(out.c_str());
        EXPECT_TRUE(t.stop());
    }
}

// A port forward carrying a checked stream each way; each side half-closes
// when its sending is done and keeps receiving.
TEST(TunnelPortForward, HalfCloseEitherWayKeepsTheOtherDirection) {
    enum class Order { ClientFirst, BackendFirst, Duplex };
    struct Case {
        const char* name;
        Order order;
        std::uint64_t up, down;
    };
    const Case cases[] = {
        {"client ends first, then the backend answers", Order::ClientFirst, 4 << 20, 3 << 20},
        {"backend ends first, then the client sends", Order::BackendFirst, 3 << 20, 4 << 20},
        {"both at once", Order::Duplex, 6 << 20, 6 << 20},
        {"nothing up", Order::ClientFirst, 0, 1 << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IoPool pool;
        BackendListener backend;
        TunnelPair t(pool, forward_client(), forward_gateway(backend.port()));
        StreamTally backend_got, backend_sent, client_got, client_sent;
        std::thread server([&] {
            tcp::socket s(backend.io);
            backend.acceptor.accept(s);
            if (c.order == Order::ClientFirst) {
                backend_got = receive_stream(s);
                backend_sent = send_stream(s, 2, c.down);
            } else if (c.order == Order::BackendFirst) {
                backend_sent = send_stream(s, 2, c.down);
                backend_got = receive_stream(s);
            } else {
                std::thread rx([&] { backend_got = receive_stream(s); });
                backend_sent = send_stream(s, 2, c.down);
                rx.join();
            }
        });
        asio::io_context io;
        tcp::socket s(io);
        s.connect(t.listen_ep);
        if (c.order == Order::ClientFirst) {
            client_sent = send_stream(s, 1, c.up);
            client_got = receive_stream(s);
        } else if (c.order == Order::BackendFirst) {
            client_got = receive_stream(s);
            client_sent = send_stream(s, 1, c.up);
        } else {
            std::thread rx([&] { client_got = receive_stream(s); });
            client_sent = send_stream(s, 1, c.up);
            rx.join();
        }
        server.join();
        auto up = expected_tally(1, c.up), down = expected_tally(2, c.down);
        EXPECT_EQ(client_sent.bytes, c.up);
        EXPECT_EQ(backend_got.bytes, up.bytes);
        EXPECT_EQ(backend_got.crc, up.crc);
        EXPECT_EQ(backend_sent.bytes, c.down);
        EXPECT_EQ(client_got.bytes, down.bytes);
        EXPECT_EQ(client_got.crc, down.crc);
        EXPECT_TRUE(wait_until([&] { return t.client_conns() == 0 && t.gateway_conns() == 0; }))
            << t.client_conns() << " " << t.gateway_conns();
        EXPECT_TRUE(t.stop());
    }
}

// The far end refuses the target: the local client is closed at once.
TEST(TunnelPortForward, RefusedTargetClosesTheLocalClient) {
    IoPool pool;
    std::uint16_t closed_port;
    {
        BackendListener gone;
        closed_port = gone.port();
    }
    TunnelPair t(pool, forward_client(), forward_gateway(closed_port));
    asio::io_context io;
    tcp::socket s(io);
    s.connect(t.listen_ep);
    asio::write(s, asio::buffer(std::string("hello")));
    auto start = std::chrono::steady_clock::now();
    char b[16];
    std::error_code ec;
    std::size_t n = s.read_some(asio::buffer(b), ec);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(ec);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(wait_until([&] { return t.client_conns() == 0 && t.gateway_conns() == 0; }));
    EXPECT_TRUE(logger().count("Failed to process OpenConnection for target_conn_no 1") >= 1);
}

// A backend that never reads: its buffers fill, the writer blocks, and the
// teardown of both channels still ends in bounded time and closes it.
TEST(TunnelPortForward, BackendThatNeverReadsStillTearsDownBounded) {
    IoPool pool;
    BackendListener backend;
    auto t = std::make_unique<TunnelPair>(pool, forward_client(), forward_gateway(backend.port()));
    tcp::socket held(backend.io);
    std::thread accept([&] { backend.acceptor.accept(held); });
    asio::io_context io;
    tcp::socket s(io);
    s.connect(t->listen_ep);
    accept.join();
    // Far more than the socket buffers take.
    std::vector<char> chunk(1 << 20, 'z');
    for (int i = 0; i < 24; ++i) asio::write(s, asio::buffer(chunk));
    ASSERT_TRUE(wait_until([&] { return t->gateway_conns() == 1; }));
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(t->stop());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 12s);
    // The backend's socket is closed by the teardown: draining it ends.
    held.non_blocking(false);
    std::vector<char> sink(1 << 20);
    std::error_code ec;
    std::size_t drained = 0;
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!ec && std::chrono::steady_clock::now() < until) drained += held.read_some(asio::buffer(sink), ec);
    EXPECT_TRUE(ec) << "backend socket still open after " << drained << " bytes";
    t.reset();
}

// Only loopback peers are admitted; a refused SOCKS5 client gets 05 FF and
// uses no connection number.
TEST(TunnelListener, AdmitsOnlyLoopbackPeers) {
    auto other = non_loopback_address(false);
    if (!other) GTEST_SKIP() << "this machine has no non-loopback IPv4 address to connect from";
    logger().clear();
    IoPool pool;
    BackendListener backend;
    TunnelPair t(pool, socks_client(), {{"conversationType", "tunnel"}, {"allowed_hosts", "127.0.0.1"}}, 0, "0.0.0.0:0");
    ASSERT_NE(t.listen_ep.port(), 0);
    struct Case {
        const char* name;
        asio::ip::address from;
        bool admitted;
    };
    const Case cases[] = {
        {"from a non-loopback address", *other, false},
        {"from 127.0.0.1", asio::ip::make_address("127.0.0.1"), true},
        {"from 127.1.2.3", asio::ip::make_address("127.1.2.3"), true},
    };
    asio::io_context io;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tcp::socket s(io);
        s.open(tcp::v4());
        s.bind(tcp::endpoint(c.from, 0));
        // To the listener's port on the address the client is bound to.
        s.connect(tcp::endpoint(c.from.is_loopback() ? asio::ip::make_address("127.0.0.1") : c.from, t.listen_ep.port()));
        const std::uint8_t greeting[3] = {5, 1, 0};
        asio::write(s, asio::buffer(greeting));
        std::uint8_t reply[2] = {0, 0};
        std::error_code ec;
        asio::read(s, asio::buffer(reply), ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(reply[0], 5);
        EXPECT_EQ(reply[1], c.admitted ? 0x00 : 0xFF);
    }
    EXPECT_GE(logger().count("Connection from non-localhost address rejected"), 1u);
    // The refused client took no number: the admitted ones are 1 and 2.
    EXPECT_EQ(logger().count("Channel(client): New socks5 connection 3 "), 0u);
    EXPECT_GE(logger().count("Channel(client): New socks5 connection 2 "), 1u);
}

}  // namespace
}  // namespace nqw::test

namespace nqw::test {
namespace {

// Reads exactly `n` bytes unless the peer ends first or `limit` passes.
std::string read_bounded(tcp::socket& s, std::size_t n, std::chrono::seconds limit = 10s) {
    std::string got;
    char buf[4096];
    const auto until = std::chrono::steady_clock::now() + limit;
    s.non_blocking(true);
    while (got.size() < n && std::chrono::steady_clock::now() < until) {
        std::error_code ec;
        std::size_t k = s.read_some(asio::buffer(buf, std::min(sizeof buf, n - got.size())), ec);
        if (ec == asio::error::would_block) {
            std::this_thread::sleep_for(2ms);
            continue;
        }
        got.append(buf, k);
        if (ec) break;
    }
    s.non_blocking(false);
    return got;
}

// A verbose run logs every data frame on its way through both channels, by
// length only: the bytes themselves never reach a log line.
TEST(TunnelPortForward, VerboseRoutingLogsCarryLengthsOnly) {
    log::set_verbose(true);
    struct QuietAgain {
        ~QuietAgain() { log::set_verbose(false); }
    } quiet;
    logger().clear();
    const std::string up = "UPLINK-PAYLOAD-7f3a", down = "DOWNLINK-PAYLOAD-9c1e";
    IoPool pool;
    BackendListener backend;
    TunnelPair t(pool, forward_client(), forward_gateway(backend.port()));
    std::string backend_got;
    std::thread server([&] {
        tcp::socket s(backend.io);
        backend.acceptor.accept(s);
        backend_got = read_bounded(s, up.size());
        asio::write(s, asio::buffer(down));
        (void)read_bounded(s, 1);  // until the client's end
    });
    asio::io_context io;
    tcp::socket s(io);
    s.connect(t.listen_ep);
    asio::write(s, asio::buffer(up));
    EXPECT_EQ(read_bounded(s, down.size()), down);
    s.close();
    server.join();
    EXPECT_EQ(backend_got, up);
    EXPECT_TRUE(wait_until([&] { return t.client_conns() == 0 && t.gateway_conns() == 0; }));
    const std::string up_len = "payload_len: " + std::to_string(up.size()) + ")";
    EXPECT_GE(logger().count(up_len), 1u) << logger().dump();
    EXPECT_EQ(logger().count("PAYLOAD-"), 0u) << logger().dump();
}

// Many local clients at once, each with one echoed message, then closed:
// every connection ends on both sides.
TEST(TunnelPortForward, ManyConcurrentConnectionsAllEnd) {
    IoPool pool(4);
    BackendListener backend;
    std::atomic<bool> stop{false};
    std::vector<std::thread> echoes;
    std::mutex echoes_m;
    std::thread acceptor([&] {
        for (;;) {
            auto s = std::make_shared<tcp::socket>(backend.io);
            std::error_code ec;
            backend.acceptor.accept(*s, ec);
            if (ec || stop) return;
            std::lock_guard lock(echoes_m);
            echoes.emplace_back([s] {
                char b[256];
                for (;;) {
                    std::error_code e;
                    std::size_t n = s->read_some(asio::buffer(b), e);
                    if (n) asio::write(*s, asio::buffer(b, n), e);
                    if (e) return;
                }
            });
        }
    });
    {
        TunnelPair t(pool, forward_client(), forward_gateway(backend.port()));
        constexpr int kConns = 200;
        asio::io_context io;
        std::vector<std::unique_ptr<tcp::socket>> socks;
        for (int i = 0; i < kConns; ++i) {
            socks.push_back(std::make_unique<tcp::socket>(io));
            socks.back()->connect(t.listen_ep);
        }
        for (auto& s : socks) asio::write(*s, asio::buffer("ping", 4));
        int echoed = 0;
        for (std::size_t i = 0; i < socks.size(); ++i) {
            std::string got = read_bounded(*socks[i], 4, std::chrono::seconds(10));
            if (got == "ping") ++echoed;
            else ADD_FAILURE() << "connection " << i + 1 << " got '" << got << "'";
        }
        EXPECT_EQ(echoed, kConns);
        EXPECT_EQ(t.client_conns(), std::size_t(kConns));
        socks.clear();
        EXPECT_TRUE(wait_until([&] { return t.client_conns() == 0 && t.gateway_conns() == 0; }, std::chrono::seconds(20)))
            << t.client_conns() << " " << t.gateway_conns();
        if (t.client_conns()) {
            for (auto n : channel::ChannelTestAccess::connection_numbers(*t.client->channel)) ADD_FAILURE() << "left on the client: " << n;
        }
    }
    stop = true;
    {
        std::error_code ec;
        tcp::socket poke(backend.io);
        poke.connect(backend.acceptor.local_endpoint(), ec);
    }
    acceptor.join();
    for (auto& e : echoes) e.join();
}

}  // namespace
}  // namespace nqw::test
