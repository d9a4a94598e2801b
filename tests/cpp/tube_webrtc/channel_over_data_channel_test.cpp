// Two channels talking over a real loopback data channel through the
// wrapper: a client end that accepted a local connection and a gateway end
// that opens the backend.
#include <gtest/gtest.h>

#include "channel/channel_support.hpp"
#include "loopback_pair.hpp"

namespace nqw::tube::test {
namespace {

using nqw::test::CaptureLogger;
using nqw::test::wait_until;
using nqw::test::FakeBackend;
using nqw::test::u32;
using namespace nqw::channel;
using namespace std::chrono_literals;

// One channel run over one wrapper.
struct DcChannel : nqw::test::TestChannel {
    DcChannel(nqw::test::Runtime& r, std::shared_ptr<WebRTCDataChannel> pipe, SettingsMap settings, bool server_mode)
        : TestChannel(r, pipe, std::move(settings), server_mode,
                      [&](ChannelInit& init) { init.pipe_closing = pipe->closing_flag(); }) {}
};

class ChannelsOverDataChannel : public ::testing::Test {
protected:
    static void TearDownTestSuite() { stack::drain_thread_pool(); }
    void SetUp() override {
        pair.open("chan");
        ASSERT_TRUE(pair.ok());
    }
    // Declared first: torn down after the data channels and the channels.
    nqw::test::Runtime rt;
    LoopbackPair pair;
};

TEST_F(ChannelsOverDataChannel, ControlProtocolRoundTrips) {
    DcChannel client(rt, pair.wa, {{"conversationType", "tunnel"}}, /*server_mode=*/true);
    DcChannel gateway(rt, pair.wb, {{"conversationType", "tunnel"}, {"target_host", "127.0.0.1"}, {"target_port", 9}},
                      /*server_mode=*/false);
    ASSERT_TRUE(client.channel && gateway.channel);
    // Pongs are logged only when verbose.
    struct Verbose {
        Verbose() { log::set_verbose(true); }
        ~Verbose() { log::set_verbose(false); }
    } verbose;
    client.start();
    gateway.start();

    // The gateway's warm-up pings come back as pongs.
    ASSERT_TRUE(wait_until([&] { return CaptureLogger::get().count("Endpoint Received pong for unknown connection 0") >= 3; }, 10000ms));

    // OpenConnection from the client; the gateway opens its backend and answers ConnectionOpened.
    ASSERT_TRUE(nqw::test::open_paired_connection(rt, client, gateway, 1, 10000ms));
    ASSERT_EQ(gateway.backend->opened().size(), 1u);
    EXPECT_EQ(gateway.backend->opened()[0].conn_no, 1u);
    ASSERT_TRUE(wait_until([&] {
        return CaptureLogger::get().any_contains(
            "Connection fully opened and ready. (channel_id: chan, conversation_id: conv, conn_no: 1)");
    }, 10000ms));

    // Data and EOF reach the backend in order.
    const std::string payload = "hello over sctp";
    rt.run_sync([&]() -> asio::awaitable<void> {
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
        auto st = co_await ChannelTestAccess::send_data_frame(*client.channel, 1, bytes);
        EXPECT_TRUE(st.ok()) << st.message();
        const auto eof1 = u32(1);
        st = co_await ChannelTestAccess::send_control_message(*client.channel, ControlMessage::SendEOF, eof1);
        EXPECT_TRUE(st.ok()) << st.message();
    });
    ASSERT_TRUE(wait_until([&] { return gateway.backend->items(1).size() == 2; }, 10000ms));
    EXPECT_EQ(gateway.backend->items(1)[0], payload);
    EXPECT_EQ(gateway.backend->items(1)[1], "<EOF>");

    // CloseConnection: both ends forget connection 1, the backend sees its end.
    rt.run_sync([&]() -> asio::awaitable<void> {
        std::optional<std::string> why = std::string("local client left");
        (void)co_await client.channel->close_connection(1, CloseConnectionReason::Client, why);
    });
    ASSERT_TRUE(wait_until([&] { return gateway.backend->closed(1); }, 10000ms));
    EXPECT_TRUE(wait_until([&] { return !client.channel->has_connection(1) && !gateway.channel->has_connection(1); }));

    // Closing connection 0 ends both run loops.
    rt.run_sync([&]() -> asio::awaitable<void> {
        (void)co_await client.channel->close_connection(0, CloseConnectionReason::AdminClosed, std::nullopt);
    });
    ASSERT_TRUE(wait_until([&] { return client.done.load() && gateway.done.load(); }, 10000ms));
    EXPECT_EQ(gateway.close_reason->load(), CloseConnectionReason::AdminClosed);
}

}  // namespace
}  // namespace nqw::tube::test
