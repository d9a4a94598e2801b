// The control protocol of a channel, driven from a raw far end.
#include <gtest/gtest.h>

#include "channel_support.hpp"

namespace nqw::test {
namespace {

SettingsMap port_forward_gateway() {
    return {{"conversationType", "tunnel"}, {"target_host", "127.0.0.1"}, {"target_port", 9}};
}

TEST(ChannelPings, WarmUpAndAnswers) {
    Runtime rt;
    ChannelUnderTest t(rt, port_forward_gateway());
    t.start();
    ASSERT_TRUE(wait_until([&] { return t.count(ControlMessage::Ping) == 3; }));
    for (int i = 0; i < 3; ++i) {
        auto ping = t.wait_for(ControlMessage::Ping);
        ASSERT_TRUE(ping);
        EXPECT_EQ(ping->data.size(), 1404u);
        EXPECT_EQ(read_u32(ping->data), 0u);
    }
    struct Case {
        std::vector<std::uint8_t> ping;
        std::optional<std::vector<std::uint8_t>> pong;
    };
    const Case cases[] = {
        {{}, std::vector<std::uint8_t>{0, 0, 0, 0}},
        {{1, 2}, std::vector<std::uint8_t>{0, 0, 0, 0}},
        {u32(0, {9, 8, 7}), u32(0, {9, 8, 7})},
        {u32(5, {1}), std::nullopt},  // connection 5 is not open: no answer
    };
    for (const auto& c : cases) {
        t.send_control(ControlMessage::Ping, c.ping);
        auto pong = t.wait_for(ControlMessage::Pong, c.pong ? 3000ms : 200ms);
        ASSERT_EQ(pong.has_value(), c.pong.has_value());
        if (pong) {
            EXPECT_EQ(pong->data, *c.pong);
        }
    }
}

TEST(ChannelPings, ServerModeSendsNoWarmUp) {
    Runtime rt;
    ChannelUnderTest t(rt, {{"conversationType", "tunnel"}}, /*server_mode=*/true);
    t.start();
    // The answer to our ping comes from the run loop, which starts after any
    // warm-up: once it is here, a warm-up ping would be here too.
    t.send_control(ControlMessage::Ping, {});
    ASSERT_TRUE(t.wait_for(ControlMessage::Pong));
    EXPECT_EQ(t.count(ControlMessage::Ping), 0u);
}

TEST(ChannelPings, FailedWarmUpStopsAfterFiveAttempts) {
    Runtime rt;
    ChannelUnderTest t(rt, port_forward_gateway());
    t.mine->fail_next_sends(5);
    t.start();
    ASSERT_TRUE(wait_until([&] { return CaptureLogger::get().any_contains("Warmup ping 0 failed after retries (channel_id: chan"); }));
    // A pong from the run loop proves the warm-up is over.
    t.send_control(ControlMessage::Ping, {});
    ASSERT_TRUE(t.wait_for(ControlMessage::Pong));
    EXPECT_EQ(t.count(ControlMessage::Ping), 0u);
}

TEST(ChannelOpen, BackendOpenedDataEofAndClose) {
    Runtime rt;
    ChannelUnderTest t(rt, port_forward_gateway());
    t.start();
    t.send_control(ControlMessage::OpenConnection, u32(1));
    auto opened = t.wait_for(ControlMessage::ConnectionOpened);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->data, u32(1));
    auto rec = t.backend->opened();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].conn_no, 1u);
    EXPECT_EQ(rec[0].addr, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 9));
    EXPECT_EQ(rec[0].protocol, ActiveProtocol::PortForward);

    // Opening an open connection again answers without a second backend.
    t.send_control(ControlMessage::OpenConnection, u32(1));
    ASSERT_TRUE(t.wait_for(ControlMessage::ConnectionOpened));
    EXPECT_EQ(t.backend->opened().size(), 1u);

    t.send_data(1, "hello");
    t.send_control(ControlMessage::SendEOF, u32(1));
    ASSERT_TRUE(wait_until([&] { return t.backend->items(1).size() == 2; }));
    EXPECT_EQ(t.backend->items(1), (std::vector<std::string>{"hello", "<EOF>"}));
    EXPECT_TRUE(t.channel->has_connection(1));  // a half-close keeps the connection

    t.send_control(ControlMessage::CloseConnection, u32(1, {2}));
    ASSERT_TRUE(wait_until([&] { return t.backend->closed(1); }));
    EXPECT_FALSE(t.channel->has_connection(1));
    EXPECT_EQ(t.count(ControlMessage::CloseConnection), 0u);  // the far end closed: nothing sent back
    EXPECT_FALSE(t.done);  // one connection closing does not end a port-forward channel

    // Data for a connection that is gone is dropped.
    t.send_data(1, "late");
    ASSERT_TRUE(wait_until([&] { return CaptureLogger::get().any_contains("Connection not found for forwarding data, data lost (channel_id: chan, conn_no: 1)"); }));
}

