// Two channels joined by an in-memory pipe: a client end that accepted a
// local connection and a gateway end that opens the backend.
#include <gtest/gtest.h>

#include "channel_support.hpp"

namespace nqw::test {
namespace {

class ChannelPair : public ::testing::TestWithParam<bool> {};

TEST_P(ChannelPair, ControlProtocolEndToEnd) {
    const bool fragmentation = GetParam();
    const std::uint32_t caps = fragmentation ? Capabilities::FRAGMENTATION : Capabilities::NONE;
    Runtime rt;
    auto [a_pipe, b_pipe] = MemoryPipe::make_pair(rt.io.get_executor(), "chan");
    ChannelUnderTest client(rt, {{"conversationType", "tunnel"}}, /*server_mode=*/true, caps, {}, a_pipe, b_pipe);
    ChannelUnderTest gateway(rt, {{"conversationType", "tunnel"}, {"target_host", "127.0.0.1"}, {"target_port", 9}},
                             /*server_mode=*/false, caps, {}, b_pipe, a_pipe);
    log::set_verbose(true);
    client.start();
    gateway.start();

    // The gateway's warm-up pings come back as pongs.
    ASSERT_TRUE(wait_until([&] { return CaptureLogger::get().count("Endpoint Received pong for unknown connection 0") >= 3; }));

    // The client registers its accepted connection, then asks for it.
    ASSERT_TRUE(open_paired_connection(rt, client, gateway, 1));
    ASSERT_TRUE(wait_until([&] { return CaptureLogger::get().any_contains("Connection fully opened and ready. (channel_id: chan, conversation_id: conv, conn_no: 1)"); }));

    // A payload larger than one fragment arrives whole.
    std::string big(40000, 'q');
    big[0] = 'A';
    big.back() = 'Z';
    rt.run_sync([&]() -> asio::awaitable<void> {
        (void)co_await ChannelTestAccess::send_data_frame(*client.channel, 1, std::span(reinterpret_cast<const std::uint8_t*>(big.data()), big.size()));
        const auto eof1 = u32(1);
        (void)co_await ChannelTestAccess::send_control_message(*client.channel, ControlMessage::SendEOF, eof1);
    });
    ASSERT_TRUE(wait_until([&] { return gateway.backend->items(1).size() == 2; }));
    EXPECT_EQ(gateway.backend->items(1)[0], big);
    EXPECT_EQ(gateway.backend->items(1)[1], "<EOF>");
    if (fragmentation)
        EXPECT_LE(a_pipe->largest_sent(), MAX_MESSAGE_SIZE);
    else
        EXPECT_GT(a_pipe->largest_sent(), 40000u);

    // Metrics travel both ways on connection 0.
    rt.run_sync([&]() -> asio::awaitable<void> {
        (void)co_await ChannelTestAccess::send_control_message(*client.channel, ControlMessage::MetricsRequest, {});
    });
    ASSERT_TRUE(wait_until([&] { return CaptureLogger::get().any_contains("Received metrics response (channel_id: chan, conversation_id: conv, response_bytes: 26)"); }));

    // The client closes its connection: both ends forget it, the backend sees its end.
    rt.run_sync([&]() -> asio::awaitable<void> {
        std::optional<std::string> why = std::string("local client left");
        (void)co_await client.channel->close_connection(1, CloseConnectionReason::Client, why);
    });
    ASSERT_TRUE(wait_until([&] { return gateway.backend->closed(1); }));
    EXPECT_FALSE(client.channel->has_connection(1));
    EXPECT_FALSE(gateway.channel->has_connection(1));

    // Closing connection 0 ends both run loops and marks both tubes for ending.
    rt.run_sync([&]() -> asio::awaitable<void> {
        (void)co_await client.channel->close_connection(0, CloseConnectionReason::AdminClosed, std::nullopt);
    });
    ASSERT_TRUE(wait_until([&] { return client.done.load() && gateway.done.load(); }));
    EXPECT_TRUE(gateway.channel->terminates_tube());
    EXPECT_EQ(gateway.close_reason->load(), CloseConnectionReason::AdminClosed);
    log::set_verbose(false);
}

INSTANTIATE_TEST_SUITE_P(Fragmentation, ChannelPair, ::testing::Bool());

}  // namespace
}  // namespace nqw::test
