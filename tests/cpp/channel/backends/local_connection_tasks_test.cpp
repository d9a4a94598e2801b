// The tasks a server-mode channel starts for its local clients belong to the
// channel: what escapes one is logged with the channel it served, and one
// still waiting when the channel closes is stopped and gone by the time the
// channel's run has ended.
#include <memory>
#include <stdexcept>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "common/channel_test_access.hpp"
#include "tunnel_fixture.hpp"

namespace nqw::test {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// A tunnel protocol whose handshake either throws or waits an hour. Each
// running handshake holds a copy of `alive`.
class ProbeTunnel final : public socks5::TunnelProtocol {
public:
    explicit ProbeTunnel(bool throws) : throws_(throws) {}
    std::shared_ptr<int> alive = std::make_shared<int>(0);

    std::string_view name() const override { return "probe"; }
    bool handshake_reads() const override { return false; }
    asio::awaitable<Result<socks5::TunnelHandshake>> handshake(tcp::socket, std::uint32_t, core::BufferPool&) const override {
        auto held = alive;
        if (throws_) throw std::runtime_error("probe handshake exploded");
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await t.async_wait(asio::use_awaitable);
        co_return Result<socks5::TunnelHandshake>::err("probe handshake woke up");
    }
    Result<socks5::TunnelTarget> parse_target(std::span<const std::uint8_t>) const override {
        return Result<socks5::TunnelTarget>::err("probe has no target");
    }
    std::optional<Bytes> success_reply() const override { return std::nullopt; }
    asio::awaitable<Status> reject(tcp::socket) const override { co_return Status{}; }

private:
    bool throws_;
};

TEST(LocalConnectionTasks, FailureIsLoggedAndAWaitingTaskEndsWithTheChannel) {
    struct Case {
        const char* name;
        bool throws;
        const char* logged;  // a record the channel must log, or empty
    };
    const Case cases[] = {
        {"a handshake that throws", true,
         "Local connection task failed: probe handshake exploded (channel_id: client, conversation_id: conv-client)"},
        {"a handshake still waiting at close", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logger().clear();
        IoPool pool;
        auto probe = std::make_shared<ProbeTunnel>(c.throws);
        auto t = std::make_unique<TunnelPair>(pool, SettingsMap{{"conversationType", "tunnel"}},
                                              SettingsMap{{"conversationType", "tunnel"}}, 0, "127.0.0.1:0", std::nullopt,
                                              [&](Channel& ch) { channel::ChannelTestAccess::config(ch).tunnel = probe; });
        ASSERT_NE(t->listen_ep.port(), 0);
        asio::io_context io;
        tcp::socket s(io);
        s.connect(t->listen_ep);
        ASSERT_TRUE(wait_until([&] { return logger().count("Channel(client): New probe connection 1 ") > 0; }, 10s))
            << logger().dump();
        if (*c.logged) {
            EXPECT_TRUE(wait_until([&] { return logger().any(c.logged, log::Level::Error); }, 10s)) << logger().dump();
        } else {
            EXPECT_TRUE(wait_until([&] { return probe->alive.use_count() == 2; }, 10s));
        }
        ASSERT_TRUE(t->stop());
        // The channel's run has ended: no task of its own is left running.
        EXPECT_TRUE(wait_until([&] { return probe->alive.use_count() == 1; }, 10s))
            << "handshakes still running: " << probe->alive.use_count() - 1;
        t.reset();
    }
}

}  // namespace
}  // namespace nqw::test