TEST(ChannelOpen, FailuresAnswerCloseConnection) {
    Runtime rt;
    ChannelUnderTest t(rt, port_forward_gateway());
    t.backend->fail_with(std::string(1500, 'x'));
    t.start();
    t.send_control(ControlMessage::OpenConnection, u32(4));
    auto close = t.wait_for(ControlMessage::CloseConnection);
    ASSERT_TRUE(close);
    auto cc = close_of(*close);
    EXPECT_EQ(cc.conn_no, 4u);
    EXPECT_EQ(cc.reason, CloseConnectionReason::ConnectionFailed);
    EXPECT_EQ(cc.message, std::string(1024, 'x'));
}

TEST(ChannelOpen, ReuseOfATakenNumberIsRefused) {
    struct Case {
        std::uint8_t state;
        const char* text;
    };
    const Case cases[] = {
        {2, "Connection 2 is closing (state: 2), cannot reuse conn_no during cleanup window"},
        {1, "Connection 2 is closing (state: 1), cannot reuse conn_no during cleanup window"},
        {7, "Connection 2 is in an unknown state (7)"},
    };
    Runtime rt;
    ChannelUnderTest t(rt, port_forward_gateway());
    t.start();
    t.send_control(ControlMessage::OpenConnection, u32(2));
    ASSERT_TRUE(t.wait_for(ControlMessage::ConnectionOpened));
    for (const auto& c : cases) {
        t.channel->find_connection(2)->state->store(c.state);
        t.send_control(ControlMessage::OpenConnection, u32(2));
        auto close = t.wait_for(ControlMessage::CloseConnection);
        ASSERT_TRUE(close) << int(c.state);
        auto cc = close_of(*close);
        EXPECT_EQ(cc.conn_no, 2u);
        EXPECT_EQ(cc.reason, CloseConnectionReason::ConnectionFailed);
        EXPECT_EQ(cc.message, std::string(c.text));
    }
    EXPECT_EQ(t.count(ControlMessage::ConnectionOpened), 0u);
    EXPECT_EQ(t.backend->opened().size(), 1u);
}

TEST(ChannelOpen, MissingTargetAndShortMessages) {
    Runtime rt;
    ChannelUnderTest t(rt, {{"conversationType", "tunnel"}});
    t.start();
    t.send_control(ControlMessage::OpenConnection, u32(3));
    auto close = t.wait_for(ControlMessage::CloseConnection);
    ASSERT_TRUE(close);
    EXPECT_EQ(close_of(*close).message, std::string("PortForward target host/port not configured in channel protocol state"));

    t.send_control(ControlMessage::OpenConnection, {0, 1});
    ASSERT_TRUE(wait_until([&] {
        return CaptureLogger::get().any_contains("OpenConnection message too short, expected at least 4 bytes for conn_no");
    }));
    std::vector<std::uint8_t> one_byte = {0x01};
    BytesMut b;
    encode_data_frame(b, 0, one_byte);
    t.send_raw(b.freeze());
    ASSERT_TRUE(wait_until([&] { return CaptureLogger::get().any_contains("error: Malformed control frame)"); }));
    BytesMut unknown;
    encode_data_frame(unknown, 0, std::vector<std::uint8_t>{0, 7});
    t.send_raw(unknown.freeze());
    ASSERT_TRUE(wait_until([&] { return CaptureLogger::get().any_contains("error: Unknown control message: 7)"); }));
    // Still serving.
    t.send_control(ControlMessage::Ping, {});
    EXPECT_TRUE(t.wait_for(ControlMessage::Pong));
}

