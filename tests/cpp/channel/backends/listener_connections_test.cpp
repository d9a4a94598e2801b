#include "channel/backends/listener_connections.hpp"

#include <poll.h>

#include <atomic>

#include "common/wait_until.hpp"
#include "test_support.hpp"

using namespace nqw;
using namespace nqw::channel;
using namespace std::chrono_literals;

namespace {

// A local SOCKS5 client that stops mid-handshake must not hold its
// connection (and its task) for ever: it is dropped at the handshake limit,
// before anything reaches the channel.
struct StallCase {
    const char* name;
    std::string sent;  // what the client sends before it goes quiet
};

class StalledSocks5Client : public ::testing::TestWithParam<StallCase> {};

TEST_P(StalledSocks5Client, IsDroppedAtTheHandshakeLimit) {
    test::logger().clear();
    test::IoPool pool;
    auto pair = test::make_socket_pair(pool.io());
    if (!GetParam().sent.empty()) asio::write(*pair.b, asio::buffer(GetParam().sent));

    auto ctx = std::make_shared<LocalConnContext>();
    ctx->executor = pool.ex();
    ctx->channel_id = "srv";
    ctx->conversation_id = "conv";
    ctx->handshake_timeout = 200ms;
    // Shared with the task, which outlives this frame if an assertion ends it early.
    auto registered = std::make_shared<std::atomic<int>>(0);
    ctx->register_conn = [registered](std::uint32_t, std::shared_ptr<Conn>) { ++*registered; };

    auto done = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(
        pool.ex(),
        [](asio::ip::tcp::socket s, std::shared_ptr<LocalConnContext> c,
           std::shared_ptr<std::atomic<bool>> d) -> asio::awaitable<void> {
            co_await tunnel_connection_task(std::move(s), 1, std::make_shared<socks5::Socks5Tunnel>(), c);
            d->store(true);
        }(std::move(*pair.a), ctx, done),
        asio::detached);

    ASSERT_TRUE(test::wait_until([&] { return done->load(); }, 5s)) << test::logger().dump();
    EXPECT_EQ(test::logger().count("socks5 connection error: Handshake timed out"), 1u) << test::logger().dump();
    EXPECT_EQ(registered->load(), 0);
    // The client's socket is closed (after the method reply, if the greeting
    // was whole), not left open with nobody reading it.
    std::error_code ec;
    std::size_t got = 0;
    for (int i = 0; i < 8 && !ec; ++i) {
        pollfd p{pair.b->native_handle(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 2000), 1) << "the client's socket stayed open";
        char buf[16];
        got += pair.b->read_some(asio::buffer(buf), ec);
    }
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    EXPECT_LE(got, 2u);
}

INSTANTIATE_TEST_SUITE_P(Stalls, StalledSocks5Client,
                         ::testing::Values(StallCase{"Silent", ""}, StallCase{"MidGreeting", std::string("\x05", 1)},
                                           StallCase{"AfterGreeting", std::string("\x05\x01\x00", 3)}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