TEST(ChannelMetrics, RequestIsAnswered) {
    Runtime rt;
    ChannelUnderTest t(rt, port_forward_gateway());
    t.start();
    t.send_control(ControlMessage::MetricsRequest, {});
    auto resp = t.wait_for(ControlMessage::MetricsResponse);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->text(), "{\"conversation_id\":\"conv\"}");
    // Config and response messages change nothing and get no answer.
    std::string cfg = R"({"enable_collection":false,"collection_interval_ms":500})";
    t.send_control(ControlMessage::MetricsConfig, std::vector<std::uint8_t>(cfg.begin(), cfg.end()));
    t.send_control(ControlMessage::MetricsConfig, {'{'});
    t.send_control(ControlMessage::MetricsResponse, {'x'});
    t.send_control(ControlMessage::Ping, {});
    ASSERT_TRUE(t.wait_for(ControlMessage::Pong));
    EXPECT_EQ(t.count(ControlMessage::MetricsResponse), 0u);
}

struct ReasonCase {
    const char* name;
    std::optional<CloseConnectionReason> recorded_before;
    std::vector<std::uint8_t> close;  // CloseConnection data for conn 0
    CloseConnectionReason recorded_after;
    bool critical_result;
};

TEST(ChannelCloseReasons, ConnectionZeroRecordsTheReason) {
    const std::vector<ReasonCase> cases = {
        {"normal", std::nullopt, u32(0, {0}), CloseConnectionReason::Normal, false},
        {"guacd error without message reads as normal", std::nullopt, u32(0, {14}), CloseConnectionReason::Normal, false},
        {"guacd error with message", std::nullopt, u32(0, {14, 0, 2, 'n', 'o'}), CloseConnectionReason::GuacdError, true},
        {"critical kept over normal", CloseConnectionReason::Error, u32(0, {0}), CloseConnectionReason::Error, true},
        {"critical replaced by critical", CloseConnectionReason::Error, u32(0, {18}), CloseConnectionReason::ConfigurationError, true},
        {"short data is conn 0 normal", std::nullopt, {0, 0}, CloseConnectionReason::Normal, false},
    };
    for (const auto& c : cases) {
        Runtime rt;
        ChannelUnderTest t(rt, port_forward_gateway());
        if (c.recorded_before) t.close_reason->store(*c.recorded_before);
        t.start();
        t.send_control(ControlMessage::CloseConnection, c.close);
        ASSERT_TRUE(wait_until([&] { return t.done.load(); })) << c.name;
        EXPECT_EQ(t.close_reason->load(), c.recorded_after) << c.name;
        EXPECT_TRUE(t.channel->terminates_tube()) << c.name;
        EXPECT_EQ(t.result.has_value(), c.critical_result) << c.name;
        if (t.result) {
            EXPECT_EQ(t.result->kind, ChannelError::Kind::CriticalUpstreamClosed) << c.name;
        }
    }
}

TEST(ChannelClose, LocalCloseTellsTheFarEndAndCutsTheMessage) {
    Runtime rt;
    ChannelUnderTest t(rt, port_forward_gateway());
    t.start();
    t.send_control(ControlMessage::OpenConnection, u32(6));
    ASSERT_TRUE(t.wait_for(ControlMessage::ConnectionOpened));
    rt.run_sync([&]() -> asio::awaitable<void> {
        std::optional<std::string> why = std::string(2000, 'm');
        (void)co_await t.channel->close_connection(6, CloseConnectionReason::Timeout, why);
    });
    auto close = t.wait_for(ControlMessage::CloseConnection);
    ASSERT_TRUE(close);
    auto cc = close_of(*close);
    EXPECT_EQ(cc.conn_no, 6u);
    EXPECT_EQ(cc.reason, CloseConnectionReason::Timeout);
    EXPECT_EQ(cc.message->size(), 1024u);
    // The connection's teardown runs beside the close, which has returned.
    EXPECT_TRUE(wait_until([&] { return t.backend->closed(6); }));
    EXPECT_EQ(t.backend->items(6), (std::vector<std::string>{"<EOF>"}));
}

TEST(ChannelClose, DeadBackendClosesWithConnectionLost) {
    Runtime rt;
    ChannelUnderTest t(rt, port_forward_gateway());
    t.start();
    // A connection whose writer has already gone.
    auto conn = std::make_shared<Conn>();
    {
        auto [tx, rx] = make_backend_queue();
        conn->data_tx = std::move(tx);
    }
    ChannelTestAccess::add_connection(*t.channel, 8, conn);
    t.send_data(8, "x");
    auto close = t.wait_for(ControlMessage::CloseConnection);
    ASSERT_TRUE(close);
    auto cc = close_of(*close);
    EXPECT_EQ(cc.conn_no, 8u);
    EXPECT_EQ(cc.reason, CloseConnectionReason::ConnectionLost);
    EXPECT_EQ(cc.message, std::string("Backend task is dead"));
    EXPECT_TRUE(wait_until([&] { return CaptureLogger::get().any_contains("error: Backend task for connection 8 is dead)"); }));
}

TEST(ChannelRunLoop, EndOfPipeClosesRemainingConnections) {
    Runtime rt;
    ChannelUnderTest t(rt, port_forward_gateway());
    t.start();
    t.send_control(ControlMessage::OpenConnection, u32(1));
    t.send_control(ControlMessage::OpenConnection, u32(2));
    ASSERT_TRUE(t.wait_for(ControlMessage::ConnectionOpened));
    ASSERT_TRUE(t.wait_for(ControlMessage::ConnectionOpened));
    // Dropping the intake's sender is what the pipe's close does.
    {
        std::lock_guard lock(t.inbound->m);
        t.inbound->tx.reset();
    }
    ASSERT_TRUE(wait_until([&] { return t.done.load(); }));
    EXPECT_FALSE(t.result);
    EXPECT_EQ(t.channel->connection_count(), 0u);
    EXPECT_TRUE(t.backend->closed(1));
    EXPECT_TRUE(t.backend->closed(2));
    // Each remaining connection was closed towards the far end with Normal.
    std::size_t normal = 0;
    for (auto& r : t.all())
        if (r.type == ControlMessage::CloseConnection && close_of(r).reason == CloseConnectionReason::Normal) ++normal;
    EXPECT_EQ(normal, 2u);
}

// Fragments reach the frame stream whole or not at all, whether or not this
// end has the fragmentation capability: a far end that fragments anyway must
// not corrupt the frames around its pieces.
TEST(ChannelFragments, FarEndFragmentsArriveWholeWithOrWithoutTheCapability) {
    for (std::uint32_t caps : {Capabilities::FRAGMENTATION, Capabilities::NONE}) {
        SCOPED_TRACE(caps);
        CaptureLogger::get().clear();
        Runtime rt;
        ChannelUnderTest t(rt, port_forward_gateway(), false, caps);
        t.start();
        t.send_control(ControlMessage::OpenConnection, u32(1));
        ASSERT_TRUE(t.wait_for(ControlMessage::ConnectionOpened));

        std::string big(40000, 'f');
        big.front() = 'A';
        big.back() = 'Z';
        BytesMut encoded;
        encode_data_frame(encoded, 1, std::span(reinterpret_cast<const std::uint8_t*>(big.data()), big.size()));
        auto pieces = fragment_frame(encoded.span());
        ASSERT_TRUE(pieces);
        t.send_data(1, "before");
        for (auto& p : *pieces) t.send_raw(p);
        t.send_data(1, "after");
        ASSERT_TRUE(wait_until([&] { return t.backend->items(1).size() == 3; }));
        EXPECT_EQ(t.backend->items(1), (std::vector<std::string>{"before", big, "after"}));
        EXPECT_FALSE(CaptureLogger::get().any_contains("Corrupt stream"));
        EXPECT_EQ(CaptureLogger::get().count("Far end sends fragments though fragmentation is off here"),
                  caps == Capabilities::NONE ? 1u : 0u);
    }
}

// Without the capability only what can be nothing but a fragment is taken
// for one: a whole frame whose conn_no starts with an odd byte, and a short
// message with an odd first byte, still go to the frame reader.
TEST(ChannelFragments, WithoutTheCapabilityFramesThatLookLikeFragmentsStayFrames) {
    Runtime rt;
    ChannelUnderTest t(rt, port_forward_gateway());
    t.start();
    t.send_data(0x01000001u, "odd top byte");
    ASSERT_TRUE(wait_until([&] { return CaptureLogger::get().any_contains("Connection not found for forwarding data, data lost (channel_id: chan, conn_no: 16777217)"); }));
    EXPECT_FALSE(CaptureLogger::get().any_contains("Invalid fragment header"));
    // Five bytes with bit 0 set are the start of a frame the next message ends.
    t.send_raw(Bytes::copy_from(std::vector<std::uint8_t>{0x01, 0, 0, 0x07, 0}));
    t.send_raw(Bytes::copy_from(std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, FRAME_TERMINATOR}));
    ASSERT_TRUE(wait_until([&] { return CaptureLogger::get().any_contains("Connection not found for forwarding data, data lost (channel_id: chan, conn_no: 16777223)"); }));
    EXPECT_FALSE(CaptureLogger::get().any_contains("Invalid fragment header"));
    EXPECT_FALSE(CaptureLogger::get().any_contains("Corrupt stream"));
}

}  // namespace
}  // namespace nqw::test
